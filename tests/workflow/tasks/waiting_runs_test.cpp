#include "workflow/tasks/waiting_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "fixture.h"
#include "listener.h"
#include "support/threads.h"
#include "workflow/errors/catalogue.h"
#include "workflow/tasks/maintenance.h"
#include "workflow/tasks/tasks.h"
#include "workflow/views/plain_views.h"

BRIMOR_CONCURRENT_TESTS("StoppedRuns.");

namespace workflow::tasks::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs that the watchdog or a revoke ended without taking their families, and what waited on them.
class StoppedRuns : public TaskTest {
 protected:
  StoppedRuns() { start_worker(); }

  // The tenant that requested the run.
  static Value peer() { return Map{{"source", "tenant-b"}, {"peer_wf_id", 41}, {"step_id", 5}}; }

  // As when a child's wait was answered and it then ran a step past the time limit: the run and
  // that step active, and unchanged since long before the watchdog looks, which it then does.
  std::vector<models::RunId> overrun(models::RunId run, std::string_view step) {
    world.settings.voskel_task_time_limit = std::chrono::seconds(600);
    const base::Time long_ago = base::now() - std::chrono::minutes(11);
    observer.execute(
        "UPDATE workflow_step SET status = 'active', modified = $3"
        " WHERE workflow_id = $1 AND name = $2",
        {run, step, long_ago});
    observer.execute("UPDATE workflow_workflow SET status = 'active', modified = $2 WHERE id = $1",
                     {run, long_ago});
    return terminate_long_running_pb(world.services, base::now());
  }
  // The steps of the runs that are still active or awaiting.
  std::vector<std::string> open_steps(std::initializer_list<models::RunId> runs) {
    std::vector<std::string> open;
    for (const models::RunId run : runs) {
      for (const std::string& step : step_statuses(run)) {
        if (step.ends_with(" active") || step.ends_with(" awaiting")) open.push_back(step);
      }
    }
    return open;
  }

  Listener peers{world.settings.broker_url, world.settings.remote_response};
};

TEST_F(StoppedRuns, AStoppedChildEndsItsCallersUpToTheTopAndWhatItStillRan) {
  const Value grandchild = playbook("/grandchild").step("wait", "park").build();
  const Value child = playbook("/child")
                          .step("first", "note")
                          .step("slow", "park")
                          .step("deeper", "spawn", {{"child", grandchild}})
                          .chain({"first", "slow"})
                          .chain({"first", "deeper"})
                          .set("debug", true)
                          .build();
  // Children keep their results for the checks only with debug logging of their own.
  const Value middle =
      playbook("/middle").step("call", "spawn", {{"child", child}}).set("debug", true).build();
  const Playbook top = playbook()
                           .step("start", "note")
                           .step("call", "spawn", {{"child", middle}})
                           .step("after", "note")
                           .chain({"start", "call", "after"})
                           .set("peer_details", peer());
  ASSERT_EQ(wait_for_end(rep_task(top.build())).state, voskel::TaskState::success);
  const models::Workflow top_run = run_of(top.iri());
  const models::Workflow middle_run = run_of(middle["@id"].as_text());
  const models::Workflow child_run = run_of(child["@id"].as_text());
  const models::Workflow deepest = run_of(grandchild["@id"].as_text());
  ASSERT_EQ(top_run.status, models::Status::awaiting);

  ASSERT_THAT(overrun(child_run.id, "slow"), ElementsAre(child_run.id));
  ASSERT_TRUE(eventually([&] { return stored(top_run.id).status == models::Status::terminated; }))
      << models::to_text(stored(top_run.id).status);

  const Value stopped = Map{{"Error message", errors::qk_wf_54}};
  const Value carried = Map{{"Error message", errors::qk_wf_54},
                            {"failed_workflow_id", child_run.id},
                            {"failed_step_id", step_named(child_run.id, "slow").id}};
  EXPECT_EQ(stored(child_run.id).result, stopped);
  for (const models::RunId above : {middle_run.id, top_run.id}) {
    EXPECT_EQ(stored(above).status, models::Status::terminated);
    EXPECT_EQ(stored(above).result, carried);
    EXPECT_EQ(step_named(above, "call").status, models::Status::terminated);
    EXPECT_EQ(step_named(above, "call").result, carried);
  }
  EXPECT_EQ(step_named(top_run.id, "after").status, models::Status::incipient);
  // The branch that still waited on a run of its own ends with it, that run too.
  EXPECT_EQ(stored(deepest.id).status, models::Status::terminated);
  EXPECT_THAT(open_steps({top_run.id, middle_run.id, child_run.id, deepest.id}),
              ::testing::IsEmpty());
  const std::vector<Value> answers = peers.take();
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_EQ(answers[0]["status"], Value("terminated"));
  EXPECT_EQ(answers[0]["result"], carried);
}

