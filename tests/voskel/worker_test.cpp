#include "voskel/worker.h"

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/deadline.h"
#include "base/time.h"
#include "fixture.h"
#include "proxy.h"
#include "support/threads.h"
#include "voskel/executor.h"
#include "voskel/results.h"

BRIMOR_CONCURRENT_TESTS("WorkerTest.");

namespace voskel {
namespace {

using tests::Journal;
using tests::QueueTest;
using tests::wait_until;

// A task with hooks that notes what happened to it in the journal.
class Noted : public Execution {
 public:
  Noted(const TaskCall& call, Journal& journal, std::function<base::Value()> body)
      : call_(call), journal_(journal), body_(std::move(body)) {}

  base::Value run() override {
    journal_.note("run " + call_.task_id);
    return body_();
  }
  void on_failure(const base::Error& error) override {
    journal_.note("on_failure " + call_.task_id + " " + error.kind());
  }
  void after_return() override { journal_.note("after_return " + call_.task_id); }

 private:
  const TaskCall& call_;
  Journal& journal_;
  std::function<base::Value()> body_;
};

class WorkerTest : public QueueTest {
 protected:
  WorkerTest() {
    add("test.echo", [](const TaskCall& call) {
      return base::Value(base::Map{{"args", call.args},
                                   {"kwargs", call.kwargs},
                                   {"priority", call.priority},
                                   {"message_id", call.message_id}});
    });
    add("test.fail", [](const TaskCall&) -> base::Value {
      throw base::Error("ValueError", "the input is bad");
    });
    add("test.throw", [](const TaskCall&) -> base::Value { throw std::logic_error("boom"); });
    // Each comes again as often as its first argument says.
    add("test.later", [this](const TaskCall& call) -> base::Value {
      if (std::cmp_less_equal(journal_.count("run " + call.task_id),
                              call.args.at(0).as_integer())) {
        throw TryLater("not yet");
      }
      return call.message_id;
    });
    add("test.unavailable", [this](const TaskCall& call) -> base::Value {
      if (journal_.count("run " + call.task_id) == 1)
        throw base::Unavailable("the server went away");
      return "done";
    });
    add("test.deadline", [](const TaskCall& call) {
      return base::Value(std::chrono::duration_cast<std::chrono::seconds>(
                             call.deadline.bound(std::chrono::hours(10)))
                             .count());
    });
    add("test.hold", [this](const TaskCall&) {
      wait_until([this] { return released_.load(); }, std::chrono::seconds(60));
      return base::Value("released");
    });
  }

  void add(const std::string& name, std::function<base::Value(const TaskCall&)> body) {
    registry_.add(name, [this, body = std::move(body)](const TaskCall& call) {
      return std::make_unique<Noted>(call, journal_, [body, &call] { return body(call); });
    });
  }

  std::vector<std::string> runs() {
    std::vector<std::string> runs;
    for (const std::string& entry : journal_.entries()) {
      if (entry.starts_with("run ")) runs.push_back(entry.substr(4));
    }
    return runs;
  }

  Registry registry_;
  Journal journal_;
  std::atomic<bool> released_ = false;
};

TEST_F(WorkerTest, ExecutesASubmittedTaskOnceWithItsArguments) {
  const auto worker = start_worker(registry_);
  const std::string task_id = queue_.submit(
      {.name = "test.echo", .args = {1, "two"}, .kwargs = base::Map{{"k", true}}, .priority = 3});
  const TaskStatus status = wait_for_end(task_id);
  worker->stop();
  ASSERT_EQ(status.state, TaskState::success);
  EXPECT_EQ(status.result["args"], base::Value(base::List{1, "two"}));
  EXPECT_EQ(status.result["kwargs"], base::Value(base::Map{{"k", true}}));
  EXPECT_EQ(status.result["priority"], base::Value(3));
  EXPECT_TRUE(base::is_uuid(status.result["message_id"].as_text()));
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"run " + task_id, "after_return " + task_id}));
  EXPECT_EQ(queue_.purge(), 0);
}

