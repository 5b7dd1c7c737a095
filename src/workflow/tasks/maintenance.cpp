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
  registry.add_plain(std::string(PURGE_SANDRELS), [&services](const voskel::TaskCall& call) {
    const base::Value& data = call.argument(0, "data");
    purge_sandrels(services, data.is_null() ? base::Value(base::Map{}) : data, base::now());
    return base::Value();
  });
  registry.add_plain(std::string(MARKET_PLACE_METADATA_SYNC_TASK),
                     [&services](const voskel::TaskCall&) {
                       market_place_metadata_sync(services);
                       return base::Value();
                     });
  registry.add_plain(std::string(INTEGRATION_ACTION_LOG_PURGE_TASK),
                     [&services](const voskel::TaskCall&) {
                       integration_action_log_purge(services);
                       return base::Value();
                     });
  registry.add_plain(std::string(LEAVE_SCHEDULES_PURGE_TASK), [&services](const voskel::TaskCall&) {
    leave_schedules_purge(services, base::now());
    return base::Value();
  });
}

}  // namespace workflow::tasks
