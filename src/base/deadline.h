#pragma once

#include <chrono>

#include "base/error.h"
#include "base/time.h"

namespace base {

class SoftTimeLimitExceeded : public Error {
 public:
  SoftTimeLimitExceeded() : Error("SoftTimeLimitExceeded", "SoftTimeLimitExceeded") {}
};

// When the current task must be done. Whatever loops, sleeps or waits on the network checks it.
class Deadline {
 public:
  // Never passes.
  Deadline() = default;
  static Deadline after(Duration limit);

  bool passed() const;
  // Throws SoftTimeLimitExceeded once passed.
  void check() const;
  // `wanted`, cut to the time that is left. Throws SoftTimeLimitExceeded when none is.
  Duration bound(Duration wanted) const;
  // Throws SoftTimeLimitExceeded if the deadline comes first.
  void sleep(Duration length) const;

 private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point end_ = Clock::time_point::max();
};

}  // namespace base
