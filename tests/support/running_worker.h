#pragma once

#include <thread>

#include "base/settings.h"
#include "io/cache.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "voskel/task.h"
#include "voskel/worker.h"

namespace test {

// A worker over a registry, running on a thread of its own while it lives.
class RunningWorker {
 public:
  RunningWorker(const base::Settings& settings, io::Database& database, io::Cache& cache,
                io::RabbitMQPublisher& publisher, voskel::Outbox& outbox,
                const voskel::Registry& registry, int concurrency)
      : worker_(settings, database, cache, publisher, outbox, registry, concurrency),
        thread_([this] { worker_.run(); }) {}
  ~RunningWorker() { stop(); }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

  // Returns once the worker has finished the tasks in hand.
  void stop() {
    worker_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  voskel::Worker worker_;
  std::thread thread_;
};

}  // namespace test
