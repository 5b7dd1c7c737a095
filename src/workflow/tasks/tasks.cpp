#include "workflow/tasks/tasks.h"

#include <memory>
#include <utility>

#include "workflow/eval/function_map.h"
#include "workflow/tasks/run_tasks.h"

namespace workflow::tasks {
namespace {

template <class Task>
voskel::Registry::Factory factory_of(const Services& services,
                                     const builtins::FunctionTable& functions) {
  return [&services, &functions](const voskel::TaskCall& call) {
    return std::make_unique<Task>(services, functions, call);
  };
}

}  // namespace

void register_run_tasks(voskel::Registry& registry, const Services& services,
                        const builtins::FunctionTable& functions) {
  registry.add(std::string(REP_TASK), factory_of<RepTask>(services, functions));
  registry.add(std::string(EVAL_TASK), factory_of<EvalTask>(services, functions));
  registry.add(std::string(EVAL_REFERENCE_WF_ASYNC),
               factory_of<EvalReferenceTask>(services, functions));
}

void register_tasks(voskel::Registry& registry, const Services& services) {
  register_run_tasks(registry, services, eval::function_map());
}

voskel::Submission eval_task_submission(models::RunId run, std::optional<models::StepId> step,
                                        std::string task_id) {
  base::List args{run};
  if (step) args.emplace_back(*step);
  return {.name = std::string(EVAL_TASK), .args = std::move(args), .task_id = std::move(task_id)};
}

}  // namespace workflow::tasks
