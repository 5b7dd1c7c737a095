#include "voskel/beat.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "fixture.h"
#include "support/threads.h"

BRIMOR_CONCURRENT_TESTS("BeatTest.");

namespace voskel {
namespace {

using ::testing::HasSubstr;
using tests::wait_until;

base::Time at(const std::string& text) { return base::parse_time(text).value(); }

// What a beat process holds of its own: connections, queue and clock.
struct BeatProcess {
  BeatProcess(const base::Settings& settings, const std::atomic<base::Time>& clock)
      : database(settings.database_url),
        cache(settings.cache_url),
        publisher(settings.broker_url),
        outbox(database, publisher),
        queue(settings, database, cache, publisher, outbox),
        beat(database, queue, outbox,
             {.tick = std::chrono::milliseconds(50), .clock = [&clock] { return clock.load(); }}) {}

  io::Database database;
  io::Cache cache;
  io::RabbitMQPublisher publisher;
  Outbox outbox;
  TaskQueue queue;
  Beat beat;
};

class BeatTest : public tests::QueueTest {
 protected:
  BeatTest() { db().execute_script(base::read_file(VOSKEL_SCHEDULE_MIGRATION)); }

  io::Connection& db() {
    if (!lease_) lease_.emplace(database_.acquire());
    return **lease_;
  }

  void add_interval_task(const std::string& name, int minutes, const std::string& created,
                         const std::string& kwargs = R"({"tag": "x"})") {
    db().execute(
        "WITH s AS (INSERT INTO voskel_interval_schedule (every, period) VALUES ($1, 'minutes')"
        " RETURNING id) INSERT INTO voskel_periodic_task"
        " (name, task, args, kwargs, interval_id, created)"
        " SELECT $2, 'test.periodic', '[1, \"two\"]', $3, id, $4 FROM s",
        {minutes, name, kwargs, at(created)});
  }

  void add_crontab_task(const std::string& name, const std::string& minute,
                        const std::string& created) {
    db().execute(
        "WITH s AS (INSERT INTO voskel_crontab_schedule (minute) VALUES ($1) RETURNING id)"
        " INSERT INTO voskel_periodic_task (name, task, crontab_id, created)"
        " SELECT $2, 'test.periodic', id, $3 FROM s",
        {minute, name, at(created)});
  }

  std::int64_t run_count(const std::string& name) {
    return db()
        .execute("SELECT total_run_count FROM voskel_periodic_task WHERE name = $1", {name})
        .scalar()
        .integer();
  }

  std::optional<io::Database::Lease> lease_;
  std::atomic<base::Time> clock_{at("2026-01-31T06:20:00Z")};
};

TEST_F(BeatTest, TwoBeatProcessesFireEachDueTimeOnce) {
  add_interval_task("every minute", 1, "2026-01-31T06:20:00Z");
  BeatProcess first(settings_, clock_);
  BeatProcess second(settings_, clock_);
  constexpr int kRounds = 15;
  std::atomic<int> fired = 0;
  std::vector<int> fired_by_round(kRounds, 0);
  std::barrier start(2);
  std::barrier done(2, [&]() noexcept { clock_.store(clock_.load() + std::chrono::minutes(1)); });
  const auto beat = [&](BeatProcess& process) {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      const int now_fired = process.beat.tick() + process.beat.tick();
      fired += now_fired;
      done.arrive_and_wait();
    }
  };
  std::thread one([&] { beat(first); });
  std::thread two([&] { beat(second); });
  one.join();
  two.join();

  EXPECT_EQ(fired.load(), kRounds);
  EXPECT_EQ(run_count("every minute"), kRounds);
  const std::vector<TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(messages[0].name, "test.periodic");
  EXPECT_EQ(base::Value(messages[0].args), base::Value(base::List{1, "two"}));
  EXPECT_EQ(base::Value(messages[0].kwargs), base::Value(base::Map{{"tag", "x"}}));
  EXPECT_EQ(db().execute("SELECT last_run_at FROM voskel_periodic_task").scalar().time(),
            at("2026-01-31T06:34:00Z"));
}

TEST_F(BeatTest, AMissedDueTimeFiresOnceAndBadTasksArePassedOver) {
  add_crontab_task("hourly", "0", "2026-01-31T06:20:00Z");
  add_interval_task("bad kwargs", 5, "2026-01-31T06:20:00Z", "[]");
  BeatProcess process(settings_, clock_);
  clock_ = at("2026-01-31T06:59:00Z");
  EXPECT_EQ(process.beat.tick(), 0);
  // Down from 07:00 to 10:20: one fire, for 10:00.
  clock_ = at("2026-01-31T10:20:00Z");
  EXPECT_EQ(process.beat.tick(), 1);
  EXPECT_EQ(process.beat.tick(), 0);
  EXPECT_EQ(run_count("hourly"), 1);
  EXPECT_EQ(run_count("bad kwargs"), 0);
  EXPECT_EQ(db().execute("SELECT last_run_at FROM voskel_periodic_task WHERE name = 'hourly'")
                .scalar()
                .time(),
            at("2026-01-31T10:00:00Z"));
  EXPECT_EQ(queued().size(), 1U);
}

TEST_F(BeatTest, AScheduleThatCannotFireIsLoggedOnceWhileItLasts) {
  // Stored before the schedules were checked: the 31st of February.
  add_crontab_task("never", "0", "2026-01-31T06:20:00Z");
  db().execute("UPDATE voskel_crontab_schedule SET day_of_month = '31', month_of_year = '2'");
  add_interval_task("bad kwargs", 5, "2026-01-31T06:20:00Z", "[]");
  BeatProcess process(settings_, clock_);
  const auto pass_log = [&] {
    testing::internal::CaptureStderr();
    process.beat.tick();
    return testing::internal::GetCapturedStderr();
  };
  const std::string first = pass_log();
  EXPECT_THAT(first, HasSubstr("Periodic task never cannot fire"));
  EXPECT_THAT(first, HasSubstr("never fires"));
  EXPECT_THAT(first, HasSubstr("Periodic task bad kwargs cannot fire"));
  EXPECT_EQ(pass_log(), "");
  EXPECT_EQ(pass_log(), "");
  // Mended, then broken again: logged anew.
  db().execute("UPDATE voskel_crontab_schedule SET day_of_month = '28'");
  EXPECT_EQ(pass_log(), "");
  db().execute("UPDATE voskel_crontab_schedule SET day_of_month = '30'");
  EXPECT_THAT(pass_log(), HasSubstr("Periodic task never cannot fire"));
}

TEST_F(BeatTest, ARunningBeatSeesChangedSchedulesWithinAPass) {
  clock_ = at("2026-01-31T06:20:30Z");
  add_crontab_task("hourly", "0", "2026-01-31T06:20:00Z");
  BeatProcess process(settings_, clock_);
  std::thread running([&] { process.beat.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run_count("hourly"), 0);
  // Every minute now: 06:21 is due from the next pass on.
  clock_ = at("2026-01-31T06:21:30Z");
  db().execute("UPDATE voskel_crontab_schedule SET minute = '*'");
  EXPECT_TRUE(wait_until([&] { return run_count("hourly") == 1; }, std::chrono::seconds(3)));
  db().execute("UPDATE voskel_periodic_task SET enabled = false");
  clock_ = at("2026-01-31T06:25:30Z");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  process.beat.stop();
  running.join();
  EXPECT_EQ(run_count("hourly"), 1);
  EXPECT_EQ(queued().size(), 1U);
}

}  // namespace
}  // namespace voskel
