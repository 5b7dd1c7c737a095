#include "base/log.h"
#include "rules_engine/models/cleaning.h"
#include "workflow/tasks/maintenance.h"

namespace workflow::tasks {
namespace {

constexpr base::Logger kLog("workflow.tasks");

}  // namespace

void purge_sandrels(const Services& services, const base::Value& data, base::Time now) {
  try {
    const io::Database::Lease db = services.database.acquire();
    rules_engine::models::clean_sandrels(*db, data, now);
  } catch (const base::Error& error) {
    // The failure logs stay while the notifications they belong to could not be cleaned.
    kLog.error("Error while cleaning the sandrels ERROR:: {}", error.message());
    return;
  }
  purge_sandrel_logs(services, data, now);
}

void purge_sandrel_logs(const Services& services, const base::Value& data, base::Time now) {
  try {
    const io::Database::Lease db = services.database.acquire();
    rules_engine::models::clean_pending_notification_failure_logs(*db, data, now);
  } catch (const base::Error& error) {
    kLog.error("Error while cleaning the sandrel failure logs ERROR:: {}", error.message());
  }
}

}  // namespace workflow::tasks
