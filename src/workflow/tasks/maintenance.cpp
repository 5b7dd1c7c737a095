#include "workflow/tasks/maintenance.h"

#include <string>

namespace workflow::tasks {

void register_maintenance_tasks(voskel::Registry& registry, const Services& services) {
  // The jobs take no arguments but those they name, and ignore any others.
  registry.add_plain(std::string(TERMINATE_LONG_RUNNING_PB), [&services](const voskel::TaskCall&) {
    terminate_long_running_pb(services, base::now());
    return base::Value();
  });
  registry.add_plain(std::string(RESURRECT_TASK), [&services](const voskel::TaskCall&) {
    resurrect(services, base::now());
    return base::Value();
  });
  registry.add_plain(std::string(CLEAN_WORKFLOW_TASK), [&services](const voskel::TaskCall& call) {
    clean_workflow(services, call.required_argument(0, "data"), base::now());
    return base::Value();
  });
  registry.add_plain(
      std::string(FULL_VACUUM_WORKFLOW_TASK), [&services](const voskel::TaskCall& call) {
        const base::Value& data = call.required_argument(0, "data");
        full_vacuum_workflow(services, data, free_bytes(services.settings.database_folder));
        return base::Value();
      });
}

}  // namespace workflow::tasks
