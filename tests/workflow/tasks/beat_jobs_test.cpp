#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "voskel/beat.h"
#include "workflow/tasks/maintenance.h"

namespace workflow::tasks::testing {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

class BeatJobs : public TaskTest {
 protected:
  BeatJobs() { observer.execute_script("DELETE FROM voskel_periodic_task;"); }

  std::vector<std::string> jobs() {
    std::vector<std::string> out;
    for (const io::Row& row : observer.execute(
             "SELECT t.task, t.enabled, i.every, i.period FROM voskel_periodic_task t"
             " JOIN voskel_interval_schedule i ON i.id = t.interval_id ORDER BY t.task")) {
      out.push_back(fmt::format("{} {} every {} {}", row[0].text(), row[1].boolean() ? "on" : "off",
                                row[2].integer(), row[3].text()));
    }
    return out;
  }
};

TEST_F(BeatJobs, BeatFiresTheTimeOutsWatchdogAndWakeUpOncePerInterval) {
  schedule_maintenance(observer, seconds(60));
  schedule_maintenance(observer, seconds(60));
  EXPECT_THAT(jobs(),
              ElementsAre("workflow.tasks.awaiting_playbook_timeout_task on every 60 seconds",
                          "workflow.tasks.resurrect_task on every 60 seconds",
                          "workflow.tasks.terminate_long_running_pb on every 60 seconds"));

  base::Time now = base::now();
  const voskel::BeatOptions options{.clock = [&now] { return now; }};
  voskel::Beat first(world.database, world.tasks, world.outbox, options);
  voskel::Beat second(world.database, world.tasks, world.outbox, options);
  EXPECT_EQ(first.tick() + second.tick(), 3);
  now += seconds(30);
  EXPECT_EQ(first.tick() + second.tick(), 0);
  now += seconds(31);
  EXPECT_EQ(second.tick() + first.tick(), 3);

  schedule_maintenance(observer, seconds(0));
  EXPECT_THAT(jobs(),
              ElementsAre("workflow.tasks.awaiting_playbook_timeout_task off every 60 seconds",
                          "workflow.tasks.resurrect_task off every 60 seconds",
                          "workflow.tasks.terminate_long_running_pb off every 60 seconds"));
  now += seconds(61);
  EXPECT_EQ(first.tick(), 0);
}

}  // namespace
}  // namespace workflow::tasks::testing
