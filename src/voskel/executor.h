#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/settings.h"
#include "io/cache.h"
#include "io/consumer.h"
#include "io/postgres.h"
#include "voskel/message.h"
#include "voskel/results.h"
#include "voskel/task.h"

namespace voskel {

// A message that has started this often without its worker finishing it is not run again.
inline constexpr std::int64_t kMaxStarts = 5;

// What the worker does with a delivery once its execution is over.
enum class Disposition : std::uint8_t {
  ack,
  // Back to the queue at once: the database could not hold the message meanwhile.
  requeue,
};

// Executes deliveries of the task queue: records the states, runs the task and its hooks, and
// decides whether the message is done. Any number of threads may share it.
class Executor {
 public:
  Executor(const base::Settings& settings, io::Database& database, io::Cache& cache,
           const Registry& registry);

  // Never throws: whatever a task does, the worker goes on.
  Disposition execute(const io::Delivery& delivery);

 private:
  // Throws TryLater or base::Unavailable when the message must come again.
  // `task` comes as decode_head() gives it; its arguments are decoded here.
  void attempt(std::string_view body, TaskMessage& task, std::optional<std::int64_t>& starts);
  void finish(Execution& execution, const TaskMessage& task);
  void fail(Execution* execution, const TaskMessage& task, const base::Error& error);
  Disposition again(const io::Delivery& delivery, const TaskMessage& task,
                    std::optional<std::int64_t> starts, std::string_view reason);

  const base::Settings& settings_;
  io::Database& database_;
  Results results_;
  const Registry& registry_;
};

}  // namespace voskel