TEST_F(WorkerTest, RecordsTheOutcomeOfEachTask) {
  const struct {
    const char* task;
    TaskState state;
    base::Value result;
    const char* kind;
    const char* hook;
  } cases[] = {
      {"test.echo", TaskState::success, base::Map{{"args", base::List{}}}, nullptr, "after_return"},
      {"test.fail", TaskState::failure, "the input is bad", "ValueError", "on_failure"},
      {"test.throw", TaskState::failure, "boom", "InternalError", "on_failure"},
      {"test.unknown", TaskState::failure, nullptr, "NotRegistered", nullptr},
  };
  const auto worker = start_worker(registry_);
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.task);
    const std::string task_id = queue_.submit({.name = expected.task});
    const TaskStatus status = wait_for_end(task_id);
    EXPECT_EQ(status.state, expected.state);
    const std::optional<base::Value> stored = cache_.get(state_key(task_id));
    ASSERT_TRUE(stored);
    if (expected.kind != nullptr) {
      EXPECT_EQ((*stored)["error"]["kind"], base::Value(expected.kind));
      EXPECT_EQ(status.result, (*stored)["error"]["text"]);
      if (!expected.result.is_null()) {
        EXPECT_EQ(status.result, expected.result);
      }
    } else {
      EXPECT_EQ(status.result["args"], expected.result["args"]);
    }
    if (expected.hook != nullptr) {
      const std::string hook = std::string(expected.hook) + " " + task_id +
                               (expected.kind != nullptr ? std::string(" ") + expected.kind : "");
      EXPECT_TRUE(wait_until([&] { return journal_.count(hook) == 1; })) << hook;
    }
  }
}

TEST_F(WorkerTest, ATaskWithAStartTimeRunsOnceDue) {
  const auto worker = start_worker(registry_);
  const base::Time start = base::now() + std::chrono::seconds(2);
  const std::string task_id = queue_.submit({.name = "test.echo", .start_time = start});
  EXPECT_EQ(queue_.status(task_id).state, TaskState::pending);
  EXPECT_EQ(wait_for_end(task_id).state, TaskState::success);
  EXPECT_GE(base::now(), start);
  // The sweep deletes the row in the transaction that published it.
  EXPECT_TRUE(wait_until([&] { return outbox_rows() == 0; }));
}

TEST_F(WorkerTest, ARevokedTaskNeverRuns) {
  const std::string doomed = queue_.submit({.name = "test.echo"});
  queue_.revoke(doomed);
  const std::string after = queue_.submit({.name = "test.echo"});
  const auto worker = start_worker(registry_, 1);
  EXPECT_EQ(wait_for_end(after).state, TaskState::success);
  EXPECT_EQ(runs(), std::vector<std::string>{after});
  EXPECT_EQ(queue_.status(doomed).state, TaskState::revoked);
  EXPECT_EQ(queue_.purge(), 0);
}

TEST_F(WorkerTest, TryLaterFreesTheThreadUntilTheTaskComesAgain) {
  const auto worker = start_worker(registry_, 1);
  const std::string later = queue_.submit({.name = "test.later", .args = {2}});
  ASSERT_TRUE(wait_until([&] { return journal_.count("run " + later) == 1; }));
  const std::string between = queue_.submit({.name = "test.echo"});
  const TaskStatus status = wait_for_end(later);
  ASSERT_EQ(status.state, TaskState::success);
  EXPECT_EQ(runs(), (std::vector<std::string>{later, between, later, later}));
  EXPECT_EQ(queue_.status(between).state, TaskState::success);
  // Coming again is no death of the worker: the message has started once without finishing.
  EXPECT_EQ(cache_.get(starts_key(status.result.as_text())), base::Value(1));
}

TEST_F(WorkerTest, ALostServerMakesTheTaskComeAgainRatherThanFail) {
  const auto worker = start_worker(registry_);
  const std::string task_id = queue_.submit({.name = "test.unavailable"});
  const TaskStatus status = wait_for_end(task_id);
  EXPECT_EQ(status.state, TaskState::success);
  EXPECT_EQ(runs(), (std::vector<std::string>{task_id, task_id}));
}

