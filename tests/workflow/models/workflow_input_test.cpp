#include "workflow/models/workflow_input.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace workflow::models {
namespace {

using base::Map;
using base::Value;
using ::testing::ElementsAre;

using Inputs = Stored;

TEST_F(Inputs, NewInputsArePublicAndWithoutDeadline) {
  const Workflow run = new_run(Status::awaiting);
  const WorkflowInput input = *find_input(db, insert(db, WorkflowInput{.workflow = run.id}).id);
  EXPECT_EQ(input.workflow, run.id);
  EXPECT_TRUE(input.owners.empty());
  EXPECT_EQ(input.assignment_type, "none");
  EXPECT_EQ(input.record, "");
  EXPECT_EQ(input.input, Value(Map{}));
  EXPECT_EQ(input.timeout, std::nullopt);
  EXPECT_EQ(input.timeout_details, Value());
  EXPECT_FALSE(input.is_approval);
  EXPECT_FALSE(input.unauthenticated_input);
}

TEST_F(Inputs, ExpireAfterTheirDeadline) {
  const Workflow run = new_run(Status::awaiting);
  const base::Time now = base::now();
  const WorkflowInput due = insert(
      db, WorkflowInput{.workflow = run.id,
                        .timeout = now - std::chrono::minutes(1),
                        .timeout_details = Map{{"hours", 2}, {"step_iri", "/api/3/steps/x"}}});
  insert(db, WorkflowInput{.workflow = run.id, .timeout = now + std::chrono::minutes(1)});
  insert(db, WorkflowInput{.workflow = run.id});

  std::vector<InputId> expired;
  for (const WorkflowInput& input : expired_inputs(db, now)) expired.push_back(input.id);
  EXPECT_THAT(expired, ElementsAre(due.id));
  EXPECT_EQ(find_input(db, due.id)->timeout_details["step_iri"], "/api/3/steps/x");
  EXPECT_TRUE(remove_input(db, due.id));
  EXPECT_FALSE(remove_input(db, due.id));
}

}  // namespace
}  // namespace workflow::models
