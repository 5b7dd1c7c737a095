#include "brimor/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brimor {
namespace {

using std::chrono::seconds;

struct Timeouts {
  int broker;
  int soft_limit;
  int hard_limit;
  // Empty when no warning is due.
  std::string says;
};

// A warning that fired on every start would teach operators to pass over warnings: it fires only
// where a task may stay unacknowledged for longer than the broker waits.
TEST(ConsumerTimeout, WarnsOnlyWhereATaskMayOutlastTheBrokersPatience) {
  const Timeouts cases[] = {
      {1800, 1800, 2400, "for 1800 s, while a task may run for 2400 s (VOSKEL_TASK_TIME_LIMIT)"},
      {2400, 1800, 2400, "for 2400 s, while a task may run for 2400 s"},
      {2401, 1800, 2400, ""},
      {86400, 1800, 2400, ""},
      {3000, 3600, 2400, "may run for 3600 s (VOSKELD_TASK_SOFT_TIME_LIMIT)"},
  };
  for (const Timeouts& each : cases) {
    base::Settings settings;
    settings.broker_consumer_timeout = seconds(each.broker);
    settings.voskeld_task_soft_time_limit = seconds(each.soft_limit);
    settings.voskel_task_time_limit = seconds(each.hard_limit);
    const auto doubt = consumer_timeout_doubt(settings);
    if (each.says.empty()) {
      EXPECT_EQ(doubt, std::nullopt) << each.broker;
    } else {
      ASSERT_TRUE(doubt.has_value()) << each.broker;
      EXPECT_THAT(*doubt, ::testing::HasSubstr(each.says));
    }
  }
}

}  // namespace
}  // namespace brimor
