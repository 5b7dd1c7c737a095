#include "workflow/tasks/failure_recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "fixture.h"
#include "listener.h"
#include "support/threads.h"
#include "voskel/executor.h"
#include "voskel/results.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/workflow_input.h"
#include "workflow/tasks/tasks.h"

BRIMOR_CONCURRENT_TESTS("Failure.");

namespace workflow::tasks::testing {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The tenant that requested the run.
Value peer() { return Map{{"source", "tenant-b"}, {"peer_wf_id", 41}, {"step_id", 5}}; }

class Failure : public TaskTest {
 protected:
  Failure() { start_worker(); }

  // A run task whose body raises ends with its hooks done and its answers published.
  voskel::TaskStatus failed(const std::string& task_id) {
    const voskel::TaskStatus status = wait_for_end(task_id);
    EXPECT_EQ(status.state, voskel::TaskState::failure);
    EXPECT_TRUE(eventually([&] { return !ended.entries().empty(); }));
    wait_for_delivery(ended.entries().back());
    return status;
  }
  void hooks_done(const std::string& message_id) {
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> done = ended.entries();
      return std::find(done.begin(), done.end(), message_id) != done.end();
    }));
    wait_for_delivery(message_id);
  }

  models::WorkflowInput pending_input(models::RunId run) {
    return models::insert(observer, models::WorkflowInput{.workflow = run, .type = "input"});
  }
  std::int64_t inputs_of(models::RunId run) {
    return observer
        .execute("SELECT count(*) FROM workflow_workflowinput WHERE workflow_id = $1", {run})
        .scalar()
        .integer();
  }

  Listener peers{world.settings.broker_url, world.settings.remote_response};
};

TEST_F(Failure, OfAStepIsRecordedOnTheRunAndItsSteps) {
  const Playbook definition = playbook()
                                  .step("start", "note")
                                  .step("boom", "fail")
                                  .step("after", "note")
                                  .chain({"start", "boom", "after"});
  const voskel::TaskStatus status = failed(rep_task(definition.build()));
  EXPECT_THAT(status.result.text(), HasSubstr("the disk is full"));

  const models::Workflow run = run_of(definition.iri());
  const Value error = Map{{"Error message", "the disk is full"}};
  EXPECT_EQ(run.status, models::Status::failed);
  EXPECT_EQ(run.result, error);
  EXPECT_EQ(run.env["result"], error);
  EXPECT_THAT(step_statuses(run.id),
              ElementsAre("start finished", "boom failed", "after incipient"));
  const models::Step boom = step_named(run.id, "boom");
  EXPECT_EQ(boom.result, error);
  EXPECT_TRUE(boom.completed);
  EXPECT_TRUE(peers.take().empty());
}

TEST_F(Failure, InAnInlineChildFailsItsCallersAndAnswersThePeerOnce) {
  const Value child = playbook("/child")
                          .step("first", "note")
                          .step("broken", "fail")
                          .chain({"first", "broken"})
                          .build();
  const Playbook parent = playbook()
                              .step("start", "note")
                              .step("call", "spawn", {{"child", child}})
                              .step("after", "note")
                              .chain({"start", "call", "after"})
                              .set("peer_details", peer());
  failed(rep_task(parent.build()));

  const models::Workflow parent_run = run_of(parent.iri());
  const models::Workflow child_run = run_of(child["@id"].as_text());
  EXPECT_EQ(child_run.parent_wf, parent_run.id);
  EXPECT_EQ(child_run.status, models::Status::failed);
  EXPECT_EQ(step_named(child_run.id, "broken").status, models::Status::failed);
  EXPECT_EQ(parent_run.status, models::Status::failed);
  EXPECT_THAT(step_statuses(parent_run.id),
              ElementsAre("start finished", "call failed", "after incipient"));
  EXPECT_EQ(parent_run.result["failed_workflow_id"], Value(child_run.id));

  const std::vector<Value> answers = peers.take();
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_EQ(answers[0]["status"], Value("failed"));
  EXPECT_EQ(answers[0]["destination"], Value("tenant-b"));
  EXPECT_EQ(answers[0]["peer_wf_id"], Value(41));
  EXPECT_EQ(answers[0]["result"], parent_run.result);
}

