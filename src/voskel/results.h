#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "io/cache.h"
#include "voskel/task_queue.h"

namespace voskel {

// How long states, results, revocations and delivery counts stay in the cache.
inline constexpr std::chrono::seconds kResultLifetime = std::chrono::hours(24);

// The cache keys. A state entry is {"state": "success", "result": ...}, and a failure's also holds
// "error": {"kind", "text", "payload"}.
std::string state_key(std::string_view task_id);
std::string revoked_key(std::string_view task_id);
// How often a message has started without finishing cleanly.
std::string starts_key(std::string_view message_id);

// What the cache knows of tasks, by task id. Throws base::Unavailable while the cache is down.
class Results {
 public:
  explicit Results(io::Cache& cache) : cache_(cache) {}

  // Revoked wins over whatever an execution stored.
  TaskStatus status(std::string_view task_id);
  bool revoked(std::string_view task_id);
  void revoke(std::string_view task_id);

  void started(std::string_view task_id);
  void succeeded(std::string_view task_id, const base::Value& result);
  void failed(std::string_view task_id, const base::Error& error);

  // Counts one more start of the message, and gives the count.
  std::int64_t count_start(std::string_view message_id);
  // Takes back a start that ended without the worker dying: `count` is what count_start() gave.
  void uncount_start(std::string_view message_id, std::int64_t count);

 private:
  io::Cache& cache_;
};

}  // namespace voskel
