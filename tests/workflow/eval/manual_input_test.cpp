#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "flow_world.h"
#include "workflow/environment/dynamic_variable.h"
#include "workflow/eval/input_email.h"
#include "workflow/models/workflow_input.h"
#include "workflow/utility/exception.h"

namespace workflow::eval {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using models::Status;
using test::Playbook;
using ::testing::HasSubstr;

constexpr const char* kAnna = "/api/3/people/3f1c2a52-8c1e-4d5e-9d6f-0a1b2c3d4e5f";
constexpr const char* kBen = "/api/3/people/7e2d9b14-1a3c-4b5d-8e6f-1b2c3d4e5f60";
constexpr const char* kTeam = "/api/3/teams/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";

class ManualInputs : public test::FlowTest {
 protected:
  static Playbook asking(Map args) {
    Playbook playbook;
    playbook.step("start", "no_op")
        .step("ask", "manual_input", std::move(args))
        .step("after", "no_op")
        .chain({"start", "ask", "after"});
    return playbook;
  }

  std::vector<models::WorkflowInput> inputs(models::RunId run) {
    return models::inputs_of_runs(observer, std::span(&run, 1));
  }

  // The one pending input that the run stored.
  models::WorkflowInput asked(const Map& args, Map env = {}) {
    const auto run = asking(args).store(db, std::move(env));
    execute(run.run);
    EXPECT_EQ(status(run["ask"]), Status::awaiting);
    const std::vector<models::WorkflowInput> found = inputs(run.run);
    if (found.size() != 1) throw std::runtime_error("no single input was stored");
    return found[0];
  }

  static std::vector<std::string> keys_of(const Value& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.entries()) keys.push_back(key);
    return keys;
  }

  void name_person(const std::string& iri, std::string_view first, std::string_view last) {
    db.execute("INSERT INTO rules_engine_actor (uuid, metadata) VALUES ($1, $2::json)",
               {std::string(base::last_segment(iri)),
                base::to_json(Value(Map{{"firstname", first}, {"lastname", last}}))});
  }
};

TEST_F(ManualInputs, ParkTheRunWithAPublicInputAndItsNotificationInTheSameCommit) {
  const auto run = asking({}).store(db);
  const builtins::StepReturn returned = execute(run.run);

  EXPECT_TRUE(std::get<builtins::StepOutcome>(returned).awaiting);
  EXPECT_EQ(stored(run.run).status, Status::awaiting);
  EXPECT_EQ(status(run["after"]), Status::incipient);
  const std::vector<models::WorkflowInput> found = inputs(run.run);
  ASSERT_EQ(found.size(), 1U);
  const models::WorkflowInput& input = found[0];
  EXPECT_EQ(stored(run["ask"]).result, Value(Map{{"wfinput_id", input.id}, {"record", ""}}));
  EXPECT_EQ(input.step_id, run["ask"]);
  EXPECT_TRUE(input.owners.empty());
  EXPECT_EQ(input.assignment_type, "none");
  EXPECT_EQ(input.record, "");
  EXPECT_EQ(input.input, Value(Map{}));
  EXPECT_FALSE(input.timeout);
  EXPECT_TRUE(input.timeout_details.is_null());

  const io::Result notes = observer.execute(
      "SELECT body FROM voskel_outbox WHERE routing_key = 'route.notifier.manualInput'");
  ASSERT_EQ(notes.size(), 1U);
  const Value note = base::parse_json(notes[0]["body"].text());
  EXPECT_THAT(note.repr(), HasSubstr("Create"));
  EXPECT_FALSE(note.repr().find("'owners'") != std::string::npos);
}

TEST_F(ManualInputs, AreNeverStoredForARunThatWasStoppedBeforeItParked) {
  const auto run = asking({}).store(db);
  std::unique_ptr<models::Family> family =
      models::Family::open(world.database, run.run, std::chrono::seconds(10));
  const std::scoped_lock held(family->mutex());
  models::Run& loaded = family->run(run.run);
  builtins::StepContext context{.services = world.services,
                                .family = *family,
                                .run = loaded,
                                .step = family->step(run["ask"])};
  builtins::StepCall call{
      .kwargs = {{"step_id", run["ask"]}, {"wf_id", run.run}, {"env", loaded.workflow().env}},
      .context = context};
  const builtins::FunctionTable& functions = table;
  functions.find("manual_input")->function(call);
  db.execute("UPDATE workflow_workflow SET status = 'terminated' WHERE id = $1", {run.run});

  EXPECT_EQ(family->commit(), models::Family::Commit::stopped);
  EXPECT_TRUE(inputs(run.run).empty());
}

