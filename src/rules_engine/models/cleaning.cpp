#include "rules_engine/models/cleaning.h"

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace rules_engine::models {
namespace {

base::Time cut_off(const base::Value& data, base::Time now) {
  if (!data.is_map())
    throw base::type_error("The clean-up data is a {}, not a map.", data.type_name());
  std::int64_t days = kDefaultRetentionDays;
  if (const base::Value* given = data.find("days")) {
    const std::optional<std::int64_t> number =
        given->is_integer() || given->is_text() ? given->to_integer() : std::nullopt;
    if (!number || *number < 1) {
      throw base::value_error("\"days\" must be a whole number of at least 1, not {}",
                              base::to_json(*given));
    }
    days = *number;
  }
  return now - std::chrono::hours(24) * days;
}

}  // namespace

std::int64_t clean_sandrels(io::Connection& db, const base::Value& data, base::Time now) {
  return db.execute("DELETE FROM rules_engine_sandrel WHERE created_on < $1", {cut_off(data, now)})
      .affected();
}

std::int64_t clean_pending_notification_failure_logs(io::Connection& db, const base::Value& data,
                                                     base::Time now) {
  return db
      .execute("DELETE FROM rules_engine_pendingactions WHERE modified_on < $1",
               {cut_off(data, now)})
      .affected();
}

}  // namespace rules_engine::models
