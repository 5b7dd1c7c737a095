#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/time.h"
#include "base/value.h"
#include "io/cache.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "voskel/outbox.h"

namespace voskel {

struct Submission {
  std::string name;
  base::List args;
  base::Map kwargs;
  // A new one is drawn when empty.
  std::string task_id;
  std::optional<int> priority;
  // Until then the task waits in the outbox and holds no worker.
  std::optional<base::Time> start_time;
};

enum class TaskState : std::uint8_t { pending, started, success, failure, revoked };

std::string_view to_text(TaskState state);

struct TaskStatus {
  TaskState state = TaskState::pending;
  // What the task returned, or the text of the error that ended it.
  base::Value result;
};

// The submitting side of the task queue. Thread-safe.
class TaskQueue {
 public:
  TaskQueue(const base::Settings& settings, io::Database& database, io::Cache& cache,
            io::RabbitMQPublisher& publisher, Outbox& outbox);

  // Gives the task id once the task is durably queued.
  std::string submit(Submission submission);
  // For a task that belongs to a database transaction.
  OutboxEntry stage(Submission submission) const;

  // Kept for a day. An unknown id is pending.
  TaskStatus status(std::string_view task_id);
  // No message of this task id is executed from now on.
  void revoke(std::string_view task_id);
  // Empties the queue and says how many tasks it held. The outbox stays.
  std::int64_t purge();

 private:
  const base::Settings& settings_;
  io::Database& database_;
  io::Cache& cache_;
  io::RabbitMQPublisher& publisher_;
  Outbox& outbox_;
};

}  // namespace voskel
