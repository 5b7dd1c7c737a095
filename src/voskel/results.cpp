#include "voskel/results.h"

#include <array>
#include <optional>
#include <utility>

namespace voskel {
namespace {

constexpr std::array kStateNames{
    std::pair{TaskState::pending, std::string_view("pending")},
    std::pair{TaskState::started, std::string_view("started")},
    std::pair{TaskState::success, std::string_view("success")},
    std::pair{TaskState::failure, std::string_view("failure")},
    std::pair{TaskState::revoked, std::string_view("revoked")},
};

std::optional<TaskState> parse_state(const base::Value& text) {
  if (!text.is_text()) return std::nullopt;
  for (const auto& [state, name] : kStateNames) {
    if (name == text.as_text()) return state;
  }
  return std::nullopt;
}

std::string key(std::string_view kind, std::string_view id) {
  std::string key = "voskel:";
  key += kind;
  key += ':';
  key += id;
  return key;
}

}  // namespace

std::string_view to_text(TaskState state) {
  for (const auto& [known, name] : kStateNames) {
    if (known == state) return name;
  }
  return "pending";
}

std::string state_key(std::string_view task_id) { return key("state", task_id); }
std::string revoked_key(std::string_view task_id) { return key("revoked", task_id); }
std::string starts_key(std::string_view message_id) { return key("starts", message_id); }

TaskStatus Results::status(std::string_view task_id) {
  if (revoked(task_id)) return {.state = TaskState::revoked};
  const std::optional<base::Value> entry = cache_.get(state_key(task_id));
  if (!entry) return {};
  const std::optional<TaskState> state = parse_state((*entry)["state"]);
  if (!state) return {};
  return {.state = *state, .result = (*entry)["result"]};
}

bool Results::revoked(std::string_view task_id) {
  return cache_.get(revoked_key(task_id)).has_value();
}

void Results::revoke(std::string_view task_id) {
  cache_.set(revoked_key(task_id), true, kResultLifetime);
}

void Results::started(std::string_view task_id) {
  cache_.set(state_key(task_id), base::Map{{"state", to_text(TaskState::started)}},
             kResultLifetime);
}

void Results::succeeded(std::string_view task_id, const base::Value& result) {
  cache_.set(state_key(task_id),
             base::Map{{"state", to_text(TaskState::success)}, {"result", result}},
             kResultLifetime);
}

void Results::failed(std::string_view task_id, const base::Error& error) {
  const base::Map details{
      {"kind", error.kind()}, {"text", error.what()}, {"payload", error.payload()}};
  cache_.set(
      state_key(task_id),
      base::Map{
          {"state", to_text(TaskState::failure)}, {"result", error.what()}, {"error", details}},
      kResultLifetime);
}

std::int64_t Results::count_start(std::string_view message_id) {
  return cache_.increment(starts_key(message_id), 0, kResultLifetime);
}

void Results::uncount_start(std::string_view message_id, std::int64_t count) {
  cache_.set(starts_key(message_id), count - 1, kResultLifetime);
}

}  // namespace voskel
