#include "base/deadline.h"

#include <algorithm>
#include <thread>

namespace base {
namespace {

// How long one sleep lasts at most, so that a sleeping thread notices a deadline promptly.
constexpr std::chrono::milliseconds kSlice{100};

}  // namespace

Deadline Deadline::after(Duration limit) {
  Deadline deadline;
  const Clock::time_point start = Clock::now();
  // A limit too long to add passes no sooner than never.
  if (limit < std::chrono::duration_cast<Duration>(Clock::time_point::max() - start)) {
    deadline.end_ = start + limit;
  }
  return deadline;
}

bool Deadline::passed() const { return end_ != Clock::time_point::max() && Clock::now() >= end_; }

void Deadline::check() const {
  if (passed()) throw SoftTimeLimitExceeded();
}

Duration Deadline::bound(Duration wanted) const {
  if (end_ == Clock::time_point::max()) return wanted;
  const auto left = std::chrono::duration_cast<Duration>(end_ - Clock::now());
  if (left <= Duration::zero()) throw SoftTimeLimitExceeded();
  return std::min(wanted, left);
}

void Deadline::sleep(Duration length) const {
  check();
  const Clock::time_point wake = Clock::now() + length;
  for (Clock::time_point now = Clock::now(); now < wake; now = Clock::now()) {
    check();
    std::this_thread::sleep_for(std::min({wake - now, end_ - now, Clock::duration(kSlice)}));
  }
  check();
}

}  // namespace base