TEST_F(WorkerTest, WithoutTheDatabaseATaskThatMustComeAgainGoesBackToTheQueue) {
  io::Database nowhere("postgresql://brimor@127.0.0.1:1/brimor?connect_timeout=1");
  Outbox unreachable(nowhere, publisher_);
  ::test::RunningWorker worker(settings_, nowhere, cache_, publisher_, unreachable, registry_, 1);
  const std::string task_id = queue_.submit({.name = "test.unavailable"});
  EXPECT_EQ(wait_for_end(task_id).state, TaskState::success);
  EXPECT_EQ(runs(), (std::vector<std::string>{task_id, task_id}));
}

TEST_F(WorkerTest, AMessageWhoseWorkerDiedFiveTimesFailsWithoutRunning) {
  const OutboxEntry entry = queue_.stage({.name = "test.echo", .task_id = "cursed"});
  cache_.set(starts_key(entry.message.message_id), kMaxStarts);
  const io::Database::Lease db = database_.acquire();
  db->execute(entry.insert());
  outbox_.dispatch(*db, std::span(&entry, 1));
  const auto worker = start_worker(registry_);
  const TaskStatus status = wait_for_end("cursed");
  EXPECT_EQ(status.state, TaskState::failure);
  EXPECT_EQ((*cache_.get(state_key("cursed")))["error"]["kind"], base::Value("WorkerLostError"));
  EXPECT_TRUE(wait_until([&] { return journal_.count("on_failure cursed WorkerLostError") == 1; }));
  EXPECT_TRUE(runs().empty());
}

TEST_F(WorkerTest, ALargeMessageWhoseWorkerDiedFiveTimesFailsWithoutBeingDecoded) {
  // Arguments that decoding refuses: read, they would drop the message without a failure.
  const std::string id = base::random_uuid();
  const std::string body = fmt::format(
      R"({{"task": "test.echo", "task_id": "cursed big", "id": "{}", "args": {{"pad": "{}"}},)"
      R"( "kwargs": {{}}, "priority": null}})",
      id, std::string(256 * 1024, 'x'));
  OutboxEntry entry =
      OutboxEntry::of({.route = {.exchange = "", .routing_key = std::string(kTaskQueue)},
                       .body = body,
                       .message_id = id});
  cache_.set(starts_key(id), kMaxStarts);
  const io::Database::Lease db = database_.acquire();
  db->execute(entry.insert());
  outbox_.dispatch(*db, std::span(&entry, 1));
  const auto worker = start_worker(registry_);
  ASSERT_EQ(wait_for_end("cursed big").state, TaskState::failure);
  EXPECT_EQ((*cache_.get(state_key("cursed big")))["error"]["kind"],
            base::Value("WorkerLostError"));
  EXPECT_TRUE(
      wait_until([&] { return journal_.count("on_failure cursed big WorkerLostError") == 1; }));
  EXPECT_TRUE(runs().empty());
}

// A worker process of its own, killed when the test is done with it.
class WorkerProcess {
 public:
  explicit WorkerProcess(const test::Slot& slot) {
    std::string program = VOSKEL_CRASH_WORKER;
    std::vector<std::string> variables = {"BRIMOR_DATABASE_URL=" + slot.database_url,
                                          "BRIMOR_BROKER_URL=" + slot.broker_url,
                                          "BRIMOR_CACHE_URL=" + slot.cache_url};
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::array<char*, 2> argv = {program.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environment.data()) != 0) {
      pid_ = 0;
    }
  }
  ~WorkerProcess() { kill(); }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool started() const { return pid_ != 0; }
  void kill() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST_F(WorkerTest, ATaskWhoseWorkerIsKilledRunsAgain) {
  const OutboxEntry entry = queue_.stage({.name = "test.hold", .task_id = "orphan"});
  const io::Database::Lease db = database_.acquire();
  db->execute(entry.insert());
  outbox_.dispatch(*db, std::span(&entry, 1));
  WorkerProcess doomed(test::slot());
  ASSERT_TRUE(doomed.started());
  ASSERT_TRUE(wait_until([&] { return queue_.status("orphan").state == TaskState::started; }));
  doomed.kill();

  released_ = true;
  const auto worker = start_worker(registry_);
  const TaskStatus status = wait_for_end("orphan");
  EXPECT_EQ(status.state, TaskState::success);
  EXPECT_EQ(status.result, base::Value("released"));
  EXPECT_EQ(runs(), std::vector<std::string>{"orphan"});
  EXPECT_EQ(cache_.get(starts_key(entry.message.message_id)), base::Value(2));
}

