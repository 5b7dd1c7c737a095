#include "workflow/eval/eval.h"

#include "base/log.h"
#include "base/time.h"
#include "workflow/eval/execution_path.h"
#include "workflow/eval/path_walk.h"
#include "workflow/eval/run_exit.h"
#include "workflow/eval/step_detail.h"
#include "workflow/eval/step_execution.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/status.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");

using models::Status;

// The step whose wait has ended, when `step_id` names a step of this run that may go on.
// Finishes it when it waits; a step that waited for its next do-until try becomes active again,
// and so does one still active (as a continuation of an older release left it): the walk runs it
// again. Null for any other step.
models::Step* resume_step(models::Run& run, models::StepId step_id) {
  models::Step* step = run.find_step(step_id);
  if (step == nullptr) return nullptr;
  if (step->status == Status::awaiting && step->data.is_map() &&
      step->data.contains(models::RETRY_DUE_KEY)) {
    step->data.as_map().erase(models::RETRY_DUE_KEY);
    step->status = Status::active;
    step->save({models::StepField::status, models::StepField::data});
    return step;
  }
  if (step->status == Status::awaiting) {
    step->status = Status::finished;
    step->completed = base::now();
    step->save({models::StepField::status, models::StepField::completed});
    return step;
  }
  return step->status == Status::active ? step : nullptr;
}

builtins::StepOutcome walk(const Engine& engine, models::Run& run) {
  Walk walk{.engine = engine, .run = run};
  models::Workflow& workflow = run.workflow();
  builtins::StepOutcome outcome;
  try {
    const ExecutionPath path = make_path(run, engine.services.settings.parallel_path);
    outcome = walk_path(walk, path);
  } catch (const models::RunStopped&) {
    throw;
  } catch (...) {
    // What the walk did up to the failure is stored, the environment with it; the failure
    // itself is the caller's to record.
    workflow.save({models::RunField::env});
    try {
      (void)engine.family.commit();
      write_layouts(walk);
    } catch (...) {
      kLog.warning("run {}: what the failed walk did could not be stored", run.id());
    }
    throw;
  }
  workflow.save({models::RunField::env});
  if (run.finished()) update_workflow_on_exit(engine, run, outcome.result);
  engine.family.commit_or_stop();
  write_layouts(walk);
  return outcome;
}

}  // namespace

builtins::StepReturn eval_workflow(const Engine& engine, models::Run& run,
                                   std::optional<models::StepId> step_id) {
  kLog.info("Evaluates workflow {}", run.id());
  models::Workflow& workflow = run.workflow();
  if (step_id && step_id->value == 0) step_id.reset();

  if (workflow.status == Status::incipient) {
    workflow.set_status(Status::active);
  } else if (workflow.status == Status::awaiting && step_id) {
    if (resume_step(run, *step_id) != nullptr) {
      workflow.set_status(Status::active);
    } else if (!models::find_step(engine.family.db(), *step_id)) {
      return base::Value(base::Map{{"Status", "Paused forever"}});
    } else {
      kLog.info("run {} waits on no step {}: it stays awaiting", run.id(), *step_id);
      return base::Value();
    }
  } else if (workflow.status == Status::active && step_id) {
    resume_step(run, *step_id);
  }

  switch (workflow.status) {
    case Status::active: {
      builtins::StepOutcome outcome = walk(engine, run);
      complete_child_run(engine, run);
      return outcome;
    }
    case Status::finished:
    case Status::failed:
      if (!workflow.graph.is_map() || !workflow.graph.as_map().empty()) {
        workflow.graph = base::Map{};
        workflow.save({models::RunField::graph});
        engine.family.commit_or_stop();
      }
      return workflow.result;
    default: return base::Value();
  }
}

}  // namespace workflow::eval
