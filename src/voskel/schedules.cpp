#include "voskel/schedules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <span>
#include <string_view>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace voskel {
namespace {

constexpr base::Logger kLog("voskel.schedules");

constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

struct FieldRule {
  std::string_view what;
  int low;
  int high;
  // The value of names[i] is i + name_base.
  std::span<const std::string_view> names;
  int name_base;
};

int read_value(std::string_view text, const FieldRule& rule, std::string_view field) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::size_t i = 0; i < rule.names.size(); ++i) {
    if (lower == rule.names[i]) return static_cast<int>(i) + rule.name_base;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw base::value_error("Invalid crontab {} '{}': '{}' is not a value", rule.what, field, text);
  }
  if (value < rule.low || value > rule.high) {
    throw base::value_error("Invalid crontab {} '{}': {} is not within {}-{}", rule.what, field,
                            value, rule.low, rule.high);
  }
  return value;
}

// The values that `field` names, as bits numbered by value.
std::bitset<64> parse_field(std::string_view field, const FieldRule& rule) {
  std::bitset<64> bits;
  if (field.empty()) throw base::value_error("Invalid crontab {}: it is empty", rule.what);
  std::size_t start = 0;
  while (start <= field.size()) {
    const std::size_t comma = std::min(field.find(',', start), field.size());
    std::string_view item = field.substr(start, comma - start);
    start = comma + 1;
    int step = 1;
    const bool stepped = item.find('/') != std::string_view::npos;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      const std::string_view step_text = item.substr(slash + 1);
      const auto [end, error] =
          std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || error != std::errc() || end != step_text.data() + step_text.size() ||
          step < 1) {
        throw base::value_error("Invalid crontab {} '{}': '{}' is not a step", rule.what, field,
                                step_text);
      }
      item = item.substr(0, slash);
    }
    int low = rule.low;
    int high = rule.high;
    if (item != "*") {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) {
        low = read_value(item, rule, field);
        // "5/15" runs from 5 to the end; "5" alone is just 5.
        if (!stepped) high = low;
      } else {
        low = read_value(item.substr(0, dash), rule, field);
        high = read_value(item.substr(dash + 1), rule, field);
        if (low > high) {
          throw base::value_error("Invalid crontab {} '{}': the range {} runs backwards", rule.what,
                                  field, item);
        }
      }
    }
    for (int value = low; value <= high; value += step) bits.set(static_cast<std::size_t>(value));
  }
  return bits;
}

template <std::size_t N>
std::bitset<N> narrow(const std::bitset<64>& bits) {
  std::bitset<N> narrowed;
  for (std::size_t i = 0; i < N; ++i) narrowed[i] = bits[i];
  return narrowed;
}

// Names of the time-zone database only: "Europe/Berlin", "Etc/GMT+2", never a path of a file.
bool is_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' ||
      name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '/' || c == '_' || c == '-' || c == '+';
  });
}

cctz::time_zone load_zone(const std::string& name) {
  cctz::time_zone zone;
  if (!is_zone_name(name) || !cctz::load_time_zone(name, &zone)) {
    throw base::value_error("Unknown time zone '{}'", name);
  }
  return zone;
}

int weekday_number(const cctz::civil_day& day) {
  switch (cctz::get_weekday(day)) {
    case cctz::weekday::sunday: return 0;
    case cctz::weekday::monday: return 1;
    case cctz::weekday::tuesday: return 2;
    case cctz::weekday::wednesday: return 3;
    case cctz::weekday::thursday: return 4;
    case cctz::weekday::friday: return 5;
    case cctz::weekday::saturday: return 6;
  }
  return 0;
}

base::Time to_time(cctz::time_point<cctz::seconds> point) {
  return std::chrono::time_point_cast<base::Duration>(point);
}

}  // namespace

