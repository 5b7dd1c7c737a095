#include "voskel/schedules.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/time.h"

namespace voskel {
namespace {

base::Time at(const std::string& text) { return base::parse_time(text).value(); }

// "m h dow dom mon" and a zone.
CrontabSpec spec(const std::string& fields, const std::string& zone = "UTC") {
  std::istringstream in(fields);
  CrontabSpec spec;
  in >> spec.minute >> spec.hour >> spec.day_of_week >> spec.day_of_month >> spec.month_of_year;
  spec.timezone = zone;
  return spec;
}

struct FireCase {
  std::string fields;
  std::string zone;
  std::string after;
  std::string next;
};

TEST(Crontab, NextFireTimes) {
  // 2026-01-30 is a Friday.
  const FireCase cases[] = {
      {"* * * * *", "UTC", "2026-01-31T09:30:00Z", "2026-01-31T09:31:00Z"},
      {"* * * * *", "UTC", "2026-01-31T09:30:59.9Z", "2026-01-31T09:31:00Z"},
      {"*/15 * * * *", "UTC", "2026-01-31T09:31:00Z", "2026-01-31T09:45:00Z"},
      {"*/15 * * * *", "UTC", "2026-01-31T09:45:00Z", "2026-01-31T10:00:00Z"},
      {"5/20 * * * *", "UTC", "2026-01-31T09:05:00Z", "2026-01-31T09:25:00Z"},
      {"5/20 * * * *", "UTC", "2026-01-31T09:45:00Z", "2026-01-31T10:05:00Z"},
      {"1,2,10-14/2 * * * *", "UTC", "2026-01-31T09:02:00Z", "2026-01-31T09:10:00Z"},
      {"1,2,10-14/2 * * * *", "UTC", "2026-01-31T09:12:00Z", "2026-01-31T09:14:00Z"},
      {"0 */6 * * *", "UTC", "2026-01-31T07:00:00Z", "2026-01-31T12:00:00Z"},
      {"59 23 * 31 *", "UTC", "2026-02-01T00:00:00Z", "2026-03-31T23:59:00Z"},
      {"30 9 mon-fri * *", "UTC", "2026-01-30T09:30:00Z", "2026-02-02T09:30:00Z"},
      {"0 0 SUN * *", "UTC", "2026-01-30T09:30:00Z", "2026-02-01T00:00:00Z"},
      {"0 0 7 * *", "UTC", "2026-01-30T09:30:00Z", "2026-02-01T00:00:00Z"},
      {"0 0 * 29 feb", "UTC", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 12 * 1 jan,Jul", "UTC", "2026-01-01T12:00:00Z", "2026-07-01T12:00:00Z"},
      {"0 0 * * *", "UTC", "2026-12-31T23:59:00Z", "2027-01-01T00:00:00Z"},
      // Local time: an hour ahead of UTC in winter, two in summer.
      {"0 9 * * *", "Europe/Berlin", "2026-01-31T00:00:00Z", "2026-01-31T08:00:00Z"},
      {"0 9 * * *", "Europe/Berlin", "2026-07-01T00:00:00Z", "2026-07-01T07:00:00Z"},
      {"0 0 * * *", "America/New_York", "2026-01-31T06:00:00Z", "2026-02-01T05:00:00Z"},
      {"0 0 * * *", "Etc/GMT+2", "2026-01-31T06:00:00Z", "2026-02-01T02:00:00Z"},
      // 02:30 does not exist on 2026-03-29 in Berlin: it fires at the change, then on local time.
      {"30 2 * * *", "Europe/Berlin", "2026-03-28T23:00:00Z", "2026-03-29T01:00:00Z"},
      {"30 2 * * *", "Europe/Berlin", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
      {"*/15 2 * * *", "Europe/Berlin", "2026-03-29T01:00:00Z", "2026-03-30T00:00:00Z"},
      // 02:30 occurs twice on 2026-10-25 in Berlin: it fires at the first only.
      {"30 2 * * *", "Europe/Berlin", "2026-10-24T23:00:00Z", "2026-10-25T00:30:00Z"},
      {"30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      {"0 * * * *", "Europe/Berlin", "2026-10-25T00:00:00Z", "2026-10-25T02:00:00Z"},
  };
  for (const FireCase& c : cases) {
    EXPECT_EQ(base::to_iso(Crontab(spec(c.fields, c.zone)).next_after(at(c.after))),
              base::to_iso(at(c.next)))
        << c.fields << " in " << c.zone << " after " << c.after;
  }
}

TEST(Crontab, RejectsMalformedFieldsAndUnknownZones) {
  const std::pair<std::string, std::string> cases[] = {
      {"60 * * * *", "UTC"},
      {"* 24 * * *", "UTC"},
      {"* * 8 * *", "UTC"},
      {"* * * 0 *", "UTC"},
      {"* * * * 13", "UTC"},
      {"x * * * *", "UTC"},
      {"*/0 * * * *", "UTC"},
      {"5-1 * * * *", "UTC"},
      {"1,,2 * * * *", "UTC"},
      {"* * * * *", "Mars/Olympus"},
      {"* * * * *", ""},
      {"* * * * *", "/usr/share/zoneinfo/UTC"},
      {"* * * * *", "Europe/../UTC"},
      {"* * funday * *", "UTC"},
  };
  for (const auto& [fields, zone] : cases) {
    EXPECT_THROW(Crontab(spec(fields, zone)), base::Error) << fields << " in '" << zone << "'";
  }
}

TEST(Crontab, RefusesDaysThatNoneOfItsMonthsHas) {
  const std::pair<std::string, bool> cases[] = {
      {"0 0 * 30 feb", false},      {"0 0 * 31 2", false},     {"0 0 * 30,31 2", false},
      {"0 0 * 31 4,6,9,11", false}, {"0 0 * 31 4-6/2", false}, {"0 0 mon 31 apr", false},
      {"0 0 * 29 feb", true},       {"0 0 * 31 2,3", true},    {"0 0 * 28-31/3 2", true},
      {"0 0 * 31 4-7", true},       {"0 0 fri 13 *", true},    {"0 0 mon 29 2", true},
  };
  for (const auto& [fields, fires] : cases) {
    if (fires) {
      EXPECT_NO_THROW(Crontab(spec(fields)).next_after(at("2026-01-01T00:00:00Z"))) << fields;
    } else {
      EXPECT_THROW(Crontab(spec(fields)), base::Error) << fields;
    }
  }
}

TEST(PeriodicTask, TheDueTimeIsTheLatestMissedOne) {
  PeriodicTask hourly{.created = at("2026-01-31T06:20:00Z"), .crontab = spec("0 * * * *")};
  EXPECT_EQ(hourly.due_at(at("2026-01-31T06:59:59Z")), std::nullopt);
  EXPECT_EQ(hourly.due_at(at("2026-01-31T07:00:00Z")), at("2026-01-31T07:00:00Z"));
  hourly.last_run_at = at("2026-01-31T07:00:00Z");
  EXPECT_EQ(hourly.due_at(at("2026-01-31T07:30:00Z")), std::nullopt);
  // Down for three hours: one fire, for the latest due time.
  EXPECT_EQ(hourly.due_at(at("2026-01-31T10:20:00Z")), at("2026-01-31T10:00:00Z"));

  PeriodicTask every_five{.created = at("2026-01-31T06:20:00Z"),
                          .interval = to_duration(5, period_from_text("minutes"))};
  EXPECT_EQ(every_five.due_at(at("2026-01-31T06:20:00Z")), at("2026-01-31T06:20:00Z"));
  every_five.last_run_at = at("2026-01-31T10:00:00Z");
  EXPECT_EQ(every_five.due_at(at("2026-01-31T10:04:59Z")), std::nullopt);
  EXPECT_EQ(every_five.due_at(at("2026-01-31T10:17:00Z")), at("2026-01-31T10:15:00Z"));

  EXPECT_THROW(period_from_text("Minutes"), base::Error);
}

}  // namespace
}  // namespace voskel
