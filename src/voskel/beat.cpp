#include "voskel/beat.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "voskel/schedules.h"

namespace voskel {
namespace {

constexpr base::Logger kLog("voskel.beat");

}  // namespace

Beat::Beat(io::Database& database, TaskQueue& queue, Outbox& outbox, BeatOptions options)
    : database_(database), queue_(queue), outbox_(outbox), options_(std::move(options)) {}

int Beat::tick() {
  const io::Database::Lease db = database_.acquire();
  int fired = 0;
  std::map<std::int64_t, std::string> failing;
  const auto failed = [&](std::int64_t id, const std::string& name, const std::string& why) {
    const auto known = failing_.find(id);
    if (known == failing_.end() || known->second != why) {
      kLog.error("Periodic task {} cannot fire, and is passed over while this lasts: {}", name,
                 why);
    }
    failing.insert_or_assign(id, why);
  };
  for (const PeriodicTask& task : load_periodic_tasks(*db, failed)) {
    try {
      const std::optional<base::Time> due = task.due_at(options_.clock());
      if (!due) continue;
      const OutboxEntry entry = queue_.stage(
          {.name = task.task, .args = task.args, .kwargs = task.kwargs, .priority = task.priority});
      {
        io::Transaction transaction(*db);
        if (!claim_due_time(*db, task, *due)) continue;
        db->execute(entry.insert());
        transaction.commit();
      }
      outbox_.dispatch(*db, std::span(&entry, 1));
      kLog.info("Fired {} ({}) due at {}", task.name, task.task, base::to_iso(*due));
      ++fired;
    } catch (const base::Error& error) {
      failed(task.id, task.name, error.what());
    }
  }
  failing_ = std::move(failing);
  return fired;
}

void Beat::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    try {
      tick();
    } catch (const std::exception& error) {
      kLog.warning("Beat pass failed: {}", error.what());
    }
    lock.lock();
    stopped_.wait_for(lock, options_.tick, [this] { return stopping_; });
  }
}

void Beat::stop() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

}  // namespace voskel
