// Two installations of the service side by side, each with its own database, broker and cache,
// joined by their stand-ins for the platform: a run of one asks the other to run a playbook of its
// tenant, and waits for the answer.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/service.h"
#include "gantrel/signing.h"
#include "io/http_client.h"
#include "standin/standin.h"

namespace e2e {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;

std::string step_iri(const std::string& playbook, const std::string& step) {
  return fmt::format("/api/3/workflow_steps/{}-{}", playbook, step);
}

// A playbook record of the platform: "start", then `next` with these arguments.
Map playbook(const std::string& uuid, const std::string& alias, Map next) {
  return {
      {"uuid", uuid},
      {"@id", "/api/3/workflows/" + uuid},
      {"name", "Playbook " + uuid},
      {"aliasName", alias},
      {"isActive", true},
      {"triggerStep", step_iri(uuid, "start")},
      {"steps",
       List{
           Map{{"@id", step_iri(uuid, "start")},
               {"name", "start"},
               {"arguments", Map{{"script", "no_op"}}}},
           Map{{"@id", step_iri(uuid, "next")}, {"name", "next"}, {"arguments", std::move(next)}}}},
      {"routes",
       List{Map{{"sourceStep", step_iri(uuid, "start")}, {"targetStep", step_iri(uuid, "next")}}}}};
}

// A signed request to the stand-in of the installation, as the platform's own clients send it.
io::HttpResponse to_platform(Service& service, const std::string& method, const std::string& path,
                             const Value& body) {
  io::HttpRequest request{.method = method,
                          .target = service.platform().url() + path,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = base::to_json(body)};
  gantrel::sign(request, Value(), gantrel::Keys::of(service.settings()));
  static io::ProxyTable no_proxies;
  static io::HttpClient client(no_proxies);
  return client.send(request, {.timeout = std::chrono::seconds(30)});
}

class Remote : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    here = new Service();
    there = new Service({}, test::second_slot());
    join_as_peers(*here, *there);
    there->platform().seed("workflows", playbook("triage", "triage",
                                                 {{"script", "set"},
                                                  {"name", "verdict"},
                                                  {"value", "{{ vars.colour }} looked at"}}));
    there->platform().seed(
        "workflows",
        playbook("broken", "broken", {{"script", "panic"}, {"reason", "the sensor is offline"}}));
    for (Service* service : {here, there}) {
      // Every run keeps its steps once it has ended.
      const Value logs = Map{{"allow_pb_to_override", false}, {"debug", true}};
      to_platform(*service, "PATCH",
                  fmt::format("/api/3/system_settings/{}", standin::kSystemSettingsUuid),
                  Map{{"publicValues", Map{{"workflow_log_config", logs}}}});
      service->start("web");
      service->start("worker");
    }
  }
  static void TearDownTestSuite() {
    delete here;
    delete there;
  }

  // A run of this installation that calls the other's playbook under `alias`, started as the
  // platform starts it: through its stand-in.
  static Value run_calling(const std::string& alias, const Map& also = {{"colour", "red"}},
                           const std::string& name = "") {
    Map remote{{"script", "remote_workflow_reference"},
               {"playbook_alias_id", alias},
               {"tenant_id", "tenant-b"}};
    remote.update(also);
    const io::HttpResponse started =
        to_platform(*here, "POST", "/api/wf/workflow/start/",
                    playbook("caller-" + (name.empty() ? alias : name), "", remote));
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string task_id = base::parse_json(started.body)["task_id"].text();

    Value run;
    const bool ended = eventually(
        [&] {
          const Value list = here->call("GET", "/wf/api/workflows/?task_id=" + task_id).json();
          const auto& members = list["hydra:member"].items();
          if (members.empty()) return false;
          const std::string status = members.front()["status"].text();
          if (status == "incipient" || status == "active" || status == "awaiting") return false;
          run = here->call("GET",
                           fmt::format("/wf/api/workflows/{}/", members.front()["id"].as_integer()))
                    .json();
          return true;
        },
        std::chrono::seconds(40));
    EXPECT_TRUE(ended) << "the run of task " << task_id << " did not end; see "
                       << here->log_of("worker") << " and " << there->log_of("worker");
    return run;
  }

  static Value step_of(const Value& run, const std::string& name) {
    for (const Value& step : run["steps"].items()) {
      if (step["name"] == Value(name)) return step;
    }
    return {};
  }

  static Service* here;
  static Service* there;
};
Service* Remote::here = nullptr;
Service* Remote::there = nullptr;

TEST_F(Remote, TheOtherInstallationRunsThePlaybookAndTheCallerGoesOnWithItsResult) {
  const Value run = run_calling("triage");
  EXPECT_EQ(run["status"], Value("finished")) << run;
  const Value remote = step_of(run, "next");
  EXPECT_EQ(remote["status"], Value("finished"));
  EXPECT_THAT(base::to_json(remote["result"]), HasSubstr("red looked at"));

  // The run over there knows whom it answered.
  Value theirs;
  const Value listing = there->call("GET", "/wf/api/workflows/").json();
  for (const Value& listed : listing["hydra:member"].items()) {
    if (listed["name"] != Value("Playbook triage")) continue;
    theirs =
        there->call("GET", fmt::format("/wf/api/workflows/{}/", listed["id"].as_integer())).json();
  }
  EXPECT_EQ(theirs["status"], Value("finished"));
  EXPECT_EQ(theirs["peer_details"]["source"], Value("tenant-a"));
  EXPECT_EQ(theirs["peer_details"]["peer_wf_id"], run["id"]);
}

TEST_F(Remote, AFailureOverThereFailsTheCallingRun) {
  const struct {
    const char* alias;
    const char* says;
  } cases[] = {
      {"broken", "the sensor is offline"},
      {"missing", "No playbook of the tenant tenant-b has the alias missing."},
  };
  for (const auto& each : cases) {
    const Value run = run_calling(each.alias);
    EXPECT_EQ(run["status"], Value("failed")) << each.alias << ": " << run;
    EXPECT_EQ(step_of(run, "next")["status"], Value("failed")) << each.alias;
    EXPECT_THAT(base::to_json(run["result"]), HasSubstr(each.says)) << each.alias;
  }
}

TEST_F(Remote, EachItemOfALoopGetsItsOwnAnswer) {
  for (const bool parallel : {false, true}) {
    const Value run = run_calling(
        "triage",
        Map{{"colour", "{{ vars.item }}"},
            {"for_each", Map{{"item", List{"red", "blue", "green"}}, {"parallel", parallel}}}},
        parallel ? "parallel" : "sequence");
    EXPECT_EQ(run["status"], Value("finished")) << parallel << ": " << run;
    std::vector<std::string> results;
    for (const Value& each : step_of(run, "next")["result"].items()) results.push_back(each.text());
    // The answers of a parallel loop come in any order; each item has its own.
    EXPECT_THAT(results, ::testing::UnorderedElementsAre("red looked at", "blue looked at",
                                                         "green looked at"))
        << parallel;
  }
}

}  // namespace
}  // namespace e2e
