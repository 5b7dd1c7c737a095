// What a step's failure does within the evaluation that meets it: the failure envelope that it is
// thrown as, its way up through the calling steps and runs (or to a calling step that tolerates
// it), and the end of what the runs that it ends still ran or waited for. Once the failure has
// left the evaluation, the task records it on the runs of the task: tasks/failure_recording.cpp.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "voskel/message.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/flow.h"
#include "workflow/models/constants.h"
#include "workflow/models/params.h"
#include "workflow/models/workflow.h"
#include "workflow/utility/exception.h"
#include "workflow/utility/run_queue.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");

bool is_running(models::Status status) {
  return models::is_in(status, models::WORKFLOW_RUNNING_STATUS);
}

bool is_open(const models::Step& step) {
  return step.status == models::Status::active || step.status == models::Status::awaiting;
}

void close_step(models::Step& step) {
  step.status = models::Status::terminated;
  step.result = errors::qk_wf_40;
  step.completed = base::now();
  step.save({models::StepField::status, models::StepField::result, models::StepField::completed});
}

// The inline runs that `run` called and that still run, or that failed or were terminated: a
// failed child may still hold steps that wait beside the failure.
std::vector<models::RunId> children_to_close(models::Family& family, models::RunId run) {
  using models::Status;
  const io::Param statuses = models::status_texts(std::array{
      Status::incipient, Status::active, Status::awaiting, Status::failed, Status::terminated});
  std::vector<models::RunId> children;
  for (const io::Row& row : family.db().execute(
           "SELECT id FROM workflow_workflow WHERE parent_wf_id = $1 AND strpos(tags, $2) = 0"
           " AND status = ANY ($3::text[]) ORDER BY id",
           {run, models::ASYNC_WF_TAG, statuses})) {
    children.push_back(row["id"].id<models::RunId>());
  }
  return children;
}

bool fails(models::Status status) {
  return status == models::Status::terminated || status == models::Status::failed;
}

// A record that was terminated keeps its status and result.
template <class Record>
bool keeps_termination(const Record& record) {
  return fails(record.status) && errors::is_terminated_result(record.result);
}

// Writes the status and result up the chain of calling steps, starting at `step` and stopping
// before `stop_at` (the step that tolerates the failure, which settles itself).
void propagate(models::Family& family, models::Step* step, models::Status status,
               base::Value result, const models::Step* stop_at) {
  while (step != nullptr && step != stop_at) {
    if (!keeps_termination(*step)) {
      step->status = status;
      step->result = result;
      step->save({models::StepField::status, models::StepField::result});
    }
    if (!step->workflow) return;
    models::Workflow& run = family.run(*step->workflow).workflow();
    if (!keeps_termination(run)) {
      run.status = status;
      run.result = result;
      run.save({models::RunField::status, models::RunField::result});
    }
    if (base::contains(run.tags, models::ASYNC_WF_TAG)) return;
    if (fails(status) && !result["failed_workflow_id"].truthy()) {
      result = base::Map{{"Error message", result["Error message"]},
                         {"failed_workflow_id", run.id},
                         {"failed_step_id", step->id}};
    }
    if (!run.parent) return;
    step = &family.step(*run.parent);
  }
}

// A step that has not started though every step before it has ended and one let it through: its
// run ended before its turn came, as when a failure lands between a wait's end and the walk that
// goes on from it.
bool was_due(const models::Run& run, const models::Step& step) {
  if (step.status != models::Status::incipient) return false;
  bool through = false;
  for (const models::Step* before : run.dependencies(step)) {
    if (before->status == models::Status::finished ||
        before->status == models::Status::finished_with_error) {
      through = true;
    } else if (before->status != models::Status::skipped) {
      return false;
    }
  }
  return through;
}

}  // namespace

ClosedRuns close_ended_runs(models::Family& family, std::span<const models::RunId> ended,
                            const base::Value& result) {
  ClosedRuns closed;
  std::vector<models::RunId> left(ended.begin(), ended.end());
  while (!left.empty()) {
    const models::RunId id = left.back();
    left.pop_back();
    for (const models::RunId child_id : children_to_close(family, id)) {
      models::Workflow& child = family.run(child_id).workflow();
      left.push_back(child_id);
      if (!is_running(child.status)) {
        // It ended before; what it left waiting beside its failure goes now.
        closed.ended_before.push_back(child_id);
        continue;
      }
      child.status = models::Status::terminated;
      if (!child.env.is_map()) child.env = base::Map{};
      child.env.set("result", errors::qk_wf_40);
      child.result = result.deep_copy();
      child.save({models::RunField::status, models::RunField::env, models::RunField::result});
      closed.ended.push_back(child_id);
    }
    const models::Run& run = family.run(id);
    for (models::Step* step : run.steps()) {
      if (is_open(*step) || was_due(run, *step)) close_step(*step);
    }
    // The items of its loops too, whether or not the loop step has ended: a loop that failed at
    // one item leaves the others waiting. The family's copy of each says how it stands now.
    for (const io::Row& row :
         family.db().execute("SELECT item.id FROM workflow_step AS item JOIN workflow_step AS loop"
                             " ON loop.id = item.parent_id WHERE loop.workflow_id = $1"
                             " AND item.status = ANY ($2::text[]) ORDER BY item.id",
                             {id, models::status_texts(std::array{models::Status::active,
                                                                  models::Status::awaiting})})) {
      models::Step& item = family.step(row["id"].id<models::StepId>());
      if (is_open(item)) close_step(item);
    }
  }
  return closed;
}