TEST_F(ManualInputs, GoToTheOwnersThatTheAssignmentNames) {
  name_person(kBen, "Ben", "Okafor Jr");
  const struct {
    Map owner_detail;
    std::vector<std::string> owners;
    std::string assignment_type;
    Value people;
  } cases[] = {
      {{{"assignedToPerson", std::string(" ") + kAnna + " , " + kBen}},
       {kAnna, kBen},
       "user",
       List{kAnna, Map{{"iri", kBen}, {"firstname", "Ben"}, {"lastname", "Okafor"}}}},
      {{{"assignedToPerson", List{kBen}}, {"assignedToTeam", List{kTeam}}},
       {kBen},
       "user",
       List{Map{{"iri", kBen}, {"firstname", "Ben"}, {"lastname", "Okafor"}}}},
      {{{"isAssigned", false}, {"assignedToPerson", List{kBen}}, {"assignedToTeam", kTeam}},
       {kTeam},
       "team",
       Value()},
      {{{"assignedToField", "analyst"}}, {kAnna}, "none", Value()},
      {{{"isAssigned", 0}}, {kAnna, kBen}, "none", Value()},
  };
  for (const auto& each : cases) {
    const Map records{{"records", List{Map{{"@id", "/api/3/alerts/a1"},
                                           {"analyst", kAnna},
                                           {"owners", List{Map{{"iri", kAnna}}}},
                                           {"userOwners", List{Map{{"@id", kBen}}}}}}}};
    world.standin().seed("alerts", {{"uuid", "a1"},
                                    {"owners", List{Map{{"iri", kAnna}}}},
                                    {"userOwners", List{Map{{"@id", kBen}}}}});
    const models::WorkflowInput input =
        asked({{"owner_detail", each.owner_detail}}, {{"input", records}});
    EXPECT_EQ(input.owners, each.owners) << Value(each.owner_detail);
    EXPECT_EQ(input.assignment_type, each.assignment_type) << Value(each.owner_detail);
    EXPECT_EQ(input.owner_details["assignedToPerson"], each.people) << Value(each.owner_detail);
    if (each.assignment_type == "none") {
      EXPECT_EQ(input.record, "/api/3/alerts/a1") << Value(each.owner_detail);
    }
  }
}

TEST_F(ManualInputs, NameActorsAndTeamsByTheirNames) {
  constexpr const char* kBot = "/api/3/actors/5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e";
  db.execute(
      "INSERT INTO rules_engine_actor (uuid, metadata) VALUES ($1, $2::json)",
      {std::string(base::last_segment(kBot)), R"({"@type": "Appliance", "name": "Triage bot"})"});
  db.execute("INSERT INTO rules_engine_team (uuid, metadata) VALUES ($1, $2::json)",
             {std::string(base::last_segment(kTeam)), R"({"name": "Tier 1"})"});
  const models::WorkflowInput by_actor =
      asked({{"owner_detail", Map{{"assignedToPerson", List{kBot}}}}});
  EXPECT_EQ(by_actor.owner_details[kBot], Value("Triage bot"));
  EXPECT_EQ(by_actor.owner_details["assignedToPerson"],
            Value(List{Map{{"iri", kBot}, {"firstname", "Triage"}, {"lastname", "bot"}}}));
  const models::WorkflowInput by_team =
      asked({{"owner_detail", Map{{"assignedToTeam", List{kTeam}}}}});
  EXPECT_EQ(by_team.owner_details[kTeam], Value("Tier 1"));
  EXPECT_EQ(by_team.owner_details["assignedToTeam"],
            Value(List{Map{{"iri", kTeam}, {"teamname", "Tier 1"}}}));
}

TEST_F(ManualInputs, ReadTheRecordOwnersWithEachListEmptyWhenMissing) {
  const Value alert = world.standin().seed("alerts", {{"owners", List{kTeam}}});
  const models::WorkflowInput teams =
      asked({{"record", alert["@id"]}, {"owner_detail", Map{{"assignedToRecord", true}}}});
  EXPECT_EQ(teams.owners, std::vector<std::string>{kTeam});
  EXPECT_EQ(teams.record, alert["@id"].as_text());

  const Value bare = world.standin().seed("alerts", {{"userOwners", List{kAnna}}});
  const models::WorkflowInput users =
      asked({{"record", bare["@id"]}, {"owner_detail", Map{{"assignedToRecord", true}}}});
  EXPECT_EQ(users.owners, std::vector<std::string>{kAnna});
}

TEST_F(ManualInputs, ReadOnlyARecordThatAPlainPathNames) {
  for (const char* record :
       {"/api/3/alerts/a1?$export=false", "/api/3/alerts/../people/p1", "/api/3/alerts/a%2F1",
        "https://elsewhere/api/3/alerts/a1", "/api/3/alerts//a1"}) {
    const std::size_t before = world.standin().requests().size();
    const auto run =
        asking({{"record", record}, {"owner_detail", Map{{"assignedToRecord", true}}}}).store(db);
    EXPECT_THROW(execute(run.run), utility::QKWorkflowException) << record;
    EXPECT_EQ(world.standin().requests().size(), before) << record;
  }
}

