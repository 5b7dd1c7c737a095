#include "workflow/utility/schedule_records.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "io/postgres.h"
#include "support/servers.h"

namespace workflow::utility {
namespace {

class ScheduleRecordsTest : public ::testing::Test {
 protected:
  std::int64_t rows(const std::string& table) {
    return db_.execute("SELECT count(*) FROM " + table).scalar().integer();
  }

  io::Connection db_{test::slot().database_url};
};

std::string kind_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::Error& error) {
    return error.kind() + ": " + error.what();
  }
  return "no error";
}

TEST_F(ScheduleRecordsTest, ACrontabFillsInItsDefaultsAndIsReused) {
  base::Map empty;
  const base::Value hourly = create_cron_schedule(db_, empty);
  EXPECT_EQ(hourly["minute"], base::Value("0"));
  for (const char* field : {"hour", "day_of_week", "day_of_month", "month_of_year"}) {
    EXPECT_EQ(hourly[field], base::Value("*")) << field;
  }
  EXPECT_EQ(hourly["timezone"], base::Value("UTC"));

  base::Map at_nine{{"hour", "9"}, {"type", "crontab"}, {"timezone", "Europe/Berlin"}};
  const base::Value nine = create_cron_schedule(db_, at_nine);
  EXPECT_EQ(nine["minute"], base::Value("0"));
  EXPECT_EQ(nine["hour"], base::Value("9"));
  EXPECT_EQ(nine["timezone"], base::Value("Europe/Berlin"));
  // The caller's map loses its type and its zone.
  EXPECT_EQ(base::Value(at_nine), base::Value(base::Map{{"hour", "9"}}));

  base::Map again{{"hour", 9}, {"timezone", "Europe/Berlin"}, {"type", "other"}};
  EXPECT_EQ(create_cron_schedule(db_, again)["id"], nine["id"]);
  // A false zone stays in the map and means the default one.
  base::Map no_zone{{"timezone", ""}};
  EXPECT_EQ(create_cron_schedule(db_, no_zone)["id"], hourly["id"]);
  EXPECT_EQ(base::Value(no_zone), base::Value(base::Map{{"timezone", ""}}));
  EXPECT_EQ(rows("voskel_crontab_schedule"), 2);
}

TEST_F(ScheduleRecordsTest, ACrontabTakesOnlyKnownFieldsZonesAndNotation) {
  base::Map zone{{"timezone", "Mars/Olympus"}, {"type", "crontab"}};
  EXPECT_EQ(kind_of([&] { create_cron_schedule(db_, zone); }),
            "UnknownTimeZoneError: 'Mars/Olympus'");
  EXPECT_FALSE(zone.contains("timezone"));
  base::Map path{{"timezone", "../../etc/passwd"}};
  EXPECT_EQ(kind_of([&] { create_cron_schedule(db_, path); }),
            "UnknownTimeZoneError: '../../etc/passwd'");
  base::Map field{{"minute", "5"}, {"id; DROP TABLE x", "1"}};
  EXPECT_EQ(kind_of([&] { create_cron_schedule(db_, field); }).substr(0, 42),
            "FieldError: Cannot resolve keyword 'id; DR");
  base::Map notation{{"minute", "61"}};
  EXPECT_EQ(kind_of([&] { create_cron_schedule(db_, notation); }).substr(0, 10), "ValueError");
  base::Map list{{"hour", base::List{1}}};
  EXPECT_EQ(kind_of([&] { create_cron_schedule(db_, list); }).substr(0, 10), "ValueError");
  EXPECT_EQ(rows("voskel_crontab_schedule"), 0);
}

TEST_F(ScheduleRecordsTest, AnIntervalIsCheckedThenFoundOrMade) {
  const base::Value five = create_interval_schedule(db_, {{"every", 5}, {"period", "minutes"}});
  EXPECT_EQ(five["every"], base::Value(5));
  EXPECT_EQ(five["period"], base::Value("minutes"));
  EXPECT_EQ(create_interval_schedule(db_, {{"every", "5"}, {"period", "minutes"}})["id"],
            five["id"]);
  EXPECT_NE(create_interval_schedule(db_, {{"every", 5}, {"period", "days"}})["id"], five["id"]);

  const std::pair<base::Map, std::string> errors[] = {
      {{{"period", "minutes"}}, "ValueError: "},
      {{{"every", 0}, {"period", "minutes"}}, "ValueError: "},
      {{{"every", ""}, {"period", "minutes"}}, "ValueError: "},
      {{{"every", 5}, {"period", "Minutes"}},
       "ValueError: Invalid period type given for schedules"},
      {{{"every", 5}}, "ValueError: Invalid period type given for schedules"},
      {{{"every", 5}, {"period", 3}}, "ValueError: Invalid period type given for schedules"},
      {{{"every", -2}, {"period", "days"}},
       "ValueError: The interval must be a positive whole number, not -2"},
      {{{"every", "soon"}, {"period", "days"}},
       "ValueError: The interval must be a positive whole number, not 'soon'"},
  };
  for (const auto& [schedule, error] : errors) {
    EXPECT_EQ(kind_of([&] { create_interval_schedule(db_, schedule); }), error)
        << base::Value(schedule).repr();
  }
  EXPECT_EQ(rows("voskel_interval_schedule"), 2);
}

}  // namespace
}  // namespace workflow::utility
