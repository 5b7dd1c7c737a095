#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/value.h"
#include "io/consumer.h"
#include "io/publisher.h"

namespace voskel {

// Every task travels on this one queue, over the default exchange.
inline constexpr std::string_view kTaskQueue = "brimor.tasks";
inline constexpr int kMaxPriority = 9;

io::QueueSpec task_queue_spec();
// Creates the task queue if it is missing; safe to repeat. Throws base::Unavailable.
void declare_queues(const base::Settings& settings);

// A task as it travels: the JSON body
//   {"task": name, "task_id": ..., "id": ..., "args": [...], "kwargs": {...}, "priority": n or
//   null}
// sent with "id" as the message id.
struct TaskMessage {
  std::string name;
  std::string task_id;
  // The message's own id.
  std::string id;
  base::List args;
  base::Map kwargs;
  // From 0 to kMaxPriority; null sends the message without one.
  std::optional<int> priority;
};

// A persistent message to the task queue. A priority outside 0 to kMaxPriority is brought inside.
io::Message encode(const TaskMessage& task);
// Throws ValueError, saying what is wrong, for a body that is no task.
TaskMessage decode(std::string_view body);
// The task without its arguments: the body is read through, but no more than its name, ids and
// priority are kept. Throws as decode() does for a body that is no task.
TaskMessage decode_head(std::string_view body);

}  // namespace voskel
