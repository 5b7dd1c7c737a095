#include "utility/schedules.h"

#include <string>

#include "base/error.h"

namespace utility {

base::Value fetch_schedule_by_name(io::Connection& db, std::string_view name) {
  const io::Result found = db.execute(
      "SELECT t.*, to_jsonb(c) AS crontab, to_jsonb(i) AS interval FROM voskel_periodic_task t"
      " LEFT JOIN voskel_crontab_schedule c ON c.id = t.crontab_id"
      " LEFT JOIN voskel_interval_schedule i ON i.id = t.interval_id WHERE t.name = $1",
      {name});
  if (found.empty()) {
    throw base::Error("DoesNotExist", "No periodic task is named '" + std::string(name) + "'");
  }
  return base::Value(found[0].to_map());
}

}  // namespace utility