TEST_F(ManualInputs, FailWhenTheNamedFieldOfTheRecordIsEmpty) {
  const auto run =
      asking({{"owner_detail", Map{{"assignedToField", "analyst"}}}})
          .store(db, {{"input", Map{{"records", List{Map{{"@id", "/api/3/alerts/a9"}}}}}}});
  EXPECT_THROW(
      {
        try {
          execute(run.run);
        } catch (const utility::QKWorkflowException& error) {
          EXPECT_THAT(error.what(), HasSubstr("'/api/3/alerts/a9'"));
          throw;
        }
      },
      utility::QKWorkflowException);
  EXPECT_TRUE(inputs(run.run).empty());
}

TEST_F(ManualInputs, ExpireAfterTheirTimeoutAndKeepItsDetails) {
  const Map timeout{{"days", 1}, {"minutes", 30.5}, {"step_iri", "/api/3/workflow_steps/late"}};
  const base::Time before = base::now();
  const models::WorkflowInput input =
      asked({{"timeout", timeout}, {"input", Map{{"schema", Map{{"title", "Why?"}}}}}},
            {{"bot_context", Map{{"chat", 1}}}});
  const base::Time after = base::now();
  ASSERT_TRUE(input.timeout);
  EXPECT_GE(*input.timeout, before + 24h + 30min + 30s - 1ms);
  EXPECT_LE(*input.timeout, after + 24h + 30min + 30s + 1ms);
  EXPECT_EQ(input.timeout_details, Value(timeout));
  EXPECT_EQ(input.input["bot_context"], Value(Map{{"chat", 1}}));
  EXPECT_EQ(input.input["schema"]["title"], Value("Why?"));
}

TEST_F(ManualInputs, WaitsCreateTheirRecordAsTheRunsCallerAndParkWithIt) {
  for (const std::string_view key : {"wait", "approval"}) {
    const auto run =
        Playbook()
            .step("start", "no_op")
            .step("approve", std::string(key),
                  {{"collection", "api/3/alerts"}, {"resource", Map{{"name", "{{ 'Approve' }}"}}}})
            .chain({"start", "approve"})
            .store(db);
    const std::size_t before = world.standin().requests().size();
    execute(run.run);

    EXPECT_EQ(status(run["approve"]), Status::awaiting) << key;
    EXPECT_EQ(stored(run.run).status, Status::awaiting) << key;
    const Value result = stored(run["approve"]).result;
    EXPECT_EQ(result["name"], Value("Approve")) << key;
    EXPECT_THAT(result["@id"].text(), HasSubstr("/api/3/alerts/")) << key;
    const std::vector<standin::Received> requests = world.standin().requests();
    ASSERT_EQ(requests.size(), before + 1) << key;
    EXPECT_EQ(io::find_header(requests.back().headers, "X-User"), "caller-uuid") << key;
  }

  for (const Map& args :
       {Map{{"collection", "https://elsewhere/api/3/alerts"}, {"resource", Map{}}},
        Map{{"collection", "/api/3/alerts"}, {"resource", List{}}}, Map{{"resource", Map{}}}}) {
    const auto run = Playbook()
                         .step("start", "no_op")
                         .step("approve", "wait", args)
                         .chain({"start", "approve"})
                         .store(db);
    const std::size_t before = world.standin().requests().size();
    EXPECT_THROW(execute(run.run), utility::QKWorkflowException) << Value(args);
    EXPECT_EQ(world.standin().requests().size(), before) << Value(args);
  }
}

// The e-mail requests that the stand-in received, as their bodies.
std::vector<Value> mail_requests(const standin::Standin& standin) {
  std::vector<Value> bodies;
  for (const standin::Received& request : standin.requests()) {
    if (request.target == "/api/manual-input-email")
      bodies.push_back(base::parse_json(request.body));
  }
  return bodies;
}

