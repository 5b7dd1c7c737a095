#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fixture.h"
#include "support/threads.h"
#include "workflow/models/constants.h"
#include "workflow/tasks/tasks.h"

BRIMOR_CONCURRENT_TESTS("EvalTask.");

namespace workflow::tasks::testing {
namespace {

using ::testing::ElementsAre;

class EvalTask : public TaskTest {
 protected:
  EvalTask() { start_worker(); }

  // A run of the test's playbook that waits at its step "hold".
  models::Workflow waiting_run() {
    const Playbook definition =
        playbook().step("hold", "park").step("end", "note").chain({"hold", "end"});
    EXPECT_EQ(wait_for_end(rep_task(definition.build())).state, voskel::TaskState::success);
    return run_of(definition.iri());
  }
};

TEST_F(EvalTask, ContinuesARunAsItsStateAllows) {
  const models::Workflow run = waiting_run();
  const models::StepId hold = step_named(run.id, "hold").id;
  const struct {
    const char* name;
    base::List args;
    Value result;
    models::Status status;
  } cases[] = {
      {"no step: the run keeps waiting", {run.id}, nullptr, models::Status::awaiting},
      {"a step that is gone",
       {run.id, 999'999'999},
       Map{{"Status", "Paused forever"}},
       models::Status::awaiting},
      {"its step, and the environment that a delay adds",
       {run.id, hold, Map{{"ignored", true}}},
       List{Map{{"noted", "end"}}, false},
       models::Status::finished},
      {"a run that has ended: its result",
       {run.id},
       Map{{"noted", "end"}},
       models::Status::finished},
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.name);
    const std::string task_id = base::random_uuid();
    const voskel::TaskStatus status = wait_for_end(
        submit({.name = std::string(EVAL_TASK), .args = expected.args, .task_id = task_id}));
    ASSERT_EQ(status.state, voskel::TaskState::success) << status.result;
    EXPECT_EQ(status.result, expected.result);
    const models::Workflow continued = stored(run.id);
    EXPECT_EQ(continued.status, expected.status);
    EXPECT_EQ(continued.task_id, task_id);
  }
  EXPECT_THAT(journal.entries(), ElementsAre("end"));
}

TEST_F(EvalTask, OfATerminatedRunChangesOnlyItsTaskId) {
  const models::Workflow run = waiting_run();
  models::terminate(observer, std::vector{run.id}, "someone");
  const voskel::TaskStatus status =
      wait_for_end(submit({.name = std::string(EVAL_TASK),
                           .args = {run.id, step_named(run.id, "hold").id},
                           .task_id = "continued"}));
  ASSERT_EQ(status.state, voskel::TaskState::success) << status.result;
  EXPECT_TRUE(status.result.is_null());
  const models::Workflow after = stored(run.id);
  EXPECT_EQ(after.status, models::Status::terminated);
  EXPECT_EQ(after.task_id, "continued");
  EXPECT_THAT(step_statuses(run.id), ElementsAre("hold terminated", "end incipient"));
}

TEST_F(EvalTask, OfAnUnknownRunFails) {
  const voskel::TaskStatus status =
      wait_for_end(submit({.name = std::string(EVAL_TASK), .args = {999'999'999}}));
  EXPECT_EQ(status.state, voskel::TaskState::failure);
}

TEST_F(EvalTask, ReferenceAsyncRunsAChildOfItsOwn) {
  const models::Workflow parent = waiting_run();
  const models::StepId caller = step_named(parent.id, "hold").id;
  const Value child = playbook("/child")
                          .step("inside", "park")
                          .set("parent_wf", parent.id)
                          .set("env", Map{{"dropped", true}})
                          .set("recordTags", List{"child-tag"})
                          .build();
  const Map auth{{"auth_method", "QK HMAC"}, {"user", "child-user"}};
  const std::string task_id = base::random_uuid();
  const voskel::TaskStatus status =
      wait_for_end(submit({.name = std::string(EVAL_REFERENCE_WF_ASYNC),
                           .args = {child, caller, auth, Map{{"given", 1}}},
                           .kwargs = {{"async_reference_wf", true}},
                           .task_id = task_id}));
  ASSERT_EQ(status.state, voskel::TaskState::success) << status.result;
  EXPECT_EQ(status.result.items().at(1), Value(true));

  const models::Workflow run = run_of(child["@id"].as_text());
  EXPECT_EQ(run.tags, models::ASYNC_WF_TAG);
  EXPECT_EQ(run.parent_wf, parent.id);
  EXPECT_EQ(run.parent, caller);
  EXPECT_EQ(run.status, models::Status::awaiting);
  EXPECT_EQ(run.task_id, task_id);
  EXPECT_EQ(run.env["given"], Value(1));
  EXPECT_FALSE(run.env.contains("dropped"));
  EXPECT_EQ(run.env["auth_info"], Value(auth));
  EXPECT_EQ(step_named(run.id, "inside").task_id, task_id);
  // The parent goes on waiting: the child holds none of its steps.
  EXPECT_EQ(stored(parent.id).status, models::Status::awaiting);
}

}  // namespace
}  // namespace workflow::tasks::testing