TEST_F(WorkerTest, AfterLosingTheBrokerTheWorkerConnectsAgainAndGetsBackWhatItHeld) {
  tests::Proxy proxy(tests::Proxy::port_of(settings_.broker_url));
  base::Settings routed = settings_;
  routed.broker_url = proxy.route(settings_.broker_url);
  ::test::RunningWorker worker(routed, database_, cache_, publisher_, outbox_, registry_, 2);
  const std::string held = queue_.submit({.name = "test.hold"});
  ASSERT_TRUE(wait_until([&] { return journal_.count("run " + held) == 1; }));
  proxy.cut();
  released_ = true;
  // Its acknowledgement had no connection to go over, so the broker gave it out again.
  EXPECT_TRUE(wait_until([&] { return journal_.count("run " + held) == 2; }));
  const std::string after = queue_.submit({.name = "test.echo"});
  EXPECT_EQ(wait_for_end(after).state, TaskState::success);
  worker.stop();
  EXPECT_EQ(queue_.purge(), 0);
}

TEST_F(WorkerTest, AMessageThatIsNoTaskIsDroppedAndTheWorkerGoesOn) {
  publisher_.publish(io::Message{.route = {.exchange = "", .routing_key = std::string(kTaskQueue)},
                                 .body = "{not json",
                                 // Ahead of the task.
                                 .priority = 9,
                                 .message_id = "garbage"});
  const auto worker = start_worker(registry_, 1);
  const std::string task_id = queue_.submit({.name = "test.echo"});
  EXPECT_EQ(wait_for_end(task_id).state, TaskState::success);
  worker->stop();
  EXPECT_EQ(queue_.purge(), 0);
}

TEST_F(WorkerTest, HigherPrioritiesRunFirst) {
  const std::string low = queue_.submit({.name = "test.echo", .priority = 1});
  const std::string normal = queue_.submit({.name = "test.echo"});
  const std::string high = queue_.submit({.name = "test.echo", .priority = 9});
  const auto worker = start_worker(registry_, 1);
  wait_for_end(low);
  EXPECT_EQ(runs(), (std::vector<std::string>{high, normal, low}));
}

TEST_F(WorkerTest, StopFinishesTheTasksInHand) {
  const auto worker = start_worker(registry_, 2);
  const std::string held = queue_.submit({.name = "test.hold"});
  ASSERT_TRUE(wait_until([&] { return journal_.count("run " + held) == 1; }));
  std::thread stopper([&] { worker->stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(queue_.status(held).state, TaskState::started);
  released_ = true;
  stopper.join();
  EXPECT_EQ(queue_.status(held).state, TaskState::success);
  EXPECT_EQ(queue_.purge(), 0);
}

TEST_F(WorkerTest, TheSoftTimeLimitIsTheCallsDeadline) {
  ASSERT_EQ(settings_.voskeld_task_soft_time_limit, std::chrono::seconds(1800));
  const auto worker = start_worker(registry_);
  const std::string task_id = queue_.submit({.name = "test.deadline"});
  const TaskStatus status = wait_for_end(task_id);
  ASSERT_EQ(status.state, TaskState::success);
  EXPECT_GE(status.result.as_integer(), 1790);
  EXPECT_LE(status.result.as_integer(), 1800);
}

}  // namespace
}  // namespace voskel
