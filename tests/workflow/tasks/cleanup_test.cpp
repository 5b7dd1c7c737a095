#include "workflow/tasks/cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fixture.h"
#include "support/threads.h"
#include "workflow/models/constants.h"
#include "workflow/tasks/tasks.h"

BRIMOR_CONCURRENT_TESTS("Cleanup.");

namespace workflow::tasks::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

Value truncated() { return Map{{"message", "--truncated--"}}; }

class Cleanup : public TaskTest {
 protected:
  models::Workflow new_run(std::string task_id, models::Status status,
                           std::optional<models::RunId> parent = std::nullopt,
                           std::string tags = "") {
    return models::insert(observer, models::Workflow{.name = "run",
                                                     .status = status,
                                                     .task_id = std::move(task_id),
                                                     .tags = std::move(tags),
                                                     .parent_wf = parent});
  }
  std::int64_t rules_of(models::RunId run) {
    return observer.execute("SELECT count(*) FROM rules_engine_rule WHERE workflow_id = $1", {run})
        .scalar()
        .integer();
  }
  void add_rule(models::RunId run) {
    observer.execute(
        "INSERT INTO rules_engine_rule (name, entity_type, event_type, event_source, workflow_id)"
        " VALUES ($1, 'alerts', 'update', 'brimor', $2)",
        {base::random_uuid(), run});
  }
  // Continues the run behind its waiting step, as the end of a wait does.
  voskel::TaskStatus resume(const models::Workflow& run, std::string_view step) {
    return wait_for_end(
        submit(eval_task_submission(run.id, step_named(run.id, step).id, *run.task_id)));
  }
};

TEST_F(Cleanup, TakesEndedRunsOnceTheirInlineParentsHaveEnded) {
  using models::Status;
  const std::string task = base::random_uuid();
  const models::Workflow top = new_run(task, Status::finished);
  const models::Workflow top_child = new_run(task, Status::finished, top.id);
  const models::Workflow waiting = new_run(task, Status::awaiting);
  const models::Workflow early_child = new_run(task, Status::finished, waiting.id);
  const models::Workflow async_child =
      new_run(task, Status::failed, waiting.id, std::string(models::ASYNC_WF_TAG));
  const models::Workflow other_task = new_run("another", Status::finished);
  const models::Workflow under_other = new_run(task, Status::terminated, other_task.id);
  const models::Workflow running = new_run(task, Status::active);

  std::vector<std::int64_t> taken;
  for (const EndedRun& run : runs_to_clean(observer, task)) taken.push_back(run.id.value);
  EXPECT_THAT(taken, UnorderedElementsAre(top.id.value, top_child.id.value, async_child.id.value,
                                          under_other.id.value));
  (void)early_child;
  (void)running;
}

TEST_F(Cleanup, LeavesAnInlineChildsResultUntilItsParentEnds) {
  start_worker();
  const Value child = playbook("/child").step("inside", "note").build();
  const Playbook parent = playbook()
                              .step("call", "spawn", {{"child", child}})
                              .step("hold", "park")
                              .step("end", "note")
                              .chain({"call", "hold", "end"});
  const voskel::TaskStatus parked = wait_for_end(rep_task(parent.build()));
  ASSERT_EQ(parked.state, voskel::TaskState::success) << parked.result;
  EXPECT_EQ(parked.result.items().at(1), Value(true));
  const models::Workflow waiting = run_of(parent.iri());
  const models::Workflow early = run_of(child["@id"].as_text());
  ASSERT_EQ(waiting.status, models::Status::awaiting);
  ASSERT_EQ(early.status, models::Status::finished);
  EXPECT_NE(early.result, truncated());

  ASSERT_EQ(resume(waiting, "hold").state, voskel::TaskState::success);
  EXPECT_EQ(stored(waiting.id).status, models::Status::finished);
  EXPECT_EQ(stored(early.id).result, truncated());
  EXPECT_THAT(journal.entries(), ElementsAre("inside", "end"));
}

TEST_F(Cleanup, ClearsTheLogsOfEndedRunsUnlessTheyDebugAndDeletesTheirRules) {
  start_worker();
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    world.cache.set(models::WORKFLOW_LOG_CONFIG, Map{{"debug", debug}});
    const Playbook definition =
        playbook(debug ? "/debug" : "/plain")
            .step("hold", "park")
            .step("each", "note", Map{{"for_each", Map{{"item", List{1, 2}}}}})
            .step("end", "note")
            .chain({"hold", "each", "end"})
            .set("env", Map{{"kept", 1}, {"ref_pb_loop_level", 2}});
    ASSERT_EQ(wait_for_end(rep_task(definition.build())).state, voskel::TaskState::success);
    const models::Workflow waiting = run_of(definition.iri());
    add_rule(waiting.id);
    const voskel::TaskStatus resumed = resume(waiting, "hold");
    ASSERT_EQ(resumed.state, voskel::TaskState::success) << resumed.result;

    const models::Workflow run = stored(waiting.id);
    EXPECT_EQ(run.status, models::Status::finished);
    EXPECT_EQ(rules_of(run.id), 0);
    const models::Step end = step_named(run.id, "end");
    EXPECT_EQ(end.status, models::Status::finished);
    // The loop's iterations, which have no run of their own, are cleared with its steps.
    const std::int64_t kept_iterations =
        observer
            .execute(
                "SELECT count(*) FROM workflow_step WHERE parent_id = $1 AND result::text <> '{}'",
                {step_named(run.id, "each").id})
            .scalar()
            .integer();
    EXPECT_EQ(kept_iterations, debug ? 2 : 0);
    if (debug) {
      EXPECT_EQ(run.env["kept"], Value(1));
      EXPECT_FALSE(run.env.contains("ref_pb_loop_level"));
      EXPECT_EQ(end.result, Value(Map{{"noted", "end"}}));
      EXPECT_EQ(end.task_id, run.task_id);
    } else {
      EXPECT_EQ(run.env, Value(Map{}));
      EXPECT_EQ(end.result, Value(Map{}));
      EXPECT_FALSE(end.task_id);
    }
  }
}

}  // namespace
}  // namespace workflow::tasks::testing
