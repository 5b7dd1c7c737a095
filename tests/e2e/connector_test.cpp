// The connector step run by the real service against the platform's stand-in: an operation that
// the service runs answers at once; one that an agent runs parks the run until the agent's result
// is reported to the rule API.
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/service.h"
#include "io/postgres.h"

namespace e2e {
namespace {

using base::List;
using base::Map;
using base::Value;

std::string iri(const std::string& id) { return "/api/3/workflow_steps/" + id; }

// start → run (the connector step) → after.
std::string connector_playbook(const std::string& name, Map config, bool tolerant = false,
                               Value items = {}) {
  const auto step = [](const std::string& id, Map arguments) {
    return Value(Map{{"@id", iri(id)}, {"name", id}, {"arguments", std::move(arguments)}});
  };
  const auto route = [](const std::string& from, const std::string& to) {
    return Value(Map{{"sourceStep", iri(from)}, {"targetStep", iri(to)}});
  };
  Map run{{"script", "connector"},       {"connector", "whois"},
          {"version", "1.0.0"},          {"operation", "lookup"},
          {"config", std::move(config)}, {"params", Map{{"domain", "{{ vars.domain }}"}}}};
  if (tolerant) run.set("ignore_errors", true);
  if (!items.is_null()) {
    run.set("for_each", Map{{"item", std::move(items)}});
    run.set("params", Map{{"domain", "{{ vars.item }}"}});
  }
  return base::to_json(
      Map{{"@id", "/api/3/workflows/" + name},
          {"name", name},
          {"triggerStep", iri("start")},
          {"steps",
           List{step("start", {{"script", "set_multiple"}, {"domain", "example.org"}}),
                step("run", std::move(run)),
                step("after", {{"script", "set_multiple"}, {"seen", "{{ vars.steps.run }}"}})}},
          {"routes", List{route("start", "run"), route("run", "after")}}});
}

Value agent_result(const std::string& request, const std::string& status) {
  return List{Map{
      {"entityType", "connector_execute"},
      {"entityUuid", request},
      {"operation", "create"},
      {"data",
       Map{{"newData", Map{{"data", Map{{"status", status}, {"data", Map{{"owner", "someone"}}}}},
                           {"message", "the agent says " + status}}}}}}};
}

class Connectors : public ServiceSuite {
 protected:
  // The run of the started playbook once it is in one of the statuses.
  static Value run_in(const std::string& task_id, std::initializer_list<std::string> statuses) {
    Value run;
    EXPECT_TRUE(eventually([&] {
      const Value list = service->call("GET", "/wf/api/workflows/?task_id=" + task_id).json();
      if (list["hydra:member"].items().empty()) return false;
      const std::int64_t id = list["hydra:member"].items()[0]["id"].as_integer();
      run = service->call("GET", fmt::format("/wf/api/workflows/{}/", id)).json();
      for (const std::string& status : statuses) {
        if (run["status"] == Value(status)) return true;
      }
      return false;
    })) << "the run of task "
        << task_id << " is " << run["status"].text();
    return run;
  }

  static std::string start(const std::string& definition) {
    const Answer started =
        service->call("POST", "/wf/workflow/start/?force_debug=true", definition);
    EXPECT_EQ(started.status, 200) << started.body;
    return started.json()["task_id"].text();
  }

  static Value step_of(const Value& run, const std::string& name) {
    for (const Value& each : run["steps"].items()) {
      if (each["name"] == Value(name)) return each;
    }
    return {};
  }