io::HttpResponse json_answer(int status, const std::string& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

TEST_F(ManualInputs, MailALinkForInputsAnsweredWithoutALoginWithTheRecipientsRenderedOnce) {
  world.standin().answer("POST", "/api/manual-input-email",
                         json_answer(200, R"({"message": "ok"})"));
  const Map env{{"who", "a@x.test, {{ 'b' }}@x.test"},
                {"request", Map{{"baseUri", "https://soc.example/http://"}}}};
  const models::WorkflowInput mailed =
      asked({{"unauthenticated_input", true},
             {"timeout", Map{{"hours", 2}}},
             {"owner_detail", Map{{"emailRecipients", "{{ vars.who }}"}}}},
            env);
  std::vector<Value> sent = mail_requests(world.standin());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(keys_of(sent[0]),
            (std::vector<std::string>{"inputId", "workflowId", "recipients", "hostname",
                                      "notification_data", "agent_id", "expiry"}));
  EXPECT_EQ(sent[0]["inputId"], Value(mailed.id));
  EXPECT_EQ(sent[0]["workflowId"], Value(mailed.workflow));
  EXPECT_EQ(sent[0]["recipients"], Value(List{"a@x.test", " {{ 'b' }}@x.test"}));
  EXPECT_EQ(sent[0]["hostname"], Value("soc.example/http://"));
  EXPECT_EQ(sent[0]["notification_data"]["newData"]["server_fqhn"], Value("soc.example/http://"));
  EXPECT_EQ(sent[0]["notification_data"]["newData"]["id"], Value(mailed.id));
  EXPECT_EQ(sent[0]["agent_id"], Value());
  EXPECT_EQ(
      sent[0]["expiry"],
      Value(std::chrono::duration_cast<std::chrono::seconds>(mailed.timeout->time_since_epoch())
                .count()));

  // A list is sent as it is, and no deadline means no expiry; no login needed, no mail.
  asked({{"unauthenticated_input", true},
         {"owner_detail", Map{{"emailRecipients", List{"c@x.test"}}}}});
  asked({{"owner_detail", Map{{"emailRecipients", "d@x.test"}}}});
  sent = mail_requests(world.standin());
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1]["recipients"], Value(List{"c@x.test"}));
  EXPECT_FALSE(sent[1].contains("expiry"));
}

TEST_F(ManualInputs, AFailedMailRequestFailsTheStepOnceTheInputIsStored) {
  world.standin().answer("POST", "/api/manual-input-email",
                         json_answer(500, R"({"detail": "down"})"));
  const auto run = asking({{"unauthenticated_input", true},
                           {"owner_detail", Map{{"emailRecipients", "a@x.test"}}}})
                       .store(db);
  EXPECT_THROW(execute(run.run), utility::QKWorkflowException);
  EXPECT_EQ(mail_requests(world.standin()).size(), 1U);
  EXPECT_EQ(inputs(run.run).size(), 1U);
}

TEST(InputLinkHost, IsTheAgentsBridgeWhenThePlatformKnowsItElseTheDefault) {
  const struct {
    const char* name;
    std::optional<const char*> configuration;
    std::string host;
  } cases[] = {
      {"no bridge", R"({"data": []})", "default.test"},
      {"bridge", R"({"data": [{"config": {"hostname": "https://10.0.0.5/", "port": 443}}]})",
       "10.0.0.5:443"},
      {"no port", R"({"data": [{"config": {"hostname": "bridge.test"}}]})", "bridge.test"},
      {"no hostname", R"({"data": [{"config": {"port": 1}}]})", "default.test"},
      {"no config", R"({"data": [{}]})", "default.test"},
      {"not a list", R"({"data": "x"})", "default.test"},
      {"not found", std::nullopt, "default.test"},
  };
  for (const auto& each : cases) {
    test::World world;
    if (each.configuration) {
      world.standin().answer("GET", "/api/integration/configuration/",
                             json_answer(200, *each.configuration));
    }
    const InputEmail email{.auth_info = Map{{"user", "u-1"}}, .agent_id = "agent 1/b"};
    EXPECT_EQ(input_link_host(world.record_api, email, "default.test", {}), each.host) << each.name;
    const std::vector<standin::Received> requests = world.standin().requests();
    ASSERT_EQ(requests.size(), 1U) << each.name;
    EXPECT_THAT(requests[0].target, HasSubstr("&agent=agent%201%2Fb")) << each.name;
    EXPECT_EQ(io::find_header(requests[0].headers, "X-User"), "u-1") << each.name;
  }
  test::World world;
  EXPECT_EQ(input_link_host(world.record_api, {.agent_id = ""}, "default.test", {}),
            "default.test");
  EXPECT_TRUE(world.standin().requests().empty());
}

TEST(InputLinkHost, DefaultsToTheServerNameAsStoredElseTheBaseUriWithoutItsScheme) {
  io::Connection db{::test::slot().database_url};
  db.execute("DELETE FROM dynamic_variable WHERE name = 'Server_fqhn'");
  const InputEmail email{.base_uri = "http://soc.test/"};
  EXPECT_EQ(default_link_host(db, email), "soc.test/");
  environment::put_dynamic_variable(db, "Server_fqhn", "");
  EXPECT_EQ(default_link_host(db, email), "");
  environment::put_dynamic_variable(db, "Server_fqhn", "{{ not rendered }}");
  EXPECT_EQ(default_link_host(db, email), "{{ not rendered }}");
  db.execute("DELETE FROM dynamic_variable WHERE name = 'Server_fqhn'");
}

}  // namespace
}  // namespace workflow::eval
