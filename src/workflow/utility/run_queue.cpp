#include "workflow/utility/run_queue.h"

#include <utility>

#include "base/error.h"
#include "workflow/utility/run_values.h"

namespace workflow::utility {
namespace {

base::Value identity_of(const base::Value& auth) {
  if (!auth.is_map()) return {};
  base::Map identity;
  for (const std::string_view key : {"auth_method", "user"}) {
    if (const base::Value* value = auth.find(key)) identity.set(key, *value);
  }
  return identity;
}

}  // namespace

voskel::Submission rep_task_submission(const base::Settings& settings, base::Value workflow,
                                       const base::Value& auth) {
  voskel::Submission submission{.name = std::string(REP_TASK)};
  if (settings.enable_priority) {
    if (!workflow.is_map()) {
      throw base::type_error("A playbook definition must be a dict, not {}.", workflow.type_name());
    }
    submission.priority = resolve_priority(settings, workflow["priority"]);
  }
  submission.args.push_back(std::move(workflow));
  submission.kwargs.set("auth", identity_of(auth));
  return submission;
}

std::string add_workflow_to_execute_queue(const base::Settings& settings, voskel::TaskQueue& tasks,
                                          base::Value workflow, const base::Value& auth) {
  return tasks.submit(rep_task_submission(settings, std::move(workflow), auth));
}

}  // namespace workflow::utility