TEST_F(Failure, InAChildEndsTheCallsBesideItTogetherWithTheRunsTheyCalled) {
  const Value fails = playbook("/fails").step("broken", "fail").build();
  const Value parks = playbook("/parks")
                          .step("first", "note")
                          .step("wait", "park")
                          .chain({"first", "wait"})
                          .build();
  const Value middle = playbook("/middle").step("inner", "spawn", {{"child", parks}}).build();
  const Playbook parent = playbook()
                              .step("start", "note")
                              .step("A", "spawn", {{"child", fails}})
                              .step("B", "spawn", {{"child", middle}})
                              .chain({"start", "A"})
                              .chain({"start", "B"});
  failed(rep_task(parent.build()));

  const models::Workflow parent_run = run_of(parent.iri());
  EXPECT_EQ(parent_run.status, models::Status::failed);
  EXPECT_THAT(step_statuses(parent_run.id),
              ElementsAre("start finished", "A failed", "B terminated"));
  EXPECT_EQ(step_named(parent_run.id, "B").result, Value(errors::qk_wf_40));
  // Whichever branch ran first, the call beside the failure and all that it called are over.
  for (const std::string_view iri : {"/middle", "/parks"}) {
    for (const models::Workflow& run : runs_of(playbook(iri).iri())) {
      EXPECT_EQ(run.status, models::Status::terminated) << iri;
      for (const std::string& step : step_statuses(run.id)) {
        EXPECT_THAT(step, ::testing::Not(AnyOf(HasSubstr("active"), HasSubstr("awaiting")))) << iri;
      }
    }
  }
}

TEST_F(Failure, AfterAWaitGoesNoFurtherThanACallThatToleratesErrorsAndItsRunGoesOn) {
  const Value child = playbook("/child")
                          .step("first", "park")
                          .step("broken", "fail")
                          .chain({"first", "broken"})
                          .build();
  const Playbook parent = playbook()
                              .step("start", "note")
                              .step("call", "spawn", {{"child", child}, {"ignore_errors", true}})
                              .step("after", "note")
                              .chain({"start", "call", "after"});
  ASSERT_EQ(wait_for_end(rep_task(parent.build())).state, voskel::TaskState::success);
  const models::Workflow waiting = run_of(parent.iri());
  ASSERT_EQ(waiting.status, models::Status::awaiting);
  const models::Workflow child_run = run_of(child["@id"].as_text());
  const models::Step first = step_named(child_run.id, "first");
  ASSERT_EQ(first.status, models::Status::awaiting);

  submit(eval_task_submission(child_run.id, first.id, *child_run.task_id));
  ASSERT_TRUE(eventually([&] {
    return stored(waiting.id).status == models::Status::finished_with_error;
  })) << models::to_text(stored(waiting.id).status);
  EXPECT_EQ(stored(child_run.id).status, models::Status::failed);
  EXPECT_EQ(step_named(child_run.id, "broken").status, models::Status::failed);
  EXPECT_THAT(step_statuses(waiting.id),
              ElementsAre("start finished", "call finished_with_error", "after finished"));
  EXPECT_EQ(step_named(waiting.id, "call").result,
            Value(Map{{"Error message", "the disk is full"},
                      {"failed_workflow_id", child_run.id},
                      {"failed_step_id", step_named(child_run.id, "broken").id}}));
  EXPECT_THAT(journal.entries(), ElementsAre("start", "after"));
}

TEST_F(Failure, NamingAStepThatIsGoneStillEndsTheRunAndAnswersThePeer) {
  const Playbook definition =
      playbook().step("start", "fail_elsewhere").set("peer_details", peer());
  failed(rep_task(definition.build()));
  const models::Workflow run = run_of(definition.iri());
  EXPECT_EQ(run.status, models::Status::failed);
  EXPECT_EQ(run.result, Value(Map{{"Error message", "lost"}}));
  EXPECT_THAT(step_statuses(run.id), ElementsAre(AnyOf("start failed", "start terminated")));
  EXPECT_EQ(peers.take().size(), 1U);
}

TEST_F(Failure, OfAWorkerThatDiedFiveTimesFailsTheRun) {
  const Playbook definition = playbook().step("start", "park").set("peer_details", peer());
  ASSERT_EQ(wait_for_end(rep_task(definition.build())).state, voskel::TaskState::success);
  const models::Workflow waiting = run_of(definition.iri());
  ASSERT_EQ(waiting.status, models::Status::awaiting);
  pending_input(waiting.id);

  const voskel::TaskMessage task{.name = std::string(EVAL_TASK),
                                 .task_id = *waiting.task_id,
                                 .id = base::random_uuid(),
                                 .args = {waiting.id}};
  for (std::int64_t start = 0; start < voskel::kMaxStarts; ++start) {
    world.cache.increment(voskel::starts_key(task.id), 0, voskel::kResultLifetime);
  }
  deliver(task);
  hooks_done(task.id);
  EXPECT_EQ(world.tasks.status(task.task_id).state, voskel::TaskState::failure);

  const models::Workflow run = stored(waiting.id);
  EXPECT_EQ(run.status, models::Status::failed);
  EXPECT_THAT(run.result["Error message"].text(), HasSubstr("WorkerLostError"));
  EXPECT_EQ(step_named(run.id, "start").status, models::Status::failed);
  EXPECT_EQ(inputs_of(run.id), 0);
  EXPECT_EQ(peers.take().size(), 1U);
}

}  // namespace
}  // namespace workflow::tasks::testing
