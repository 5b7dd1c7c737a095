#include "voskel/message.h"

#include <algorithm>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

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

namespace json = boost::json;

// Keeps the texts and the priority at the top of a task body and passes over everything below.
class HeadReader {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  // The top-level entries that are kept; the others are null.
  base::Map head;
  bool top_is_map = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return open(false); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(true); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (kept()) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view last, std::size_t, json::error_code&) {
    if (kept()) {
      text_.append(last.data(), last.size());
      head.set(current_, std::move(text_));
    }
    text_.clear();
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view last, std::size_t, json::error_code&) {
    if (depth_ == 1) {
      key_.append(last.data(), last.size());
      current_ = key_;
      key_.clear();
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t number, json::string_view, json::error_code&) {
    if (kept()) head.set(current_, number);
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) {
    if (kept()) head.set(current_, nullptr);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // A value of another kind under a kept key is kept as a float, which no check accepts.
  bool scalar() {
    if (kept()) head.set(current_, 0.5);
    return true;
  }
  bool open(bool is_map) {
    if (depth_ == 0) top_is_map = is_map;
    if (depth_ == 1) current_.clear();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool kept() const {
    return depth_ == 1 && (current_ == "task" || current_ == "task_id" || current_ == "id" ||
                           current_ == "priority");
  }

  int depth_ = 0;
  std::string key_;
  std::string current_;
  std::string text_;
};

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

TaskMessage decode_head(std::string_view text) {
  json::parse_options options;
  options.max_depth = base::kMaxDepth;
  json::basic_parser<HeadReader> parser(options);
  json::error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  const HeadReader& reader = parser.handler();
  if (error || used < text.size() || !reader.top_is_map) {
    throw base::value_error("A task message must be a JSON object");
  }
  return {.name = text_entry(reader.head, "task"),
          .task_id = text_entry(reader.head, "task_id"),
          .id = text_entry(reader.head, "id"),
          .priority = priority_entry(reader.head)};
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
