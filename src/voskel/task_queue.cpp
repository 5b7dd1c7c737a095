#include "voskel/task_queue.h"

#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "voskel/message.h"
#include "voskel/results.h"

namespace voskel {
namespace {

constexpr base::Logger kLog("voskel.queue");

TaskMessage task_of(Submission& submission, const base::Settings& settings) {
  TaskMessage task{.name = std::move(submission.name),
                   .task_id = std::move(submission.task_id),
                   .id = base::random_uuid(),
                   .args = std::move(submission.args),
                   .kwargs = std::move(submission.kwargs),
                   .priority = submission.priority};
  if (task.task_id.empty()) task.task_id = base::random_uuid();
  if (!task.priority && settings.enable_priority) task.priority = settings.normal_priority;
  return task;
}

}  // namespace

TaskQueue::TaskQueue(const base::Settings& settings, io::Database& database, io::Cache& cache,
                     io::RabbitMQPublisher& publisher, Outbox& outbox)
    : settings_(settings),
      database_(database),
      cache_(cache),
      publisher_(publisher),
      outbox_(outbox) {}

std::string TaskQueue::submit(Submission submission) {
  const std::optional<base::Time> start_time = submission.start_time;
  const TaskMessage task = task_of(submission, settings_);
  const std::string& task_id = task.task_id;
  OutboxEntry entry = OutboxEntry::of(encode(task));
  if (!start_time) {
    try {
      publisher_.publish(entry.message);
      return task_id;
    } catch (const base::Unavailable& error) {
      // The outbox holds it until the broker is back.
      kLog.warning("Queued task {} in the outbox: {}", task_id, error.what());
    }
  }
  entry.due = start_time;
  const io::Database::Lease db = database_.acquire();
  db->execute(entry.insert());
  // A start time that has passed already needs no wait for the sweep.
  if (start_time) outbox_.dispatch(*db, std::span(&entry, 1));
  return task_id;
}

OutboxEntry TaskQueue::stage(Submission submission) const {
  OutboxEntry entry = OutboxEntry::of(encode(task_of(submission, settings_)));
  entry.due = submission.start_time;
  return entry;
}

TaskStatus TaskQueue::status(std::string_view task_id) { return Results(cache_).status(task_id); }

void TaskQueue::revoke(std::string_view task_id) {
  Results(cache_).revoke(task_id);
  // The body is JSON for the task queue's rows alone.
  database_.acquire()->execute(
      "DELETE FROM voskel_outbox WHERE CASE WHEN exchange = '' AND routing_key = $1 "
      "THEN body::json->>'task_id' = $2 ELSE false END",
      {std::string(kTaskQueue), task_id});
}

std::int64_t TaskQueue::purge() {
  return io::purge_queue(settings_.broker_url, std::string(kTaskQueue));
}

}  // namespace voskel
