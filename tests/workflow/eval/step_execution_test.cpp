#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "workflow/eval/fixture.h"
#include "workflow/models/status.h"
#include "workflow/models/workflow.h"
#include "workflow/utility/exception.h"

namespace workflow::eval::testing {
namespace {

using models::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StepExecution : public Engine {};

TEST_F(StepExecution, AFailingStepLeavesItsEnvelopeAndStaysActive) {
  const models::RunId id =
      Playbook().step("broken", "fail").chain({"start", "broken", "after"}).store(db);
  try {
    evaluate(id);
    FAIL() << "no error";
  } catch (const utility::QKWorkflowException& error) {
    const Stored run = stored(id);
    const std::string expected = base::to_json(
        base::Map{
            {"step_id", run.step("broken").id}, {"workflow_id", id}, {"message", "boom in broken"}},
        {.spaced = true});
    EXPECT_EQ(std::string(error.what()), expected);
    EXPECT_EQ(run.status("broken"), Status::active);
    EXPECT_EQ(run.status("after"), Status::incipient);
  }
  EXPECT_THAT(ran, ElementsAre("start", "broken"));
}

TEST_F(StepExecution, ATolerantStepEndsWithItsErrorAndTheRunGoesOn) {
  const models::RunId id = execute(Playbook()
                                       .step("broken", "fail", {{"ignore_errors", true}})
                                       .chain({"start", "broken", "after"}));
  const Stored run = stored(id);
  EXPECT_EQ(run.status("broken"), Status::finished_with_error);
  EXPECT_EQ(run.step("broken").result, base::Value(base::Map{{"Error message", "boom in broken"}}));
  EXPECT_EQ(run.status("after"), Status::finished);
  EXPECT_EQ(run.run.status, Status::finished_with_error);
}

TEST_F(StepExecution, AMissingStepFunctionAndABrokenConditionFailWhateverIsTolerated) {
  const models::RunId missing =
      Playbook().step("start", "map", {{"ignore_errors", true}}).store(db);
  try {
    evaluate(missing);
    FAIL() << "no error";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "MissingTask");
  }
  EXPECT_EQ(stored(missing).status("start"), Status::active);

