#pragma once

#include <memory>

#include "base/settings.h"
#include "io/cache.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "voskel/task.h"

namespace voskel {

// The consuming side of the task queue. One thread takes messages from the queue and hands them to
// `concurrency` threads that execute them; each message is acknowledged once its task and hooks are
// done, so that one whose worker dies comes again. Another thread sweeps the outbox about every
// second. A lost broker, database or cache is waited out, and never fails a task.
class Worker {
 public:
  // The outbox publishes for the worker.
  Worker(const base::Settings& settings, io::Database& database, io::Cache& cache,
         io::RabbitMQPublisher& publisher, Outbox& outbox, const Registry& registry,
         int concurrency);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Executes tasks until stop(), then finishes those in hand and returns. Call it once.
  void run();
  // From any thread, before or during run().
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace voskel
