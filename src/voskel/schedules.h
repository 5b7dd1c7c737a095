#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"

namespace voskel {

// Five crontab fields and the time zone in which they are read. Each field is a comma-separated
// list of "*", a value, a range "a-b", any of those followed by a step "/n" ("5/15" runs from 5 to
// the end), with names ("mon", "jan") for days of the week and months. Sunday is 0 or 7. A time
// fires when every field matches it.
struct CrontabSpec {
  std::string minute = "*";
  std::string hour = "*";
  std::string day_of_week = "*";
  std::string day_of_month = "*";
  std::string month_of_year = "*";
  std::string timezone = "UTC";
};

// A crontab read once. Throws ValueError for a malformed field, an unknown zone, or days of the
// month that none of its months has (February 30th).
class Crontab {
 public:
  explicit Crontab(const CrontabSpec& spec);

  // The first fire time strictly after `after`. A local time that a change to daylight saving time
  // skips fires at the moment of the change; one that occurs twice fires at its first occurrence.
  // Throws ValueError when no fire time comes within 29 years.
  base::Time next_after(base::Time after) const;

 private:
  bool some_date_exists() const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<7> days_of_week_;  // 0 is Sunday
  std::bitset<32> days_of_month_;
  std::bitset<13> months_;
  std::string timezone_;
};

enum class Period : std::uint8_t { microseconds, seconds, minutes, hours, days };

// "days" and the like; throws ValueError for any other text.
Period period_from_text(std::string_view text);
base::Duration to_duration(std::int64_t every, Period period);

// One row of voskel_periodic_task with its schedule.
struct PeriodicTask {
  std::int64_t id = 0;
  std::string name;
  std::string task;
  base::List args;
  base::Map kwargs;
  // Of the task it fires.
  std::optional<int> priority;
  std::optional<base::Time> last_run_at;
  std::int64_t total_run_count = 0;
  base::Time created;
  // Exactly one of the two.
  std::optional<CrontabSpec> crontab;
  std::optional<base::Duration> interval;

  // The due time that comes first after the last one fired (or after creation, for a crontab that
  // never fired; an interval task that never fired is due at once).
  base::Time next_due() const;
  // The latest due time not after `now`, when one is: what a beat process claims and fires. Times
  // missed in between are not fired on their own.
  std::optional<base::Time> due_at(base::Time now) const;
};

// A periodic task that cannot be read: its id, its name and why.
using PassedOver =
    std::function<void(std::int64_t id, const std::string& name, const std::string& why)>;

// The enabled periodic tasks, by name. One that cannot be read is passed over and told to
// `passed_over`, or logged without one.
std::vector<PeriodicTask> load_periodic_tasks(io::Connection& db,
                                              const PassedOver& passed_over = {});

// Marks `due` as fired if no other process fired anything since the task's `last_run_at` was read:
// true for the one caller that wins. Belongs in the transaction that stages the task.
bool claim_due_time(io::Connection& db, const PeriodicTask& task, base::Time due);

}  // namespace voskel