  const models::RunId broken =
      Playbook().step("start", "no_op", {{"when", "{{ 1 + }}"}, {"ignore_errors", true}}).store(db);
  EXPECT_THROW(evaluate(broken), utility::QKWorkflowException);
  EXPECT_EQ(stored(broken).status("start"), Status::active);
}

TEST_F(StepExecution, TheEngineNamesWinOverArgumentsOfTheSameNames) {
  define("cond", [this](builtins::StepCall& call) -> builtins::StepReturn {
    ran.push_back(call.context.step.name);
    base::Map arguments = call.kwargs;
    arguments.set("env_is_the_runs", call.kwargs["env"] == call.context.run.workflow().env);
    arguments.erase("env");
    return base::Value(std::move(arguments));
  });
  const base::Map forged{{"step_id", 999}, {"wf_id", 998}, {"env", "forged"}, {"__bulk", true}};
  const models::RunId id = execute(Playbook()
                                       .step("expanded", "echo", forged)
                                       .step("raw", "cond", forged)
                                       .chain({"expanded", "raw"}));
  const Stored run = stored(id);
  for (const std::string name : {"expanded", "raw"}) {
    const base::Value& result = run.step(name).result;
    EXPECT_EQ(result["step_id"], base::Value(run.step(name).id)) << name;
    EXPECT_EQ(result["wf_id"], base::Value(id)) << name;
    EXPECT_EQ(result["__bulk"], base::Value(false)) << name;
  }
  EXPECT_EQ(run.step("raw").result["env_is_the_runs"], base::Value(true));
  // The evaluated input holds the step's own arguments only.
  EXPECT_EQ(run.step("expanded").input, base::Value(base::Map{}));
}

TEST_F(StepExecution, StepVariablesReadTheStepsOwnResultAndNeverReplaceTheIdentity) {
  const base::Map identity{{"auth_method", "QK HMAC"}, {"user", "u-1"}};
  const models::RunId id =
      execute(Playbook()
                  .env({{"auth_info", identity}})
                  .step("start", "echo",
                        {{"n", 7},
                         {"step_variables",
                          base::Map{{"seen", "{{ vars.result.n }}"}, {"auth_info", "forged"}}}})
                  .chain({"start", "after"}));
  const Stored run = stored(id);
  EXPECT_EQ(run.run.env["seen"], base::Value(7));
  EXPECT_EQ(run.run.env["auth_info"], base::Value(identity));
}

TEST_F(StepExecution, NulCharactersAreReplacedInWhatIsStored) {
  define("nul", [](builtins::StepCall&) -> builtins::StepReturn {
    return base::Value(base::Map{{std::string("k\0y", 3), std::string("a\0b", 3)},
                                 {"escape", "\\u0000"},
                                 {"backslash", std::string("\\\0", 2)}});
  });
  const models::RunId id = execute(Playbook().step("start", "nul"));
  const base::Value result = stored(id).step("start").result;
  const std::string null = world.settings.quenta_null;
  EXPECT_EQ(result, base::Value(base::Map{{"k" + null + "y", "a" + null + "b"},
                                          {"escape", null},
                                          {"backslash", "\\" + null}}));
}

TEST_F(StepExecution, FilesThatAResultAnnouncesMoveIntoTheEnvironment) {
  define("files", [](builtins::StepCall&) -> builtins::StepReturn {
    return base::Value(
        base::Map{{"data", 1}, {"env", base::Map{{"files", base::Map{{"a.csv", base::Map{}}}}}}});
  });
  define("prod", [](builtins::StepCall&) -> builtins::StepReturn {
    return base::Value(base::Map{{"env", "prod"}});
  });
  const models::RunId id = execute(Playbook()
                                       .env({{"files", "a variable of the same name"}})
                                       .step("start", "files")
                                       .step("after", "prod")
                                       .chain({"start", "after"}));
  const Stored run = stored(id);
  EXPECT_EQ(run.run.env["files"], base::Value(base::Map{{"a.csv", base::Map{}}}));
  EXPECT_EQ(run.step("start").result, base::Value(base::Map{{"data", 1}}));
  EXPECT_EQ(run.step("after").result, base::Value(base::Map{{"env", "prod"}}));
}

TEST_F(StepExecution, AMockedStepTakesItsMockInsteadOfRunning) {
  const models::RunId id = execute(Playbook()
                                       .env({{"useMockOutput", true}})
                                       .step("start", "fail", {{"mock_result", "{{ 40 + 2 }}"}}));
  const Stored run = stored(id);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(run.status("start"), Status::finished);
  EXPECT_EQ(run.step("start").result, base::Value(42));
}

TEST_F(StepExecution, ALoopStepRunsItsFunctionOncePerItem) {
  const models::RunId id = execute(Playbook().step(
      "start", "echo",
      {{"n", "{{ vars.item }}"},
       {"for_each", base::Map{{"item", base::List{1, 2, 3}}}},
       {"do_until", base::Map{{"condition", "{{ false }}"}, {"retries", 5}, {"delay", 0}}}}));
  const Stored run = stored(id);
  EXPECT_EQ(run.status("start"), Status::finished);
  ASSERT_TRUE(run.step("start").result.is_list());
  ASSERT_EQ(run.step("start").result.as_list().size(), 3U);
  EXPECT_EQ(run.step("start").result.as_list()[2]["n"], base::Value(3));
  // Retries do not apply to a loop.
  EXPECT_EQ(ran.size(), 3U);
}

TEST_F(StepExecution, MessagesAreCheckedBeforeAnythingIsPosted) {
  // No record API listens: a post would fail otherwise.
  const models::RunId id =
      execute(Playbook()
                  .step("empty", "no_op", {{"message", base::Map{{"content", ""}}}})
                  .step("odd", "no_op",
                        {{"ignore_errors", true},
                         {"message", base::Map{{"content", "hello"},
                                               {"records", "/api/3/alerts/1, , not-a-record"}}}})
                  .step("none", "no_op",
                        {{"ignore_errors", true}, {"message", base::Map{{"content", "hello"}}}})
                  .step("wrong", "no_op", {{"ignore_errors", true}, {"message", "text"}})
                  .chain({"empty", "odd", "none", "wrong"}));
  const Stored run = stored(id);
  EXPECT_EQ(run.status("empty"), Status::finished);
  EXPECT_EQ(run.run.env["comments_mapping"], base::Value(base::Map{}));
  EXPECT_THAT(run.step("odd").result["Error message"].text(), HasSubstr("not-a-record"));
  EXPECT_THAT(run.step("none").result["Error message"].text(), HasSubstr("No record found"));
  EXPECT_EQ(run.status("wrong"), Status::finished_with_error);
}

TEST_F(StepExecution, ARunTerminatedMeanwhileStopsTheWalk) {
  io::Connection other{test::slot().database_url};
  define("terminate", [&other, this](builtins::StepCall& call) -> builtins::StepReturn {
    ran.push_back(call.context.step.name);
    const std::vector<models::RunId> runs{call.context.run.id()};
    models::terminate(other, runs, "");
    return base::Value(base::Map{});
  });
  const models::RunId id =
      Playbook().step("killer", "terminate").chain({"start", "killer", "after"}).store(db);
  EXPECT_THROW(evaluate(id), models::RunStopped);
  const Stored run = stored(id);
  EXPECT_EQ(run.run.status, Status::terminated);
  EXPECT_EQ(run.status("killer"), Status::terminated);
  EXPECT_EQ(run.status("after"), Status::incipient);
  EXPECT_THAT(ran, ElementsAre("start", "killer"));
}

TEST_F(StepExecution, VariablesOfAStepThatWaitsAreStored) {
  const models::RunId id = execute(Playbook().step(
      "ask", "wait", {{"step_variables", base::Map{{"noted", "{{ vars.result.waits }}"}}}}));
  const Stored run = stored(id);
  EXPECT_EQ(run.run.status, Status::awaiting);
  EXPECT_EQ(run.run.env["noted"], base::Value("ask"));
}

}  // namespace
}  // namespace workflow::eval::testing