Crontab::Crontab(const CrontabSpec& spec) : timezone_(spec.timezone) {
  minutes_ = narrow<60>(parse_field(spec.minute, {"minute", 0, 59, {}, 0}));
  hours_ = narrow<24>(parse_field(spec.hour, {"hour", 0, 23, {}, 0}));
  std::bitset<64> days = parse_field(spec.day_of_week, {"day of the week", 0, 7, kDayNames, 0});
  if (days[7]) days.set(0);
  days_of_week_ = narrow<7>(days);
  days_of_month_ = narrow<32>(parse_field(spec.day_of_month, {"day of the month", 1, 31, {}, 0}));
  months_ = narrow<13>(parse_field(spec.month_of_year, {"month", 1, 12, kMonthNames, 1}));
  load_zone(timezone_);
  if (!some_date_exists()) {
    throw base::value_error(
        "The crontab never fires: none of its months has any of its days of the month");
  }
}

bool Crontab::some_date_exists() const {
  // The longest each month gets, February in a leap year. Each such date falls on every day of
  // the week in some year, so the days of the week rule out none.
  static constexpr std::array<std::size_t, 13> kLongest{0,  31, 29, 31, 30, 31, 30,
                                                        31, 31, 30, 31, 30, 31};
  for (std::size_t month = 1; month <= 12; ++month) {
    if (!months_[month]) continue;
    for (std::size_t day = 1; day <= kLongest[month]; ++day) {
      if (days_of_month_[day]) return true;
    }
  }
  return false;
}

base::Time Crontab::next_after(base::Time after) const {
  const cctz::time_zone zone = load_zone(timezone_);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(after);
  const cctz::civil_second local = cctz::convert(
      std::chrono::time_point_cast<cctz::seconds>(std::chrono::system_clock::time_point(seconds)),
      zone);
  cctz::civil_minute minute = cctz::civil_minute(local) + 1;
  // Every pattern that fires at all does so within 28 years, when the days of the week come round
  // to the same dates again.
  const cctz::civil_year give_up = cctz::civil_year(minute) + 29;
  while (cctz::civil_year(minute) < give_up) {
    if (!months_[static_cast<std::size_t>(minute.month())]) {
      minute = cctz::civil_minute(cctz::civil_month(minute) + 1);
      continue;
    }
    const cctz::civil_day day(minute);
    if (!days_of_month_[static_cast<std::size_t>(minute.day())] ||
        !days_of_week_[static_cast<std::size_t>(weekday_number(day))]) {
      minute = cctz::civil_minute(day + 1);
      continue;
    }
    if (!hours_[static_cast<std::size_t>(minute.hour())]) {
      minute = cctz::civil_minute(cctz::civil_hour(minute) + 1);
      continue;
    }
    if (!minutes_[static_cast<std::size_t>(minute.minute())]) {
      minute = minute + 1;
      continue;
    }
    const cctz::time_zone::civil_lookup lookup = zone.lookup(cctz::civil_second(minute));
    const std::array<cctz::time_point<cctz::seconds>, 2> candidates =
        lookup.kind == cctz::time_zone::civil_lookup::SKIPPED
            ? std::array{lookup.trans, lookup.trans}
            : std::array{lookup.pre, lookup.post};
    for (const auto candidate : candidates) {
      if (to_time(candidate) > after) return to_time(candidate);
    }
    minute = minute + 1;
  }
  throw base::value_error("The crontab never fires");
}

Period period_from_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Period>, 5> kPeriods = {{
      {"microseconds", Period::microseconds},
      {"seconds", Period::seconds},
      {"minutes", Period::minutes},
      {"hours", Period::hours},
      {"days", Period::days},
  }};
  for (const auto& [name, period] : kPeriods) {
    if (text == name) return period;
  }
  throw base::value_error("Invalid period type given for schedules");
}

base::Duration to_duration(std::int64_t every, Period period) {
  switch (period) {
    case Period::microseconds: return base::Duration(every);
    case Period::seconds: return std::chrono::seconds(every);
    case Period::minutes: return std::chrono::minutes(every);
    case Period::hours: return std::chrono::hours(every);
    case Period::days: return std::chrono::days(every);
  }
  return base::Duration(every);
}

