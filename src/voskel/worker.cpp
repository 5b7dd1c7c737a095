#include "voskel/worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "io/consumer.h"
#include "voskel/executor.h"
#include "voskel/message.h"

namespace voskel {
namespace {

constexpr base::Logger kLog("voskel.worker");

// How long the consumer waits for a message before it looks whether to stop.
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr auto kSweepInterval = std::chrono::seconds(1);

// One connection to the queue. Its deliveries are settled over it, and die with it: once it is
// lost, the broker gives them out again.
struct Source {
  Source(const base::Settings& settings, int prefetch)
      : consumer(settings.broker_url, task_queue_spec(), prefetch) {}

  io::RabbitMQConsumer consumer;
  std::atomic<bool> lost = false;
};

struct Held {
  io::Delivery delivery;
  std::shared_ptr<Source> source;
};

void settle(const Held& held, Disposition disposition) {
  try {
    if (disposition == Disposition::ack) {
      held.source->consumer.ack(held.delivery.tag);
    } else {
      held.source->consumer.reject(held.delivery.tag, true);
    }
  } catch (const std::exception& error) {
    held.source->lost = true;
    kLog.warning("Message {} stays with the broker, which gives it out again: {}",
                 held.delivery.message_id, error.what());
  }
}

}  // namespace

struct Worker::State {
  State(const base::Settings& settings, io::Database& database, io::Cache& cache, Outbox& outbox,
        const Registry& registry, int concurrency)
      : settings(settings),
        outbox(outbox),
        executor(settings, database, cache, registry),
        concurrency(std::max(concurrency, 1)) {}

  bool stopping() {
    const std::scoped_lock lock(mutex);
    return stop_requested;
  }
  // Returns early on stop().
  void pause(std::chrono::milliseconds length) {
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, length, [this] { return stop_requested; });
  }

  void consume_until_stopped();
  void execute_until_stopped();
  void sweep_until_stopped();
  void return_unstarted();

  const base::Settings& settings;
  Outbox& outbox;
  Executor executor;
  const int concurrency;

  std::mutex mutex;
  std::condition_variable stopped;
  std::condition_variable work;
  // Both under `mutex`.
  bool stop_requested = false;
  std::deque<Held> ready;
};

void Worker::State::consume_until_stopped() {
  std::shared_ptr<Source> source;
  bool failing = false;
  while (!stopping()) {
    try {
      if (!source) {
        declare_queues(settings);
        source = std::make_shared<Source>(settings, concurrency);
      }
      std::optional<io::Delivery> delivery = source->consumer.next(kPoll);
      if (failing) kLog.info("Reached the task queue again");
      failing = false;
      if (!delivery) continue;
      {
        const std::scoped_lock lock(mutex);
        ready.push_back({std::move(*delivery), source});
      }
      work.notify_one();
    } catch (const std::exception& error) {
      if (!failing) kLog.warning("Lost the task queue, connecting again: {}", error.what());
      failing = true;
      if (source) source->lost = true;
      source.reset();
      pause(kReconnectPause);
    }
  }
}

void Worker::State::execute_until_stopped() {
  while (true) {
    std::unique_lock lock(mutex);
    work.wait(lock, [this] { return stop_requested || !ready.empty(); });
    if (stop_requested) return;
    const Held held = std::move(ready.front());
    ready.pop_front();
    lock.unlock();
    // Its connection's loss gave it back to the broker already.
    if (held.source->lost) continue;
    settle(held, executor.execute(held.delivery));
  }
}

void Worker::State::sweep_until_stopped() {
  bool failing = false;
  while (!stopping()) {
    int swept = 0;
    try {
      swept = outbox.sweep();
      failing = false;
    } catch (const std::exception& error) {
      if (!failing) kLog.warning("The outbox sweep failed: {}", error.what());
      failing = true;
    }
    // A full batch may have more behind it.
    if (swept == 0) pause(kSweepInterval);
  }
}

void Worker::State::return_unstarted() {
  const std::scoped_lock lock(mutex);
  for (const Held& held : ready) {
    if (!held.source->lost) settle(held, Disposition::requeue);
  }
  ready.clear();
}

Worker::Worker(const base::Settings& settings, io::Database& database, io::Cache& cache,
               io::RabbitMQPublisher& /*publisher*/, Outbox& outbox, const Registry& registry,
               int concurrency)
    : state_(std::make_unique<State>(settings, database, cache, outbox, registry, concurrency)) {}

Worker::~Worker() = default;

void Worker::run() {
  State& state = *state_;
  {
    std::vector<std::jthread> threads;
    threads.reserve(state.concurrency + 1);
    for (int i = 0; i < state.concurrency; ++i) {
      threads.emplace_back([&state] { state.execute_until_stopped(); });
    }
    threads.emplace_back([&state] { state.sweep_until_stopped(); });
    state.consume_until_stopped();
    // Joining lets each thread finish the task in hand.
  }
  state.return_unstarted();
  kLog.info("Worker stopped");
}

void Worker::stop() {
  {
    const std::scoped_lock lock(state_->mutex);
    state_->stop_requested = true;
  }
  state_->stopped.notify_all();
  state_->work.notify_all();
}

}  // namespace voskel
