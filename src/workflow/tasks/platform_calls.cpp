#include <chrono>
#include <string>

#include "base/log.h"
#include "gantrel/record_api.h"
#include "workflow/tasks/maintenance.h"

namespace workflow::tasks {
namespace {

constexpr base::Logger kLog("workflow.tasks");

// As the service itself.
gantrel::Caller service() { return {.auth_info = base::Map{{"auth_method", "QK HMAC"}}}; }

}  // namespace

void market_place_metadata_sync(const Services& services) {
  try {
    services.record_api.make_request("/api/3/solutionpack/sync?$force=true", "GET", base::Map{},
                                     service());
  } catch (const base::Error& error) {
    kLog.error("Error: Failed to sync Marketplace Repo data with ERROR:: {}", error.message());
  }
}

void integration_action_log_purge(const Services& services) {
  try {
    services.record_api.make_request("/api/integration/action-log/purge/?format=json", "GET", {},
                                     service());
  } catch (const base::Error& error) {
    kLog.warning("Failed to purge the action logs due to error: {}", error.message());
  }
}

void leave_schedules_purge(const Services& services, base::Time now) {
  const std::string cut_off = base::format_time("%Y-%m-%d %H:%M:%S", now - std::chrono::hours(48));
  const base::Value query(base::Map{
      {"logic", "AND"},
      {"filters",
       base::List{base::Map{
           {"field", "toDate"}, {"operator", "lte"}, {"value", cut_off}, {"type", "object"}}}}});
  try {
    services.record_api.make_request("/api/3/delete-with-query/leave_schedules", "DELETE", query,
                                     service());
  } catch (const base::Error& error) {
    kLog.warning("Failed to purge the leave_schedules due to error: {}", error.message());
  }
}

}  // namespace workflow::tasks
