#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "base/value.h"

namespace base {
struct Settings;
}

// Voskel is the task queue: named tasks, submitted by any process and executed by workers at least
// once.
namespace voskel {

// One delivery of a task to a worker.
struct TaskCall {
  std::string name;
  // The handle that callers know. Many executions may share it.
  std::string task_id;
  // This message's own id: the same whenever the message comes again.
  std::string message_id;
  base::List args;
  base::Map kwargs;
  std::optional<int> priority;
  // The soft time limit.
  base::Deadline deadline;

  // A parameter given by position or by keyword; null when it is neither.
  const base::Value& argument(std::size_t position, std::string_view keyword) const;
  // Throws TypeError when it is neither.
  const base::Value& required_argument(std::size_t position, std::string_view keyword) const;
};

// When work that starts now must be done, as a task must: after the soft time limit, or never
// when the limit is not positive. Requests that run a task's kind of work take it too.
base::Deadline soft_deadline(const base::Settings& settings);

// Thrown by a task that cannot go on yet. The same message comes again shortly, and the thread is
// free meanwhile.
class TryLater : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One execution of a task, with its hooks. All three run on one thread, and the message is
// acknowledged after the last. TryLater or base::Unavailable from any of them ends the execution
// at once and makes the message come again.
class Execution {
 public:
  virtual ~Execution() = default;

  // Gives the task's result.
  virtual base::Value run() = 0;
  // After run() threw. Also in place of run(), with a WorkerLostError, for a message whose worker
  // has died under it five times.
  virtual void on_failure(const base::Error& /*error*/) {}
  // After run() returned.
  virtual void after_return() {}
};

// The tasks that a worker knows, by name. Filled at start, then only read.
class Registry {
 public:
  // The call outlives the execution.
  using Factory = std::function<std::unique_ptr<Execution>(const TaskCall&)>;

  void add(std::string name, Factory factory);
  // A task without hooks.
  void add_plain(std::string name, std::function<base::Value(const TaskCall&)> body);

  const Factory* find(std::string_view name) const;
  // In the order of their names.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Factory, std::less<>> factories_;
};

}  // namespace voskel
