#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"
#include "workflow/models/workflow_input.h"
#include "workflow/tasks/input_answer.h"

namespace workflow::tasks::testing {
namespace {

using models::Status;

class InputTimeouts : public TaskTest {
 protected:
  InputTimeouts() { db.execute_script("TRUNCATE workflow_workflow, workflow_step CASCADE"); }

  struct Asked {
    models::Workflow run;
    models::Step ask;
    models::Step late;
    models::Step answered;
    models::WorkflowInput input;
  };

  // A run that waits on an input, with a branch for the time-out and one for an answer.
  Asked asked(std::optional<base::Time> timeout, Value details,
              Status run_status = Status::awaiting, Status step_status = Status::awaiting) {
    Asked made;
    made.run = models::insert(
        db, models::Workflow{.name = "ask", .status = run_status, .task_id = "task-1"});
    made.ask = models::insert(
        db,
        models::Step{
            .workflow = made.run.id, .name = "ask", .func = "manual_input", .status = step_status});
    made.late = models::insert(
        db, models::Step{.workflow = made.run.id, .name = "late", .template_iri = "/steps/late"});
    made.answered = models::insert(
        db, models::Step{.workflow = made.run.id, .name = "answered", .template_iri = "/steps/ok"});
    models::link(db, made.ask, made.late);
    models::link(db, made.ask, made.answered);
    made.input = models::insert(db, models::WorkflowInput{.workflow = made.run.id,
                                                          .step_id = made.ask.id,
                                                          .timeout = timeout,
                                                          .timeout_details = std::move(details)});
    return made;
  }

  bool pending(const Asked& on) { return models::find_input(db, on.input.id).has_value(); }
  Status status_of(const models::Step& step) { return models::load_step(db, step.id).status; }

  io::Connection db{world.settings.database_url};
};

TEST_F(InputTimeouts, AnswerWhatHasExpiredAlongItsBranchAndLeaveTheRestForNextTime) {
  const base::Time past = base::now() - std::chrono::minutes(1);
  const Value branch = Map{{"minutes", 1}, {"step_iri", "/steps/late"}};
  const Asked answered_gone = asked(past, branch, Status::awaiting, Status::finished);
  const Asked expired = asked(past, branch);
  const Asked without_branch = asked(past, Map{{"minutes", 1}});
  const Asked run_active = asked(past, branch, Status::active);
  const Asked no_details = asked(past, Map{});
  const Asked not_yet = asked(base::now() + std::chrono::hours(1), branch);
  const Asked never = asked(std::nullopt, branch);

  manual_input_timeout_task(world.services);

  EXPECT_EQ(status_of(expired.ask), Status::finished);
  EXPECT_EQ(models::load_step(db, expired.ask.id).result["input"], Value(Map{}));
  EXPECT_EQ(status_of(expired.late), Status::incipient);
  EXPECT_EQ(status_of(expired.answered), Status::skipped);
  EXPECT_EQ(models::load_run(db, expired.run.id).status, Status::active);
  EXPECT_FALSE(pending(expired));

  EXPECT_EQ(status_of(without_branch.ask), Status::finished);
  EXPECT_EQ(status_of(without_branch.late), Status::skipped);
  EXPECT_FALSE(pending(without_branch));

  // The one whose step no longer waits failed and stays, and did not keep the later ones back.
  EXPECT_TRUE(pending(answered_gone));
  for (const Asked* left : {&run_active, &no_details, &not_yet, &never}) {
    EXPECT_TRUE(pending(*left)) << left->input.id.value;
    EXPECT_EQ(status_of(left->ask), Status::awaiting) << left->input.id.value;
  }
}

}  // namespace
}  // namespace workflow::tasks::testing
