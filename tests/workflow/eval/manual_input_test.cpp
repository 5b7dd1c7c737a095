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
    world.standin.seed("alerts", {{"uuid", "a1"},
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

TEST_F(ManualInputs, ReadTheRecordOwnersWithEachListEmptyWhenMissing) {
  const Value alert = world.standin.seed("alerts", {{"owners", List{kTeam}}});
  const models::WorkflowInput teams =
      asked({{"record", alert["@id"]}, {"owner_detail", Map{{"assignedToRecord", true}}}});
  EXPECT_EQ(teams.owners, std::vector<std::string>{kTeam});
  EXPECT_EQ(teams.record, alert["@id"].as_text());

  const Value bare = world.standin.seed("alerts", {{"userOwners", List{kAnna}}});
  const models::WorkflowInput users =
      asked({{"record", bare["@id"]}, {"owner_detail", Map{{"assignedToRecord", true}}}});
  EXPECT_EQ(users.owners, std::vector<std::string>{kAnna});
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
    const std::size_t before = world.standin.requests().size();
    execute(run.run);

    EXPECT_EQ(status(run["approve"]), Status::awaiting) << key;
    EXPECT_EQ(stored(run.run).status, Status::awaiting) << key;
    const Value result = stored(run["approve"]).result;
    EXPECT_EQ(result["name"], Value("Approve")) << key;
    EXPECT_THAT(result["@id"].text(), HasSubstr("/api/3/alerts/")) << key;
    const std::vector<standin::Received> requests = world.standin.requests();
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
    const std::size_t before = world.standin.requests().size();
    EXPECT_THROW(execute(run.run), utility::QKWorkflowException) << Value(args);
    EXPECT_EQ(world.standin.requests().size(), before) << Value(args);
  }
}

}  // namespace
}  // namespace workflow::eval
