#include "utility/schedules.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "io/postgres.h"
#include "support/servers.h"

namespace utility {
namespace {

TEST(FetchScheduleByName, GivesThePeriodicTaskWithItsSchedule) {
  io::Connection db(test::slot().database_url);
  db.execute(
      "WITH s AS (INSERT INTO voskel_crontab_schedule (minute, hour) VALUES ('0', '9') RETURNING"
      " id) INSERT INTO voskel_periodic_task (name, task, crontab_id, last_run_at)"
      " SELECT 'Nightly', 'workflow.tasks.rep_task', id, '2026-01-31T09:00:00Z' FROM s");
  db.execute(
      "WITH s AS (INSERT INTO voskel_interval_schedule (every, period) VALUES (5, 'minutes')"
      " RETURNING id) INSERT INTO voskel_periodic_task (name, task, interval_id)"
      " SELECT 'Often', 'workflow.tasks.rep_task', id FROM s");

  const base::Value nightly = fetch_schedule_by_name(db, "Nightly");
  EXPECT_EQ(nightly["task"], base::Value("workflow.tasks.rep_task"));
  EXPECT_EQ(nightly["last_run_at"].text().substr(0, 19), "2026-01-31T09:00:00");
  EXPECT_EQ(nightly["crontab"]["hour"], base::Value("9"));
  EXPECT_TRUE(nightly["interval"].is_null());
  const base::Value often = fetch_schedule_by_name(db, "Often");
  EXPECT_TRUE(often["last_run_at"].is_null());
  EXPECT_EQ(often["interval"]["every"], base::Value(5));

  for (const char* name : {"nightly", "Nightly ", "%"}) {
    try {
      fetch_schedule_by_name(db, name);
      ADD_FAILURE() << name;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.kind(), "DoesNotExist") << name;
    }
  }
}

}  // namespace
}  // namespace utility
