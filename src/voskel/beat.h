#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/time.h"
#include "io/postgres.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"

namespace voskel {

struct BeatOptions {
  // How often the schedules are read again and what is due is fired.
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  std::function<base::Time()> clock = base::now;
};

// The periodic scheduler. Each pass reads the enabled periodic tasks afresh, so a changed schedule
// counts from the next pass on. A due time fires once however many beat processes run: each
// claims it with a conditional update of the task's last_run_at, in the transaction that stages
// the task in the outbox, and only the winner's task is sent.
class Beat {
 public:
  Beat(io::Database& database, TaskQueue& queue, Outbox& outbox, BeatOptions options = {});

  // One pass; says how many tasks it fired. A periodic task that cannot be read or fired is passed
  // over, and logged when its error is new: a schedule that stays broken is logged once, not at
  // every pass. Runs on one thread at a time.
  int tick();
  // Passes until stop(). Losing the database only delays the next pass.
  void run();
  void stop();

 private:
  io::Database& database_;
  TaskQueue& queue_;
  Outbox& outbox_;
  BeatOptions options_;
  // The error last logged for each periodic task that failed in the last pass, by its id.
  std::map<std::int64_t, std::string> failing_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

}  // namespace voskel
