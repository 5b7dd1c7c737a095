#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "support/threads.h"
#include "workflow/models/workflow_input.h"

BRIMOR_CONCURRENT_TESTS("InputResume.");

namespace workflow::views::tests {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using models::Workflow;
using ::testing::HasSubstr;

class InputResume : public ApiTest {
 protected:
  struct Waiting {
    Workflow run;
    models::Step ask;
    models::Step yes;
    models::Step no;
    models::WorkflowInput input;
  };

  Waiting waiting(std::vector<std::string> owners = {}, bool unauthenticated = false) {
    Waiting made;
    made.run = run({.name = "approval flow",
                    .status = Status::awaiting,
                    .env = Map{{"keep", 1}},
                    .task_id = "task-9"});
    made.ask = step(made.run, "ask", {.func = "manual_input", .status = Status::awaiting});
    made.yes = step(made.run, "yes", {.template_iri = "/steps/yes"});
    made.no = step(made.run, "no", {.template_iri = "/steps/no"});
    models::link(db_, made.ask, made.yes);
    models::link(db_, made.ask, made.no);
    made.input = models::insert(db_, models::WorkflowInput{.workflow = made.run.id,
                                                           .owners = std::move(owners),
                                                           .unauthenticated_input = unauthenticated,
                                                           .step_id = made.ask.id});
    return made;
  }

  Answer answer(const Waiting& on, Map body) {
    body.set_default("manual_input_id", on.input.id);
    body.set_default("step_id", on.ask.id);
    return call("POST", at(on.run.id) + "wfinput_resume/", base::to_json(Value(std::move(body))));
  }

  bool pending(const Waiting& on) { return models::find_input(db_, on.input.id).has_value(); }
};

TEST_F(InputResume, FinishesTheStepTakesTheChosenBranchAndQueuesTheRunInOneGo) {
  const Waiting on = waiting();
  const Answer answered = answer(on, {{"input", Map{{"why", "ok"}}}, {"step_iri", "/steps/yes"}});
  ASSERT_EQ(answered.status, 200) << answered.json;
  EXPECT_EQ(answered.json, Value(Map{{"task_id", "task-9"},
                                     {"message", "Awaiting Playbook resumed successfully."}}));

  const models::Step ask = models::load_step(db_, on.ask.id);
  EXPECT_EQ(ask.status, Status::finished);
  EXPECT_EQ(ask.result["input"], Value(Map{{"why", "ok"}}));
  EXPECT_TRUE(ask.result["datetime"].is_text());
  EXPECT_FALSE(ask.result.contains("approved"));
  EXPECT_EQ(models::load_step(db_, on.yes.id).status, Status::incipient);
  EXPECT_EQ(models::load_step(db_, on.no.id).status, Status::skipped);
  const Workflow after = models::load_run(db_, on.run.id);
  EXPECT_EQ(after.status, Status::active);
  EXPECT_EQ(after.env["keep"], Value(1));
  EXPECT_EQ(after.env["result"], Value(Map{{"input", Map{{"why", "ok"}}},
                                           {"step_iri", "/steps/yes"},
                                           {"step_id", on.ask.id}}));
  EXPECT_FALSE(pending(on));

  const std::vector<voskel::TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].name, "workflow.tasks.eval_task");
  EXPECT_EQ(Value(messages[0].args), Value(List{on.run.id.value}));
  EXPECT_EQ(messages[0].task_id, "task-9");

  // The second answer to the same input finds nothing waiting.
  const Answer again = answer(on, {{"approved", true}});
  EXPECT_EQ(again.status, 400);
  EXPECT_THAT(again.json["message"].text(), HasSubstr("no longer active"));
  EXPECT_EQ(models::load_step(db_, on.ask.id).result["input"], Value(Map{{"why", "ok"}}));
}

TEST_F(InputResume, AnApprovalKeepsOnlyTheDecision) {
  const Waiting on = waiting();
  ASSERT_EQ(answer(on, {{"approved", false}, {"input", 5}}).status, 200);
  const Value result = models::load_step(db_, on.ask.id).result;
  EXPECT_EQ(result["approved"], Value(false));
  EXPECT_FALSE(result.contains("input"));
}

