#include "workflow/utility/schedule_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "voskel/schedules.h"

namespace workflow::utility {
namespace {

// Crontab fields are texts; a number stands for its digits.
std::string field_text(std::string_view field, const base::Value& value) {
  if (value.is_text()) return value.as_text();
  if (value.is_integer()) return std::to_string(value.as_integer());
  throw base::value_error("The crontab field {} must be a text, not {}", field, value.type_name());
}

}  // namespace

base::Value create_cron_schedule(io::Connection& db, base::Map& schedule) {
  voskel::CrontabSpec spec{.minute = "0"};
  const base::Value zone = schedule["timezone"];
  if (zone.truthy()) {
    schedule.erase("timezone");
    if (!zone.is_text()) {
      throw base::Error("UnknownTimeZoneError", zone.repr());
    }
    spec.timezone = zone.as_text();
    try {
      voskel::Crontab({.timezone = spec.timezone});
    } catch (const base::Error&) {
      throw base::Error("UnknownTimeZoneError", zone.repr());
    }
  }
  schedule.erase("type");
  for (const auto& [key, value] : schedule) {
    std::string* field = nullptr;
    if (key == "minute") field = &spec.minute;
    if (key == "hour") field = &spec.hour;
    if (key == "day_of_week") field = &spec.day_of_week;
    if (key == "day_of_month") field = &spec.day_of_month;
    if (key == "month_of_year") field = &spec.month_of_year;
    if (key == "timezone") continue;  // a false one: the default zone
    if (field == nullptr) {
      throw base::Error("FieldError",
                        "Cannot resolve keyword '" + key +
                            "' into field. Choices are: minute, hour, day_of_week, day_of_month, "
                            "month_of_year, timezone");
    }
    *field = field_text(key, value);
  }
  // A crontab that beat could not read is refused here rather than passed over later.
  const voskel::Crontab checked(spec);
  const std::vector<io::Param> params = {spec.minute,       spec.hour,          spec.day_of_week,
                                         spec.day_of_month, spec.month_of_year, spec.timezone};
  const io::Result found = db.execute(
      "SELECT * FROM voskel_crontab_schedule WHERE minute = $1 AND hour = $2"
      " AND day_of_week = $3 AND day_of_month = $4 AND month_of_year = $5 AND timezone = $6"
      " ORDER BY id LIMIT 1",
      params);
  if (!found.empty()) return base::Value(found[0].to_map());
  return base::Value(
      db.execute("INSERT INTO voskel_crontab_schedule"
                 " (minute, hour, day_of_week, day_of_month, month_of_year, timezone)"
                 " VALUES ($1, $2, $3, $4, $5, $6) RETURNING *",
                 params)[0]
          .to_map());
}

base::Value create_interval_schedule(io::Connection& db, const base::Map& schedule) {
  const base::Value& every = schedule["every"];
  if (!every.truthy()) throw base::value_error("");
  const base::Value& period = schedule["period"];
  if (!period.is_text()) throw base::value_error("Invalid period type given for schedules");
  voskel::period_from_text(period.as_text());
  // A text of digits counts as its number; anything else could not be stored.
  const std::optional<std::int64_t> count =
      every.is_integer() || every.is_text() ? every.to_integer() : std::nullopt;
  if (!count || *count < 1) {
    throw base::value_error("The interval must be a positive whole number, not {}", every.repr());
  }
  const std::vector<io::Param> params = {*count, period.as_text()};
  const io::Result found = db.execute(
      "SELECT * FROM voskel_interval_schedule WHERE every = $1 AND period = $2 ORDER BY id LIMIT 1",
      params);
  if (!found.empty()) return base::Value(found[0].to_map());
  return base::Value(db.execute("INSERT INTO voskel_interval_schedule (every, period)"
                                " VALUES ($1, $2) RETURNING *",
                                params)[0]
                         .to_map());
}

}  // namespace workflow::utility
