#include "workflow/tasks/tasks.h"

#include <memory>
#include <utility>

#include "jinja/jinja.h"
#include "workflow/environment/expand.h"
#include "workflow/eval/function_map.h"
#include "workflow/tasks/condition_waits.h"
#include "workflow/tasks/connector_results.h"
#include "workflow/tasks/failure_recording.h"
#include "workflow/tasks/input_answer.h"
#include "workflow/tasks/maintenance.h"
#include "workflow/tasks/run_tasks.h"
#include "workflow/tasks/waiting_runs.h"

namespace workflow::tasks {
namespace {

template <class Task>
voskel::Registry::Factory factory_of(const Services& services,
                                     const std::shared_ptr<const Toolkit>& toolkit) {
  return [&services, toolkit](const voskel::TaskCall& call) {
    return std::make_unique<Task>(services, *toolkit, call);
  };
}

// The process's template engine, with the tool kit that refers to it.
struct OwnedToolkit {
  std::unique_ptr<jinja::Environment> jinja;
  Toolkit toolkit;
};

void register_all(voskel::Registry& registry, const Services& services,
                  const std::shared_ptr<const Toolkit>& toolkit) {
  registry.add(std::string(REP_TASK), factory_of<RepTask>(services, toolkit));
  registry.add(std::string(EVAL_TASK), factory_of<EvalTask>(services, toolkit));
  registry.add(std::string(EVAL_REFERENCE_WF_ASYNC),
               factory_of<EvalReferenceTask>(services, toolkit));
  registry.add(std::string(PERIODIC_TASK), factory_of<PeriodicTask>(services, toolkit));
  register_condition_wait_tasks(registry, services);
  register_connector_result_tasks(registry, services);
  registry.add_plain(std::string(SETTLE_STOPPED_RUN), [&services](const voskel::TaskCall& call) {
    const base::Value& id = call.required_argument(0, "wf_id");
    if (!id.is_integer()) throw base::type_error("settle_stopped_run needs the id of a run.");
    const base::Value& step = call.argument(1, "caller_step_id");
    if (!step.is_null() && !step.is_integer()) {
      throw base::type_error("settle_stopped_run needs the id of the calling step, or none.");
    }
    std::optional<models::StepId> caller;
    if (step.is_integer()) caller = models::StepId{step.as_integer()};
    if (!settle_stopped_run(services, models::RunId{id.as_integer()}, caller)) {
      throw voskel::TryLater("another evaluator holds the family of run " +
                             std::to_string(id.as_integer()));
    }
    return base::Value();
  });
  registry.add_plain(std::string(AWAITING_PLAYBOOK_TIMEOUT_TASK),
                     [&services](const voskel::TaskCall& /*call*/) {
                       manual_input_timeout_task(services);
                       rule_based_timeout_task(services);
                       return base::Value();
                     });
}

}  // namespace

void register_run_tasks(voskel::Registry& registry, const Services& services,
                        const Toolkit& toolkit) {
  // The caller keeps the tool kit alive.
  register_all(registry, services, std::shared_ptr<const Toolkit>(&toolkit, [](const Toolkit*) {}));
}

void register_tasks(voskel::Registry& registry, const Services& services) {
  std::unique_ptr<jinja::Environment> engine = environment::make_jinja_environment(services);
  const jinja::Environment& held = *engine;
  auto owned = std::make_shared<OwnedToolkit>(OwnedToolkit{
      .jinja = std::move(engine), .toolkit = {.functions = eval::function_map(), .jinja = held}});
  register_all(registry, services, std::shared_ptr<const Toolkit>(owned, &owned->toolkit));
  register_maintenance_tasks(registry, services);
}

voskel::Submission eval_task_submission(models::RunId run, std::optional<models::StepId> step,
                                        std::string task_id) {
  base::List args{run};
  if (step) args.emplace_back(*step);
  return {.name = std::string(EVAL_TASK), .args = std::move(args), .task_id = std::move(task_id)};
}

voskel::Submission stopped_run_submission(models::RunId run, std::optional<models::StepId> caller) {
  base::List args{run};
  if (caller) args.emplace_back(*caller);
  return {.name = std::string(SETTLE_STOPPED_RUN), .args = std::move(args)};
}

voskel::Submission continuation_of(const Services& services, const models::Workflow& run,
                                   std::string task_id) {
  voskel::Submission next = eval_task_submission(run.id, std::nullopt, std::move(task_id));
  if (services.settings.enable_priority) {
    const int priority = run.priority.value_or(0);
    next.priority = priority != 0 ? priority : services.settings.normal_priority;
  }
  return next;
}

}  // namespace workflow::tasks
