#include "workflow/models/step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace workflow::models {
namespace {

using base::Map;
using base::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<StepId> ids_of(const std::vector<Step>& steps) {
  std::vector<StepId> ids;
  for (const Step& step : steps) ids.push_back(step.id);
  return ids;
}

using Steps = Stored;

TEST_F(Steps, NewStepsTakeTheDefaults) {
  const Workflow run = new_run();
  const StepId bare =
      db.execute("INSERT INTO workflow_step (workflow_id) VALUES ($1) RETURNING id", {run.id})
          .scalar()
          .id<StepId>();
  for (StepId id : {bare, insert(db, Step{.workflow = run.id}).id}) {
    const Step step = stored(id);
    EXPECT_EQ(step.status, Status::incipient);
    for (const Value* map : {&step.args, &step.input, &step.result, &step.data}) {
      EXPECT_EQ(*map, Value(Map{}));
    }
    EXPECT_FALSE(step.initial);
    EXPECT_EQ(step.parent, std::nullopt);
    EXPECT_EQ(step.started, std::nullopt);
    EXPECT_EQ(step.completed, std::nullopt);
    EXPECT_THAT(step.next_steps, IsEmpty());
  }
}

TEST_F(Steps, OfARunComeByAscendingIdWithoutIterations) {
  const Workflow run = new_run();
  const Step first = new_step(run, "first");
  const Step loop = new_step(run, "loop");
  const Step iteration = insert(db, Step{.name = "item 0", .parent = loop.id});
  const Step second_iteration = insert(db, Step{.name = "item 1", .parent = loop.id});
  const Step last = new_step(run, "last");
  new_step(new_run(), "elsewhere");

  EXPECT_THAT(ids_of(steps_of_run(db, run.id)), ElementsAre(first.id, loop.id, last.id));
  EXPECT_THAT(ids_of(iterations_of(db, loop.id)), ElementsAre(iteration.id, second_iteration.id));
  EXPECT_EQ(stored(iteration.id).workflow, std::nullopt);
}

TEST_F(Steps, AreLinkedBothWays) {
  const Workflow run = new_run();
  Step start = new_step(run, "start");
  Step left = new_step(run, "left");
  Step right = new_step(run, "right");
  link(db, start, right);
  link(db, start, left);
  link(db, start, left);
  link(db, left, right);

  EXPECT_THAT(start.next_steps, ElementsAre(left.id, right.id));
  EXPECT_THAT(right.dependencies, ElementsAre(start.id, left.id));
  EXPECT_THAT(stored(start.id).next_steps, ElementsAre(left.id, right.id));
  EXPECT_THAT(stored(right.id).dependencies, ElementsAre(start.id, left.id));
  EXPECT_THAT(stored(left.id).dependencies, ElementsAre(start.id));
}

}  // namespace
}  // namespace workflow::models
