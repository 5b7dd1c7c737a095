#include "voskel/message.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"

namespace voskel {
namespace {

const std::string& text_entry(const base::Map& body, std::string_view key) {
  const base::Value* value = body.find(key);
  if (value == nullptr || !value->is_text() || value->as_text().empty()) {
    throw base::value_error("A task message needs the text \"{}\"", key);
  }
  return value->as_text();
}

std::optional<int> priority_entry(const base::Map& body) {
  const base::Value& value = body["priority"];
  if (value.is_null()) return std::nullopt;
  if (!value.is_integer()) throw base::value_error("A task's priority must be an integer or null");
  return static_cast<int>(std::clamp<std::int64_t>(value.as_integer(), 0, kMaxPriority));
}

}  // namespace

io::QueueSpec task_queue_spec() {
  return {.name = std::string(kTaskQueue), .max_priority = kMaxPriority};
}

void declare_queues(const base::Settings& settings) {
  io::declare_queue(settings.broker_url, task_queue_spec());
}

io::Message encode(const TaskMessage& task) {
  std::optional<int> priority;
  if (task.priority) priority = std::clamp(*task.priority, 0, kMaxPriority);
  const base::Map body{
      {"task", task.name}, {"task_id", task.task_id}, {"id", task.id},
      {"args", task.args}, {"kwargs", task.kwargs},   {"priority", priority},
  };
  return {.route = {.exchange = "", .routing_key = std::string(kTaskQueue)},
          .body = base::to_json(body),
          .priority = priority,
          .message_id = task.id};
}

TaskMessage decode(std::string_view text) {
  const std::optional<base::Value> parsed = base::try_parse_json(text);
  if (!parsed || !parsed->is_map()) throw base::value_error("A task message must be a JSON object");
  const base::Map& body = parsed->as_map();
  const base::Value& args = body["args"];
  const base::Value& kwargs = body["kwargs"];
  if (!args.is_null() && !args.is_list()) throw base::value_error("A task's args must be a list");
  if (!kwargs.is_null() && !kwargs.is_map())
    throw base::value_error("A task's kwargs must be a map");
  return {.name = text_entry(body, "task"),
          .task_id = text_entry(body, "task_id"),
          .id = text_entry(body, "id"),
          .args = args.is_list() ? args.as_list() : base::List{},
          .kwargs = kwargs.is_map() ? kwargs.as_map() : base::Map{},
          .priority = priority_entry(body)};
}

}  // namespace voskel
