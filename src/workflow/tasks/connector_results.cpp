#include "workflow/tasks/connector_results.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/models/status.h"
#include "workflow/tasks/failure_recording.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/exception.h"

namespace workflow::tasks {
namespace {

using models::Status;

constexpr base::Logger kLog("workflow.tasks");
constexpr auto kFamilyPatience = std::chrono::seconds(2);

std::int64_t required_id(const base::Value& value, std::string_view what) {
  const auto id = value.to_integer();
  if (!id) throw base::value_error("the connector result names no {} but {}", what, value.repr());
  return *id;
}

// The iteration of a loop step that takes the result. False when it no longer waits.
bool settle_iteration(models::Family& family, models::Step& loop, models::StepId id,
                      base::Value& result, base::Value& error, bool& others_wait) {
  models::Step* iteration = nullptr;
  const std::vector<models::Step*> iterations = family.iterations(loop);
  for (models::Step* each : iterations) {
    if (each->id == id) iteration = each;
  }
  if (iteration == nullptr || iteration->status != Status::awaiting) return false;
  const bool tolerated = loop.args["ignore_errors"].truthy();
  iteration->result = error.is_null() ? result : base::Value(base::Map{{"Error message", error}});
  iteration->status = error.is_null() ? Status::finished
                      : tolerated     ? Status::finished_with_error
                                      : Status::failed;
  iteration->save({models::StepField::result, models::StepField::status});
  others_wait = false;
  base::List results;
  for (const models::Step* each : iterations) {
    others_wait = others_wait || each->status == Status::awaiting;
    results.emplace_back(each->result);
  }
  // The loop's result is that of all its items, once none waits.
  if (error.is_null() || tolerated) {
    result = std::move(results);
    error = base::Value();
  }
  return true;
}

// False when the family stays busy.
bool resume(const Services& services, models::RunId run_id, models::StepId step_id,
            std::optional<models::StepId> iteration, base::Value result, base::Value error) {
  const auto family =
      models::Family::open(services.database, run_id, kFamilyPatience, &services.outbox);
  if (!family) return false;
  models::Run& run = family->run(run_id);
  models::Step* step = run.find_step(step_id);
  if (step == nullptr || models::current_func_name(step->func) != "connector" ||
      step->status != Status::awaiting ||
      !models::is_in(run.workflow().status, models::WORKFLOW_RUNNING_STATUS)) {
    kLog.info("the connector result for step {} of run {} finds no waiting step", step_id.value,
              run_id.value);
    return true;
  }
  if (iteration) {
    bool others_wait = false;
    if (!settle_iteration(*family, *step, *iteration, result, error, others_wait)) return true;
    if (others_wait && error.is_null()) {
      family->commit_or_stop();
      return true;
    }
  }
  step->completed = base::now();
  step->save({models::StepField::completed});
  if (!error.is_null() && !step->args["ignore_errors"].truthy()) {
    const utility::QKWorkflowException failure(
        utility::failure_envelope(step->id, run.id(), error));
    record_failure(services, *family, run.workflow().task_id.value_or(""), failure);
    return true;
  }
  step->result = error.is_null() ? result : base::Value(base::Map{{"Error message", error}});
  step->save({models::StepField::result});
  step->set_status(error.is_null() ? Status::finished : Status::finished_with_error);
  run.workflow().set_status(Status::active);
  family->stage(services.tasks.stage(
      continuation_of(services, run.workflow(), run.workflow().task_id.value_or(""))));
  family->commit_or_stop();
  kLog.info("the connector step {} of run {} has its result", step_id.value, run_id.value);
  return true;
}

}  // namespace

voskel::Submission connector_result_submission(models::RunId run, models::StepId step,
                                               std::optional<models::StepId> iteration,
                                               base::Value result,
                                               std::optional<std::string> error) {
  return {
      .name = std::string(RESUME_CONNECTOR_STEP),
      .args = base::List{run, step, std::move(result)},
      .kwargs = base::Map{{"error", error ? base::Value(*error) : base::Value()},
                          {"child_step_id", iteration ? base::Value(*iteration) : base::Value()}}};
}

void register_connector_result_tasks(voskel::Registry& registry, const Services& services) {
  registry.add_plain(std::string(RESUME_CONNECTOR_STEP), [&services](const voskel::TaskCall& call) {
    const models::RunId run{required_id(call.required_argument(0, "wf_id"), "run")};
    const models::StepId step{required_id(call.required_argument(1, "step_id"), "step")};
    const base::Value& iteration = call.argument(4, "child_step_id");
    const std::optional<models::StepId> item =
        iteration.is_null() ? std::nullopt
                            : std::optional(models::StepId{required_id(iteration, "iteration")});
    if (!resume(services, run, step, item, call.argument(2, "result"), call.argument(3, "error"))) {
      throw voskel::TryLater("another evaluator holds the family of run " +
                             std::to_string(run.value));
    }
    return base::Value();
  });
}

}  // namespace workflow::tasks