std::vector<io::Statement> forget_ended_runs(std::span<const models::RunId> ended) {
  if (ended.empty()) return {};
  std::vector<std::string> texts;
  for (const models::RunId id : ended) texts.push_back(std::to_string(id.value));
  return {
      {"DELETE FROM workflow_workflowinput WHERE workflow_id = ANY ($1::bigint[])",
       {models::id_array(ended)}},
      {"DELETE FROM rules_engine_rule WHERE workflow_id = ANY ($1::bigint[])",
       {models::id_array(ended)}},
      // The body is JSON for the task queue's rows alone.
      {"DELETE FROM voskel_outbox WHERE CASE WHEN exchange = '' AND routing_key = $1"
       " AND due IS NOT NULL THEN body::json->>'task' = $2"
       " AND body::json->'args'->>0 = ANY ($3::text[]) ELSE false END",
       {std::string(voskel::kTaskQueue), std::string(utility::EVAL_TASK), texts}},
  };
}

void end_tolerated_call(models::Family& family, models::Step& caller) {
  // The runs of the call that failed; a run of an earlier try has nothing left open.
  std::vector<models::RunId> ended;
  for (const models::Workflow& called : models::runs_called_by(family.db(), caller.id)) {
    if (fails(family.run(called.id).workflow().status)) ended.push_back(called.id);
  }
  std::vector<models::RunId> forgotten = ended;
  for (const models::RunId id : ended) {
    const base::Value result = family.run(id).workflow().result;
    ClosedRuns closed = close_ended_runs(family, std::span(&id, 1), result);
    forgotten.insert(forgotten.end(), closed.ended.begin(), closed.ended.end());
    forgotten.insert(forgotten.end(), closed.ended_before.begin(), closed.ended_before.end());
  }
  for (io::Statement& statement : forget_ended_runs(forgotten)) {
    family.stage_write(std::move(statement));
  }

  end_failed_items(family, caller);
  // A wait beside the failure was carried up to the caller and the runs above it that this walk
  // evaluates: it is over, unless a loop on the way still waits for items of its own. A run
  // evaluated by a continuation of its own is where it stops: the steps above wait for that
  // run's end, which settles them.
  models::Step* step = &caller;
  for (int depth = 0; depth < base::kMaxDepth && step->workflow; ++depth) {
    if (step->args["for_each"].truthy() &&
        std::ranges::any_of(family.iterations(*step), [](const models::Step* item) {
          return item->status == models::Status::awaiting;
        })) {
      return;
    }
    if (step->status == models::Status::awaiting) {
      step->status = models::Status::active;
      step->save({models::StepField::status});
    }
    models::Run& run = family.run(*step->workflow);
    models::Workflow& workflow = run.workflow();
    if (workflow.status != models::Status::awaiting) return;
    for (const models::Step* other : run.steps()) {
      if (other != step && other->status == models::Status::awaiting) return;
    }
    workflow.status = models::Status::active;
    workflow.save({models::RunField::status});
    if (!workflow.parent || base::contains(workflow.tags, models::ASYNC_WF_TAG) ||
        !family.evaluated_inline(workflow.id)) {
      return;
    }
    step = &family.step(*workflow.parent);
    if (step->status != models::Status::awaiting) return;
  }
}

void propagate_to_parent(models::Family& family, models::Step* step, models::Status status,
                         base::Value result, const models::Step* stop_at) {
  propagate(family, step, status, std::move(result), stop_at);
}

void raise_wf_exception(const std::exception& error, const models::Step& step) {
  if (const auto* failure = dynamic_cast<const utility::QKWorkflowException*>(&error)) {
    throw *failure;
  }
  const base::Value message = utility::get_error_msg_from_exc(error);
  if (!step.workflow) throw utility::QKWorkflowException(message.text());
  throw utility::QKWorkflowException(utility::failure_envelope(step.id, *step.workflow, message));
}

base::Value handle_ignore_error(models::Family& family, const models::Step& tolerating,
                                const std::exception& error) {
  base::Value message = utility::get_error_msg_from_exc(error);
  if (dynamic_cast<const utility::QKWorkflowException*>(&error) != nullptr) {
    const std::optional<base::Value> envelope = base::try_parse_json(error.what());
    const base::Value* failed = envelope ? envelope->find("step_id") : nullptr;
    if (failed != nullptr && failed->is_integer()) {
      message = (*envelope)["message"];
      const models::StepId failed_step{failed->as_integer()};
      kLog.info("step {} ({}) tolerates the failure of step {}", tolerating.name, tolerating.id,
                failed_step);
      models::Step* step = nullptr;
      try {
        step = &family.step(failed_step);
      } catch (const base::Error& error) {
        kLog.warning("the failed step {} is gone: {}", failed_step, error.kind());
      }
      propagate(family, step, models::Status::failed, base::Map{{"Error message", message}},
                &tolerating);
    }
  }
  return base::Map{{"Error message", message}};
}

}  // namespace workflow::eval
