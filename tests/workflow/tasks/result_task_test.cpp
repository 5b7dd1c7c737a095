#include "workflow/tasks/result_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fixture.h"
#include "support/threads.h"
#include "workflow/environment/expand.h"
#include "workflow/reader/reader.h"
#include "workflow/tasks/tasks.h"

BRIMOR_CONCURRENT_TESTS("Deliveries.");

namespace workflow::tasks::testing {
namespace {

using ::testing::ElementsAre;

class Deliveries : public TaskTest {
 protected:
  Deliveries() { start_worker(); }

  // A run of a, b and c as a worker that died left it: a finished, b in flight, the run active.
  models::Run interrupted(const Playbook& definition, const std::string& task_id) {
    const environment::Expansion expansion{.services = world.services, .jinja = *jinja};
    models::Run run = reader::read({.services = world.services, .expansion = &expansion}, observer,
                                   definition.build());
    run.workflow().status = models::Status::active;
    run.workflow().task_id = task_id;
    run.workflow().save();
    run.find_step_named("a")->status = models::Status::finished;
    run.find_step_named("a")->save();
    run.find_step_named("b")->status = models::Status::active;
    run.find_step_named("b")->save();
    models::store(observer, run);
    return run;
  }
};

TEST_F(Deliveries, OfOneStartTwiceMakeOneRun) {
  const Playbook definition = playbook().step("start", "note");
  const voskel::TaskMessage task{.name = std::string(REP_TASK),
                                 .task_id = base::random_uuid(),
                                 .id = base::random_uuid(),
                                 .args = {definition.build()}};
  deliver(task);
  deliver(task);
  ASSERT_TRUE(eventually([&] { return ended.entries().size() == 2; }));
  EXPECT_EQ(runs_of(definition.iri()).size(), 1U);
  EXPECT_THAT(journal.entries(), ElementsAre("start"));
}

TEST_F(Deliveries, ThatComeAgainContinueWhereTheWorkerDied) {
  const Playbook definition =
      playbook().step("a", "note").step("b", "note").step("c", "note").chain({"a", "b", "c"});
  const std::string task_id = base::random_uuid();
  const std::string message_id = base::random_uuid();
  // What the dead worker left: a finished, b in flight with the child run that it called.
  models::Run run = interrupted(definition, task_id);
  const models::Workflow stranded =
      models::insert(observer, models::Workflow{.name = "child",
                                                .status = models::Status::active,
                                                .task_id = task_id,
                                                .parent_wf = run.id(),
                                                .parent = run.find_step_named("b")->id});
  observer.execute("INSERT INTO workflow_task_message (message_id, run_id) VALUES ($1, $2)",
                   {message_id, run.id()});

  deliver({.name = std::string(REP_TASK),
           .task_id = task_id,
           .id = message_id,
           .args = {definition.build()}});
  wait_for_delivery(message_id);
  EXPECT_EQ(runs_of(definition.iri()).size(), 1U);
  EXPECT_EQ(stored(run.id()).status, models::Status::finished);
  EXPECT_THAT(journal.entries(), ElementsAre("b", "c"));
  EXPECT_EQ(stored(stranded.id).status, models::Status::terminated);
}

TEST_F(Deliveries, ThatComeAgainLetACallTakeTheEndOfTheRunItCalled) {
  const Playbook definition =
      playbook().step("a", "note").step("b", "note").step("c", "note").chain({"a", "b", "c"});
  const std::string task_id = base::random_uuid();
  const std::string message_id = base::random_uuid();
  // The worker died after the run that b called had committed its end, before b's own end.
  models::Run run = interrupted(definition, task_id);
  const Value ended = Map{{"from", "the child"}};
  const models::Workflow child =
      models::insert(observer, models::Workflow{.name = "child",
                                                .status = models::Status::finished,
                                                .result = ended,
                                                .task_id = task_id,
                                                .parent_wf = run.id(),
                                                .parent = run.find_step_named("b")->id});
  observer.execute("INSERT INTO workflow_task_message (message_id, run_id) VALUES ($1, $2)",
                   {message_id, run.id()});

  deliver({.name = std::string(REP_TASK),
           .task_id = task_id,
           .id = message_id,
           .args = {definition.build()}});
  wait_for_delivery(message_id);
  EXPECT_EQ(stored(run.id()).status, models::Status::finished);
  // b is not called again, and calls no second run.
  EXPECT_THAT(journal.entries(), ElementsAre("c"));
  EXPECT_EQ(step_named(run.id(), "b").status, models::Status::finished);
  EXPECT_EQ(step_named(run.id(), "b").result, ended);
  EXPECT_EQ(stored(child.id).status, models::Status::finished);
  EXPECT_EQ(observer
                .execute("SELECT count(*) FROM workflow_workflow WHERE parent_id = $1",
                         {run.find_step_named("b")->id})
                .scalar()
                .integer(),
            1);
}

}  // namespace
}  // namespace workflow::tasks::testing