TEST_F(InputResume, AnInputOrStepOfAnotherRunChangesNothing) {
  const Waiting mine = waiting();
  const Waiting other = waiting();
  const struct {
    Map body;
    int status;
  } cases[] = {
      {{{"manual_input_id", other.input.id}}, 400},
      {{{"step_id", other.ask.id}}, 400},
      {{{"manual_input_id", Value()}}, 400},
      {{{"manual_input_id", 999'999}}, 400},
  };
  for (const auto& each : cases) {
    const Answer answered = answer(mine, each.body);
    EXPECT_EQ(answered.status, each.status) << Value(each.body);
    EXPECT_EQ(models::load_step(db_, mine.ask.id).status, Status::awaiting) << Value(each.body);
    EXPECT_EQ(models::load_step(db_, other.ask.id).status, Status::awaiting) << Value(each.body);
    EXPECT_TRUE(pending(mine) && pending(other)) << Value(each.body);
  }
  for (const Map& mismatch :
       {Map{{"manual_input_id", other.input.id}}, Map{{"step_id", other.ask.id}}}) {
    EXPECT_THAT(answer(mine, mismatch).json["message"].text(),
                HasSubstr("QK-WF-48: The workflow 'approval flow' has already been resumed"));
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(InputResume, OnlyTheInputsOwnersMayAnswer) {
  db_.execute("INSERT INTO rules_engine_actor (uuid) VALUES ('u-1'), ('u-2')");
  db_.execute("INSERT INTO rules_engine_team (uuid) VALUES ('t-mine'), ('t-other')");
  db_.execute("INSERT INTO rules_engine_team_users VALUES ('t-mine', 'u-1'), ('t-other', 'u-2')");
  const struct {
    std::vector<std::string> owners;
    bool unauthenticated;
    int status;
  } cases[] = {
      {{"/api/3/people/u-2"}, false, 403},
      {{"/api/3/teams/t-other", "/api/3/people/u-2"}, false, 403},
      {{"/api/3/people/u-1"}, false, 200},
      {{"/api/3/actors/u-1"}, false, 200},
      {{"/api/3/people/u-2", "/api/3/teams/t-mine"}, false, 200},
      {{"/api/3/teams/t-unknown"}, false, 200},
      {{"/api/3/people/u-2"}, true, 200},
  };
  for (const auto& each : cases) {
    const Waiting on = waiting(each.owners, each.unauthenticated);
    const Answer answered = answer(on, {{"input", 1}});
    EXPECT_EQ(answered.status, each.status) << Value(each.owners);
    EXPECT_EQ(pending(on), each.status != 200) << Value(each.owners);
    EXPECT_EQ(models::load_step(db_, on.ask.id).status,
              each.status == 200 ? Status::finished : Status::awaiting)
        << Value(each.owners);
  }
}

TEST_F(InputResume, OfTwoAnswersAtOnceExactlyOneContinuesTheRun) {
  const Waiting on = waiting();
  std::vector<int> statuses(2);
  {
    std::vector<std::jthread> answering;
    answering.reserve(statuses.size());
    for (int& status : statuses) {
      answering.emplace_back([&] { status = answer(on, {{"input", 1}}).status; });
    }
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 400}));
  EXPECT_EQ(queued().size(), 1U);
}

TEST_F(InputResume, AnAnswerNamesItsPersonWithWhatTheirRecordHolds) {
  const struct {
    const char* metadata;
    Value username;
  } cases[] = {
      {R"({"@type": "Person", "firstname": "Ann", "lastname": "Lee"})", Value("Ann Lee")},
      {R"({"@type": "Person", "firstname": "Ann"})", Value("Ann ")},
      {R"({"@type": "Person"})", Value(" ")},
      {R"({"@type": "Appliance", "name": "bot"})", Value("bot")},
  };
  for (const auto& each : cases) {
    db_.execute("DELETE FROM rules_engine_actor WHERE uuid = 'u-1'");
    db_.execute("INSERT INTO rules_engine_actor (uuid, metadata) VALUES ('u-1', $1::json)",
                {std::string(each.metadata)});
    const Waiting on = waiting();
    ASSERT_EQ(answer(on, {{"input", 1}}).status, 200) << each.metadata;
    const Value result = models::load_step(db_, on.ask.id).result;
    EXPECT_EQ(result["userid"], Value("u-1")) << each.metadata;
    EXPECT_EQ(result["username"], each.username) << each.metadata;
  }
}

}  // namespace
}  // namespace workflow::views::tests