base::Time PeriodicTask::next_due() const {
  if (interval) return last_run_at ? *last_run_at + *interval : created;
  return Crontab(*crontab).next_after(last_run_at.value_or(created));
}

std::optional<base::Time> PeriodicTask::due_at(base::Time now) const {
  base::Time due = next_due();
  if (due > now) return std::nullopt;
  if (interval) {
    const std::int64_t missed = (now - due) / *interval;
    return due + missed * *interval;
  }
  // Find the latest fire time not after now; past a long outage, now itself stands in for it, as
  // no fire time lies between the two.
  const Crontab schedule(*crontab);
  for (int i = 0; i < 1000; ++i) {
    const base::Time next = schedule.next_after(due);
    if (next > now) return due;
    due = next;
  }
  return now;
}

namespace {

PeriodicTask read_periodic_task(const io::Row& row) {
  PeriodicTask task{
      .id = row["id"].integer(),
      .name = row["name"].text(),
      .task = row["task"].text(),
      .priority = row["priority"].is_null()
                      ? std::nullopt
                      : std::optional<int>(static_cast<int>(row["priority"].integer())),
      .last_run_at = row["last_run_at"].optional_time(),
      .total_run_count = row["total_run_count"].integer(),
      .created = row["created"].time(),
  };
  const base::Value args = base::parse_json(row["args"].text());
  const base::Value kwargs = base::parse_json(row["kwargs"].text());
  if (!args.is_list() || !kwargs.is_map()) {
    throw base::value_error("The args of '{}' are no list, or its kwargs no map", task.name);
  }
  task.args = args.as_list();
  task.kwargs = kwargs.as_map();
  if (!row["crontab"].is_null()) {
    task.crontab = CrontabSpec{
        .minute = row["minute"].text(),
        .hour = row["hour"].text(),
        .day_of_week = row["day_of_week"].text(),
        .day_of_month = row["day_of_month"].text(),
        .month_of_year = row["month_of_year"].text(),
        .timezone = row["timezone"].text(),
    };
  } else {
    task.interval = to_duration(row["every"].integer(), period_from_text(row["period"].text()));
  }
  return task;
}

}  // namespace

std::vector<PeriodicTask> load_periodic_tasks(io::Connection& db, const PassedOver& passed_over) {
  const io::Result rows = db.execute(
      "SELECT t.id, t.name, t.task, t.args, t.kwargs, t.priority, t.last_run_at, "
      "t.total_run_count, t.created,"
      " c.id AS crontab, c.minute, c.hour, c.day_of_week, c.day_of_month, c.month_of_year,"
      " c.timezone, i.every, i.period"
      " FROM voskel_periodic_task t"
      " LEFT JOIN voskel_crontab_schedule c ON c.id = t.crontab_id"
      " LEFT JOIN voskel_interval_schedule i ON i.id = t.interval_id"
      " WHERE t.enabled ORDER BY t.name");
  std::vector<PeriodicTask> tasks;
  tasks.reserve(rows.size());
  for (const io::Row& row : rows) {
    try {
      tasks.push_back(read_periodic_task(row));
    } catch (const base::Error& error) {
      if (passed_over) {
        passed_over(row["id"].integer(), row["name"].text(), error.what());
      } else {
        kLog.error("Periodic task {} is passed over: {}", row["name"].text(), error.what());
      }
    }
  }
  return tasks;
}

bool claim_due_time(io::Connection& db, const PeriodicTask& task, base::Time due) {
  return db.execute(
               "UPDATE voskel_periodic_task"
               " SET last_run_at = $2, total_run_count = total_run_count + 1"
               " WHERE id = $1 AND enabled AND last_run_at IS NOT DISTINCT FROM $3",
               {task.id, due,
                task.last_run_at ? io::Param(*task.last_run_at) : io::Param(std::nullopt)})
             .affected() == 1;
}

}  // namespace voskel
