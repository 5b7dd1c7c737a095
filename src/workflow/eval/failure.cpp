#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/models/constants.h"
#include "workflow/utility/exception.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");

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

}  // namespace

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
