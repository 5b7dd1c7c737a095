#include "base/deadline.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Deadline, DefaultNeverPasses) {
  const Deadline never;
  EXPECT_FALSE(never.passed());
  EXPECT_NO_THROW(never.check());
  EXPECT_EQ(never.bound(Duration(24h)), Duration(24h));
  EXPECT_FALSE(Deadline::after(Duration::max()).passed());
}

TEST(Deadline, PassedDeadlineThrowsSoftTimeLimitExceeded) {
  const Deadline gone = Deadline::after(Duration::zero());
  EXPECT_TRUE(gone.passed());
  EXPECT_THROW(gone.check(), SoftTimeLimitExceeded);
  EXPECT_THROW(gone.bound(1s), SoftTimeLimitExceeded);
  EXPECT_THROW(gone.sleep(Duration::zero()), SoftTimeLimitExceeded);
  try {
    gone.check();
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), "SoftTimeLimitExceeded");
  }
}

TEST(Deadline, BoundCutsToTheTimeLeft) {
  const Deadline deadline = Deadline::after(1h);
  EXPECT_EQ(deadline.bound(10s), Duration(10s));
  const Duration cut = deadline.bound(2h);
  EXPECT_LE(cut, Duration(1h));
  EXPECT_GT(cut, Duration(59min));
}

TEST(Deadline, SleepReturnsWhenTheDeadlineIsLater) {
  const auto start = Clock::now();
  Deadline::after(1h).sleep(30ms);
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Deadline, SleepEndsAtTheDeadline) {
  const auto start = Clock::now();
  EXPECT_THROW(Deadline::after(50ms).sleep(1h), SoftTimeLimitExceeded);
  const auto slept = Clock::now() - start;
  EXPECT_GE(slept, 50ms);
  EXPECT_LT(slept, 5s);
}

}  // namespace
}  // namespace base
