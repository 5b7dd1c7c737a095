#include "voskel/executor.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/deadline.h"
#include "base/log.h"
#include "base/time.h"
#include "voskel/outbox.h"

namespace voskel {
namespace {

constexpr base::Logger kLog("voskel.worker");

// When a message that must come again is due.
constexpr auto kAgainDelay = std::chrono::seconds(1);
// Before a message goes back to the queue at once, so that it does not circle while the servers
// are down.
constexpr auto kRequeuePause = std::chrono::seconds(1);

// Whether a message that has started too often is decoded whole all the same: a small one cannot
// be what killed its workers, and the failure hooks of small tasks read their arguments.
constexpr std::size_t kSmallBody = 64 * 1024;

// A hook's own failure is only logged: the task's outcome is recorded already.
template <class Hook>
void run_hook(std::string_view hook_name, const TaskMessage& task, Hook&& hook) {
  try {
    std::forward<Hook>(hook)();
  } catch (const TryLater&) {
    throw;
  } catch (const base::Unavailable&) {
    throw;
  } catch (const base::Error& error) {
    kLog.error("{} of task {} ({}) failed: {}", hook_name, task.name, task.task_id, error.repr());
  } catch (const std::exception& error) {
    kLog.error("{} of task {} ({}) failed: {}", hook_name, task.name, task.task_id, error.what());
  } catch (...) {
    kLog.error("{} of task {} ({}) failed", hook_name, task.name, task.task_id);
  }
}

base::Error internal_error(const TaskMessage& task, std::string_view text) {
  kLog.error("Task {} ({}) ended by an unexpected exception: {}", task.name, task.task_id, text);
  return {"InternalError", std::string(text)};
}

}  // namespace

Executor::Executor(const base::Settings& settings, io::Database& database, io::Cache& cache,
                   const Registry& registry)
    : settings_(settings), database_(database), results_(cache), registry_(registry) {}

Disposition Executor::execute(const io::Delivery& delivery) {
  TaskMessage task;
  try {
    task = decode_head(delivery.body);
  } catch (const base::Error& error) {
    kLog.error("Dropped message {} that is no task: {}", delivery.message_id, error.what());
    return Disposition::ack;
  }
  std::optional<std::int64_t> starts;
  try {
    attempt(delivery.body, task, starts);
    return Disposition::ack;
  } catch (const TryLater& reason) {
    return again(delivery, task, starts, reason.what());
  } catch (const base::Unavailable& reason) {
    return again(delivery, task, starts, reason.what());
  } catch (const std::exception& error) {
    // Recording the outcome failed for another reason than a lost server. This start still
    // counts, so that a fault that stays ends as a WorkerLostError rather than circling forever.
    kLog.error("Task {} ({}) could not be recorded: {}", task.name, task.task_id, error.what());
    return again(delivery, task, std::nullopt, error.what());
  }
}

void Executor::attempt(std::string_view body, TaskMessage& task,
                       std::optional<std::int64_t>& starts) {
  if (results_.revoked(task.task_id)) {
    kLog.info("Dropped message {} of revoked task {} ({})", task.id, task.name, task.task_id);
    return;
  }
  // Counted before the arguments are decoded, since decoding them may be what kills the worker:
  // a large message that has started too often fails without them.
  starts = results_.count_start(task.id);
  if (*starts <= kMaxStarts || body.size() <= kSmallBody) {
    try {
      task = decode(body);
    } catch (const base::Error& error) {
      kLog.error("Dropped message {} that is no task: {}", task.id, error.what());
      return;
    }
  }
  results_.started(task.task_id);
  const TaskCall call{.name = task.name,
                      .task_id = task.task_id,
                      .message_id = task.id,
                      .args = task.args,
                      .kwargs = task.kwargs,
                      .priority = task.priority,
                      .deadline = soft_deadline(settings_)};
  const Registry::Factory* factory = registry_.find(task.name);
  if (factory == nullptr) {
    kLog.error("Received unregistered task {} ({})", task.name, task.task_id);
    return fail(nullptr, task, {"NotRegistered", fmt::format("No task is named '{}'", task.name)});
  }
  std::unique_ptr<Execution> execution;
  try {
    execution = (*factory)(call);
  } catch (const TryLater&) {
    throw;
  } catch (const base::Unavailable&) {
    throw;
  } catch (const base::Error& error) {
    return fail(nullptr, task, error);
  } catch (const std::exception& error) {
    return fail(nullptr, task, internal_error(task, error.what()));
  } catch (...) {
    return fail(nullptr, task, internal_error(task, "an exception of unknown type"));
  }
  if (*starts > kMaxStarts) {
    kLog.error("Task {} ({}): message {} started {} times", task.name, task.task_id, task.id,
               *starts);
    const base::Error lost("WorkerLostError",
                           fmt::format("Worker exited prematurely: the task started {} times "
                                       "without finishing",
                                       *starts - 1));
    return fail(execution.get(), task, lost);
  }
  finish(*execution, task);
}

void Executor::finish(Execution& execution, const TaskMessage& task) {
  base::Value result;
  try {
    result = execution.run();
  } catch (const TryLater&) {
    throw;
  } catch (const base::Unavailable&) {
    throw;
  } catch (const base::Error& error) {
    return fail(&execution, task, error);
  } catch (const std::exception& error) {
    return fail(&execution, task, internal_error(task, error.what()));
  } catch (...) {
    return fail(&execution, task, internal_error(task, "an exception of unknown type"));
  }
  results_.succeeded(task.task_id, result);
  run_hook("after_return", task, [&] { execution.after_return(); });
}

void Executor::fail(Execution* execution, const TaskMessage& task, const base::Error& error) {
  kLog.info("Task {} ({}) failed: {}", task.name, task.task_id, error.kind());
  results_.failed(task.task_id, error);
  if (execution != nullptr) run_hook("on_failure", task, [&] { execution->on_failure(error); });
}

Disposition Executor::again(const io::Delivery& delivery, const TaskMessage& task,
                            std::optional<std::int64_t> starts, std::string_view reason) {
  kLog.info("Task {} ({}) comes again: {}", task.name, task.task_id, reason);
  try {
    // The worker did not die under this start.
    if (starts) results_.uncount_start(task.id, *starts);
  } catch (const std::exception& error) {
    kLog.warning("Message {} keeps a start too many: {}", task.id, error.what());
  }
  try {
    OutboxEntry entry =
        OutboxEntry::of({.route = {.exchange = "", .routing_key = std::string(kTaskQueue)},
                         .body = delivery.body,
                         .priority = task.priority,
                         .message_id = task.id});
    entry.due = base::now() + kAgainDelay;
    database_.acquire()->execute(entry.insert());
    return Disposition::ack;
  } catch (const std::exception& error) {
    kLog.warning("Task {} ({}) goes back to the queue: {}", task.name, task.task_id, error.what());
    std::this_thread::sleep_for(kRequeuePause);
    return Disposition::requeue;
  }
}

}  // namespace voskel
