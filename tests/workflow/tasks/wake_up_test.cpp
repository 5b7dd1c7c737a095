#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "support/threads.h"
#include "workflow/tasks/maintenance.h"

BRIMOR_CONCURRENT_TESTS("WakeUp.OverlappingWakeUpsContinueEachRunOnce");

namespace workflow::tasks::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Paused runs written straight into the table; no worker takes their continuations.
class WakeUp : public TaskTest {
 protected:
  models::RunId paused(const Value& args) {
    return observer
        .execute(
            "INSERT INTO workflow_workflow (name, status, args) VALUES ('r', 'awaiting', $1)"
            " RETURNING id",
            {io::Param::json(args)})
        .scalar()
        .id<models::RunId>();
  }
  std::string status_of(models::RunId run) {
    return observer.execute("SELECT status FROM workflow_workflow WHERE id = $1", {run})
        .scalar()
        .text();
  }

  const base::Time now = *base::parse_time("2030-06-01T12:00:00Z");
};

TEST_F(WakeUp, WakesTheRunsWhoseTimeOutHasPassed) {
  struct Case {
    const char* what;
    Value args;
    bool woken;
  };
  const std::vector<Case> cases = {
      {"a UTC text without offset, a second ago", Map{{"timeout", "2030-06-01 11:59:59"}}, true},
      {"an offset that puts it in the past", Map{{"timeout", "2030-06-01T13:30:00+02:00"}}, true},
      {"an offset that puts it in the future", Map{{"timeout", "2030-06-01T11:30:00-02:00"}},
       false},
      {"exactly now", Map{{"timeout", "2030-06-01T12:00:00Z"}}, false},
      {"epoch seconds in the past", Map{{"timeout", 1'900'000'000}}, true},
      {"zero", Map{{"timeout", 0}}, false},
      {"a plain word", Map{{"timeout", "soon"}}, false},
      {"no time-out", Map{}, false},
      {"args that are no map", List{"timeout"}, false},
  };
  std::vector<models::RunId> runs;
  runs.reserve(cases.size());
  for (const Case& each : cases) runs.push_back(paused(each.args));

  const std::vector<models::RunId> woken = resurrect(world.services, now);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool was_woken = std::ranges::find(woken, runs[i]) != woken.end();
    EXPECT_EQ(was_woken, cases[i].woken) << cases[i].what;
    EXPECT_EQ(status_of(runs[i]), cases[i].woken ? "active" : "awaiting") << cases[i].what;
  }
}

TEST_F(WakeUp, OverlappingWakeUpsContinueEachRunOnce) {
  std::vector<models::RunId> runs;
  for (int i = 0; i < 40; ++i) runs.push_back(paused(Map{{"timeout", "2030-01-01"}}));
  auto first = std::async(std::launch::async, [&] { return resurrect(world.services, now); });
  auto second = std::async(std::launch::async, [&] { return resurrect(world.services, now); });
  std::vector<models::RunId> woken = first.get();
  for (const models::RunId run : second.get()) woken.push_back(run);

  EXPECT_THAT(woken, UnorderedElementsAreArray(runs));
  const std::int64_t continuations =
      observer.execute("SELECT count(*) FROM voskel_outbox").scalar().integer();
  EXPECT_EQ(continuations, 0) << "every continuation is published";
  EXPECT_THAT(resurrect(world.services, now), IsEmpty());
}

}  // namespace
}  // namespace workflow::tasks::testing