TEST_F(StoppedRuns, AStoppedChildGoesNoFurtherThanACallThatToleratesErrorsAndItsRunGoesOn) {
  const Value child = playbook("/child")
                          .step("slow", "park")
                          .step("unreached", "note")
                          .chain({"slow", "unreached"})
                          .build();
  const Playbook top = playbook()
                           .step("start", "note")
                           .step("call", "spawn", {{"child", child}, {"ignore_errors", true}})
                           .step("after", "note")
                           .chain({"start", "call", "after"});
  ASSERT_EQ(wait_for_end(rep_task(top.build())).state, voskel::TaskState::success);
  const models::Workflow top_run = run_of(top.iri());
  const models::Workflow child_run = run_of(child["@id"].as_text());

  ASSERT_THAT(overrun(child_run.id, "slow"), ElementsAre(child_run.id));
  ASSERT_TRUE(eventually([&] {
    return stored(top_run.id).status == models::Status::finished_with_error;
  })) << models::to_text(stored(top_run.id).status);
  EXPECT_THAT(step_statuses(top_run.id),
              ElementsAre("start finished", "call finished_with_error", "after finished"));
  EXPECT_EQ(step_named(top_run.id, "call").result,
            Value(Map{{"Error message", errors::qk_wf_54},
                      {"failed_workflow_id", child_run.id},
                      {"failed_step_id", step_named(child_run.id, "slow").id}}));
  EXPECT_EQ(stored(child_run.id).status, models::Status::terminated);
  EXPECT_THAT(journal.entries(), ElementsAre("start", "after"));
}

TEST_F(StoppedRuns, ARevokedChildEndsTheCallerThatWaitedForIt) {
  const Value child = playbook("/child").step("wait", "park").build();
  const Playbook top = playbook()
                           .step("start", "note")
                           .step("call", "spawn", {{"child", child}})
                           .step("after", "note")
                           .chain({"start", "call", "after"});
  ASSERT_EQ(wait_for_end(rep_task(top.build())).state, voskel::TaskState::success);
  const models::Workflow top_run = run_of(top.iri());
  const models::Workflow child_run = run_of(child["@id"].as_text());
  ASSERT_EQ(top_run.status, models::Status::awaiting);
  // A child that a task of its own last evaluated: the revoke of its task ends it alone.
  observer.execute("UPDATE workflow_workflow SET task_id = $2 WHERE id = $1",
                   {child_run.id, base::random_uuid()});

  rest::Request request{.method = "POST",
                        .path = "/wf/workflow/revoke/",
                        .target = "/wf/workflow/revoke/",
                        .body = base::to_json(Value(Map{{"wfLogId", child_run.id}}))};
  ASSERT_EQ(views::revoke_view(world.services, request).status, 200);
  ASSERT_TRUE(eventually([&] { return stored(top_run.id).status == models::Status::terminated; }))
      << models::to_text(stored(top_run.id).status);
  EXPECT_EQ(stored(top_run.id).result, Value(errors::qk_wf_43));
  EXPECT_THAT(step_statuses(top_run.id),
              ElementsAre("start finished", "call terminated", "after incipient"));
}

TEST_F(StoppedRuns, AStoppedChildSettlesItsLoopHoweverTheOtherItemsEnd) {
  const Value child =
      playbook("/child").step("wait", "park").set("isActive", true).set("debug", true).build();
  const Playbook top = playbook()
                           .step("start", "note")
                           .step("loop", "call",
                                 {{"workflowReference", child},
                                  {"for_each", Map{{"item", "[1, 2]"}, {"parallel", true}}}})
                           .step("after", "note")
                           .chain({"start", "loop", "after"});
  ASSERT_EQ(wait_for_end(rep_task(top.build())).state, voskel::TaskState::success);
  const models::Workflow top_run = run_of(top.iri());
  const std::vector<models::Workflow> children = runs_of(child["@id"].as_text());
  ASSERT_EQ(children.size(), 2U);
  const models::RunId stopped = children[0].id;
  const models::Workflow& other = children[1];
  // The first child is stopped; the second ends before what settles the stop comes.
  observer.execute("UPDATE workflow_workflow SET status = 'terminated', result = $2 WHERE id = $1",
                   {stopped, io::Param::json(Value(Map{{"Error message", errors::qk_wf_54}}))});
  observer.execute(
      "UPDATE workflow_step SET status = 'terminated', result = $2 WHERE workflow_id = $1",
      {stopped, io::Param::json(Value(Map{{"Error message", errors::qk_wf_54}}))});
  const std::string resumed =
      submit(eval_task_submission(other.id, step_named(other.id, "wait").id, *other.task_id));
  ASSERT_EQ(wait_for_end(resumed).state, voskel::TaskState::success);
  ASSERT_EQ(stored(other.id).status, models::Status::finished);
  EXPECT_EQ(stored(top_run.id).status, models::Status::awaiting);
  EXPECT_EQ(step_named(top_run.id, "loop").status, models::Status::awaiting);

  ASSERT_TRUE(settle_stopped_run(world.services, stopped));
  EXPECT_EQ(stored(top_run.id).status, models::Status::terminated);
  EXPECT_THAT(step_statuses(top_run.id),
              ElementsAre("start finished", "loop terminated", "after incipient"));
  std::vector<std::string> items;
  for (const io::Row& row : observer.execute(
           "SELECT item.status, item.result FROM workflow_step AS item JOIN workflow_step AS loop"
           " ON loop.id = item.parent_id WHERE loop.workflow_id = $1 ORDER BY item.id",
           {top_run.id})) {
    items.push_back(row["status"].text() + " " + base::to_json(row["result"].json()));
  }
  EXPECT_THAT(items, ElementsAre(HasSubstr("terminated {\"Error message\":\"QK-WF-54"),
                                 HasSubstr("finished")));
}

}  // namespace
}  // namespace workflow::tasks::testing
