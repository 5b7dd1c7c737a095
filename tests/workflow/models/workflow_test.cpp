#include "workflow/models/workflow.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/constants.h"
#include "workflow/models/metadata.h"
#include "workflow/models/workflow_input.h"

namespace workflow::models {
namespace {

using base::Map;
using base::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<RunId> ids_of(const std::vector<Workflow>& runs) {
  std::vector<RunId> ids;
  for (const Workflow& run : runs) ids.push_back(run.id);
  return ids;
}

class Runs : public Stored {
 protected:
  std::int64_t count(const std::string& sql, io::Param key) {
    return observer.execute(sql, {std::move(key)}).scalar().integer();
  }
};

TEST_F(Runs, NewRunsTakeTheDefaults) {
  const RunId bare =
      db.execute("INSERT INTO workflow_workflow DEFAULT VALUES RETURNING id").scalar().id<RunId>();
  const RunId made = insert(db, Workflow{}).id;
  for (RunId id : {bare, made}) {
    const Workflow run = stored(id);
    EXPECT_EQ(run.status, Status::incipient);
    EXPECT_EQ(run.name, "");
    for (const Value* map : {&run.env, &run.args, &run.result, &run.peer_details, &run.graph}) {
      EXPECT_EQ(*map, Value(Map{}));
      EXPECT_TRUE(map->is_map());
    }
    EXPECT_EQ(run.tags, "");
    EXPECT_THAT(run.owners, IsEmpty());
    EXPECT_THAT(run.records, IsEmpty());
    EXPECT_FALSE(run.debug);
    EXPECT_EQ(run.priority, std::nullopt);
    EXPECT_EQ(run.task_id, std::nullopt);
    EXPECT_EQ(run.user, std::nullopt);
    EXPECT_EQ(run.parent_wf, std::nullopt);
    EXPECT_EQ(run.metadata, std::nullopt);
    EXPECT_GE(run.modified, run.created);
  }
}

TEST_F(Runs, KeepValuesAsTheyWereWritten) {
  Workflow run = new_run();
  run.env = Map{{"b", 1}, {"a", 1.0}, {"c", true}, {"d", Value()}, {"e", base::List{1, "x"}}};
  run.owners = {"public"};
  run.records = {"/api/3/alerts/1", "/api/3/alerts/2"};
  run.user = "/api/3/people/7";
  run.priority = 9;
  run.save();
  store(db, run);

  const Workflow read = stored(run.id);
  std::vector<std::string> keys;
  for (const auto& entry : read.env.as_map()) keys.push_back(entry.key);
  EXPECT_THAT(keys, ElementsAre("b", "a", "c", "d", "e"));
  EXPECT_TRUE(read.env["b"].is_integer());
  EXPECT_TRUE(read.env["a"].is_float());
  EXPECT_TRUE(read.env["c"].is_bool());
  EXPECT_TRUE(read.env.contains("d"));
  EXPECT_EQ(read.env, run.env);
  EXPECT_THAT(read.records, ElementsAre("/api/3/alerts/1", "/api/3/alerts/2"));
  EXPECT_EQ(read.user, "/api/3/people/7");
  EXPECT_EQ(read.priority, 9);
}

TEST_F(Runs, OfATaskComeNewestFirst) {
  const Workflow first = insert(db, Workflow{.task_id = "task-1"});
  const Workflow second = insert(db, Workflow{.task_id = "task-1"});
  insert(db, Workflow{.task_id = "task-2"});
  EXPECT_THAT(ids_of(runs_of_task(db, "task-1")), ElementsAre(second.id, first.id));
}

TEST_F(Runs, TakeTheirStepsInputsAndChildrenWhenRemoved) {
  const WFMetadata layout = insert(db, WFMetadata{.template_iri = unique("/api/3/workflows/"),
                                                  .wf_modified = base::from_epoch_seconds(1)});
  const Workflow run = insert(db, Workflow{.metadata = layout.id});
  Step loop = new_step(run, "loop");
  Step after = new_step(run, "after");
  link(db, loop, after);
  const Step iteration = insert(db, Step{.name = "iteration", .parent = loop.id});
  const WorkflowInput input = insert(db, WorkflowInput{.workflow = run.id});
  const Workflow child = insert(db, Workflow{.parent_wf = run.id, .parent = loop.id});
  const Step inside = new_step(child, "inside");
  const Workflow other = new_run();
  const Step kept = new_step(other, "kept");

  EXPECT_TRUE(remove_run(db, run.id));
  EXPECT_EQ(find_run(db, run.id), std::nullopt);
  EXPECT_EQ(find_run(db, child.id), std::nullopt);
  for (StepId id : {loop.id, after.id, iteration.id, inside.id}) {
    EXPECT_EQ(find_step(db, id), std::nullopt);
  }
  EXPECT_EQ(count("SELECT count(*) FROM workflow_step_next_steps WHERE from_step_id = $1", loop.id),
            0);
  EXPECT_EQ(find_input(db, input.id), std::nullopt);
  EXPECT_NE(find_run(db, other.id), std::nullopt);
  EXPECT_NE(find_step(db, kept.id), std::nullopt);
  EXPECT_NE(find_wf_metadata(db, layout.id), std::nullopt);
  EXPECT_FALSE(remove_run(db, run.id));
}

TEST_F(Runs, OutliveTheirLayout) {
  const WFMetadata layout = insert(db, WFMetadata{.template_iri = unique("/api/3/workflows/"),
                                                  .wf_modified = base::from_epoch_seconds(1)});
  const Workflow run = insert(db, Workflow{.metadata = layout.id});
  db.execute("DELETE FROM workflow_wfmetadata WHERE id = $1", {layout.id});
  EXPECT_EQ(stored(run.id).metadata, std::nullopt);
}

TEST_F(Runs, ArePausedWhenTheyAwaitWhileNoStepDoes) {
  const Workflow paused = new_run(Status::awaiting);
  new_step(paused, "done", Status::finished);
  const Workflow waiting_on_a_step = new_run(Status::awaiting);
  new_step(waiting_on_a_step, "input", Status::awaiting);
  const Workflow active = new_run(Status::active);
  const Workflow paused_later = new_run(Status::awaiting);

  std::vector<RunId> found;
  for (RunId id : ids_of(paused_runs(db))) {
    const RunId ours[] = {paused.id, waiting_on_a_step.id, active.id, paused_later.id};
    if (std::find(std::begin(ours), std::end(ours), id) != std::end(ours)) found.push_back(id);
  }
  EXPECT_THAT(found, ElementsAre(paused_later.id, paused.id));
}

TEST_F(Runs, AreTerminatedOnlyWhileTheyRun) {
  Workflow running = new_run(Status::active);
  const Step active = new_step(running, "active", Status::active);
  const Step waiting = new_step(running, "waiting", Status::awaiting);
  const Step untouched = new_step(running, "untouched", Status::incipient);
  const Step done = new_step(running, "done", Status::finished);
  const Step iteration = insert(db, Step{.status = Status::awaiting, .parent = waiting.id});
  const Workflow awaiting = new_run(Status::awaiting);
  Workflow ended = new_run(Status::finished);
  ended.result = Map{{"answer", 42}};
  ended.save();
  store(db, ended);
  const Step ended_step = new_step(ended, "still active", Status::active);

  const RunId selection[] = {running.id, awaiting.id, ended.id};
  EXPECT_THAT(terminate(db, selection, "/api/3/people/1"), ElementsAre(running.id, awaiting.id));

  for (RunId id : {running.id, awaiting.id}) {
    EXPECT_EQ(stored(id).status, Status::terminated);
    EXPECT_TRUE(errors::is_terminated_result(stored(id).result));
  }
  for (StepId id : {active.id, waiting.id, iteration.id}) {
    EXPECT_EQ(stored(id).status, Status::terminated);
    EXPECT_TRUE(errors::is_terminated_result(stored(id).result));
  }
  EXPECT_EQ(stored(untouched.id).status, Status::incipient);
  EXPECT_EQ(stored(done.id).status, Status::finished);
  EXPECT_EQ(stored(ended.id).status, Status::finished);
  EXPECT_EQ(stored(ended.id).result, Value(Map{{"answer", 42}}));
  EXPECT_EQ(stored(ended_step.id).status, Status::active);
  EXPECT_THAT(terminate(db, selection, "/api/3/people/1"), IsEmpty());
}

TEST_F(Runs, BelongToTheFamilyOfTheirNearestTopLevelOrAsynchronousParent) {
  const Workflow root = new_run();
  const Step call = new_step(root, "call");
  const Workflow child = insert(db, Workflow{.parent_wf = root.id, .parent = call.id});
  const Workflow grandchild = insert(db, Workflow{.parent_wf = child.id});
  const Workflow queued = insert(
      db,
      Workflow{.tags = "a,b" + std::string(ASYNC_WF_TAG), .parent_wf = root.id, .parent = call.id});
  const Workflow inside_queued = insert(db, Workflow{.parent_wf = queued.id});

  const std::pair<RunId, RunId> cases[] = {
      {root.id, root.id},     {child.id, root.id},           {grandchild.id, root.id},
      {queued.id, queued.id}, {inside_queued.id, queued.id},
  };
  for (const auto& [run, family] : cases) EXPECT_EQ(family_root(db, run), family) << run.value;
  EXPECT_EQ(top_level_run(db, inside_queued.id), root.id);
  EXPECT_THROW(family_root(db, RunId{grandchild.id.value + 1000}), base::Error);
}

TEST_F(Runs, ReachTheirTopLevelRunThroughTheCallingSteps) {
  const Workflow top = new_run();
  const Step call = new_step(top, "call");
  const Workflow child = insert(db, Workflow{.parent_wf = top.id, .parent = call.id});
  const Step inner = new_step(child, "inner");
  const Workflow grandchild = insert(db, Workflow{.parent_wf = child.id, .parent = inner.id});

  for (const RunId run : {top.id, child.id, grandchild.id}) {
    EXPECT_EQ(top_level_run(db, run), top.id) << run.value;
  }
}

}  // namespace
}  // namespace workflow::models