  // Parks a run on an operation that an agent runs, and reports the agent's result.
  static Value answered_by_agent(const std::string& name, const std::string& status,
                                 bool tolerant = false) {
    const std::string task = start(connector_playbook(name, Map{{"agent", "agent-7"}}, tolerant));
    const Value parked = run_in(task, {"awaiting"});
    const Value request = step_of(parked, "run")["result"]["id"];
    EXPECT_TRUE(request.is_text()) << base::to_json(parked);
    const Answer reported = service->call("POST", "/rule/api/rules/events/",
                                          base::to_json(agent_result(request.text(), status)));
    EXPECT_EQ(reported.status, 202) << reported.body;
    return run_in(task, {"finished", "finished_with_error", "failed"});
  }
};

TEST_F(Connectors, AnOperationOfTheServiceGivesItsResultAtOnce) {
  const Value run = run_in(start(connector_playbook("direct", Map{})), {"finished", "failed"});
  EXPECT_EQ(run["status"], Value("finished"));
  EXPECT_EQ(step_of(run, "run")["result"], Value(Map{{"domain", "example.org"}}));
  EXPECT_EQ(run["env"]["seen"], Value(Map{{"domain", "example.org"}}));
}

TEST_F(Connectors, AnOperationOfAnAgentParksTheRunUntilItsResultComes) {
  const Value run = answered_by_agent("by-agent", "Success");
  EXPECT_EQ(run["status"], Value("finished"));
  EXPECT_EQ(step_of(run, "run")["status"], Value("finished"));
  EXPECT_EQ(run["env"]["seen"], Value(Map{{"owner", "someone"}}));
}

TEST_F(Connectors, AFailureReportedByTheAgentFailsTheStepUnlessItIsTolerated) {
  const Value failed = answered_by_agent("agent-fails", "Failed");
  EXPECT_EQ(failed["status"], Value("failed"));
  EXPECT_EQ(step_of(failed, "run")["status"], Value("failed"));
  EXPECT_EQ(step_of(failed, "after")["status"], Value("incipient"));

  const Value tolerated = answered_by_agent("agent-fails-tolerated", "Failed", true);
  EXPECT_EQ(tolerated["status"], Value("finished_with_error"));
  EXPECT_EQ(step_of(tolerated, "run")["result"],
            Value(Map{{"Error message", "the agent says Failed"}}));
  EXPECT_EQ(step_of(tolerated, "after")["status"], Value("finished"));
}

TEST_F(Connectors, EachItemOfALoopTakesItsOwnResultAndTheLoopEndsWithTheLast) {
  const std::string task = start(
      connector_playbook("agent-loop", Map{{"agent", "agent-7"}}, false, List{"a.org", "b.org"}));
  const Value parked = run_in(task, {"awaiting"});
  const std::vector<Value> answers = step_of(parked, "run")["result"].items();
  ASSERT_EQ(answers.size(), 2U) << base::to_json(parked);
  for (const Value& answer : answers) {
    const Answer reported =
        service->call("POST", "/rule/api/rules/events/",
                      base::to_json(agent_result(answer["id"].text(), "Failed")));
    EXPECT_EQ(reported.status, 202) << reported.body;
  }
  // A failed item fails the loop and its run.
  const Value failed = run_in(task, {"finished", "failed"});
  EXPECT_EQ(failed["status"], Value("failed"));

  const std::string again = start(
      connector_playbook("agent-loop-2", Map{{"agent", "agent-7"}}, false, List{"a.org", "b.org"}));
  const std::vector<Value> waiting = step_of(run_in(again, {"awaiting"}), "run")["result"].items();
  ASSERT_EQ(waiting.size(), 2U);
  const Answer first =
      service->call("POST", "/rule/api/rules/events/",
                    base::to_json(agent_result(waiting[0]["id"].text(), "Success")));
  EXPECT_EQ(first.status, 202);
  // The first result alone leaves the run waiting on the second.
  io::Connection db(service->settings().database_url);
  EXPECT_TRUE(eventually([&] {
    return db
        .execute("SELECT 1 FROM rules_engine_rule WHERE entity_id = $1", {waiting[0]["id"].text()})
        .empty();
  }));
  EXPECT_TRUE(eventually([&] {
    return db.execute("SELECT 1 FROM workflow_step WHERE parent_id = $1 AND status = 'finished'",
                      {step_of(run_in(again, {"awaiting"}), "run")["id"].as_integer()})
               .size() == 1;
  }));
  EXPECT_EQ(run_in(again, {"awaiting", "finished"})["status"], Value("awaiting"));
  const Answer second =
      service->call("POST", "/rule/api/rules/events/",
                    base::to_json(agent_result(waiting[1]["id"].text(), "Success")));
  EXPECT_EQ(second.status, 202);
  const Value done = run_in(again, {"finished", "failed"});
  EXPECT_EQ(done["status"], Value("finished"));
  const Value owner = Map{{"owner", "someone"}};
  EXPECT_EQ(step_of(done, "run")["result"], Value(List{owner, owner}));
}

}  // namespace
}  // namespace e2e
