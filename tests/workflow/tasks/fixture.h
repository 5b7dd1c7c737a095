#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/value.h"
#include "jinja/jinja.h"
#include "support/journal.h"
#include "support/running_worker.h"
#include "support/world.h"
#include "voskel/message.h"
#include "voskel/task.h"
#include "workflow/builtins/step_function.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"
#include "workflow/services.h"
#include "workflow/tasks/result_task.h"

namespace workflow::tasks::testing {

using base::List;
using base::Map;
using base::Value;
using namespace std::chrono_literals;

// Polls until `condition` holds; false when it did not within `patience`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds patience = 30s) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A playbook definition, built up step by step. The first step is the trigger; each step names
// its step function, and its other arguments follow.
class Playbook {
 public:
  explicit Playbook(std::string iri);

  static std::string step_iri(std::string_view name) {
    return "/api/3/workflow_steps/" + std::string(name);
  }

  Playbook& step(std::string_view name, std::string_view func, Map args = {});
  Playbook& chain(std::initializer_list<std::string_view> names);
  Playbook& set(std::string_view key, Value value);
  Playbook& erase(std::string_view key);

  // A copy of the definition as built so far.
  Value build() const { return definition_.deep_copy(); }
  std::string iri() const { return definition_["@id"].as_text(); }

 private:
  Value definition_;
};

using Journal = ::test::Journal;

// A worker process over this test process's own servers, with the run tasks registered and the
// service's step functions plus these:
//   note      notes the step's name in the journal
//   fail      fails with ValueError "the disk is full"
//   fail_elsewhere  fails naming a step that does not exist
//   wait      waits for an outside event
//   announce  announces its "files" argument as the run's temporary files
//   spawn     runs its "child" argument, a playbook definition, as an inline child run
class TaskTest : public ::testing::Test {
 protected:
  TaskTest();
  ~TaskTest() override;

  void start_worker(int concurrency = 4);
  void stop_worker();

  Playbook playbook(std::string_view suffix = "") const;
  std::string submit(voskel::Submission submission);
  std::string rep_task(const Value& definition, Map kwargs = {});
  // Publishes the task as it is, message id included, as a delivery that comes again would.
  void deliver(const voskel::TaskMessage& task);
  // Waits until every execution submitted under the task id has ended, hooks included.
  voskel::TaskStatus wait_for_end(const std::string& task_id);
  // Whether the execution of the message has come to its end, hooks included.
  bool delivery_finished(std::string_view message_id);
  // Waits until the message's execution has ended and its messages were published.
  void wait_for_delivery(std::string_view message_id);

  // What the database holds now, over a connection of its own.
  std::vector<models::Workflow> runs_of(std::string_view iri);
  models::Workflow run_of(std::string_view iri);
  models::Workflow stored(models::RunId run);
  models::Step step_named(models::RunId run, std::string_view name);
  std::vector<std::string> step_statuses(models::RunId run);

  ::test::World world{::test::Platform::none};
  std::unique_ptr<jinja::Environment> jinja;
  builtins::FunctionTable functions;
  Toolkit toolkit;
  voskel::Registry registry;
  // What the step functions noted.
  Journal journal;
  // The message id of each execution whose hooks are done.
  Journal ended;
  // And its task id.
  Journal ended_tasks;
  io::Connection observer{world.settings.database_url};

 private:
  std::unique_ptr<::test::RunningWorker> worker_;
  // How many executions were submitted under each task id.
  std::map<std::string, std::size_t, std::less<>> submitted_;
};

}  // namespace workflow::tasks::testing
