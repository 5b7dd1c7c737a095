// A worker process for tests to kill under a task: it executes "test.hold", which sleeps a minute.
//
//   voskel_crash_worker DATABASE_URL BROKER_URL CACHE_URL

#include <chrono>
#include <thread>

#include "base/settings.h"
#include "io/cache.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "voskel/task.h"
#include "voskel/worker.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  base::Settings settings;
  settings.database_url = argv[1];
  settings.broker_url = argv[2];
  settings.cache_url = argv[3];
  settings.voskeld_task_soft_time_limit = std::chrono::minutes(2);
  io::Database database(settings.database_url);
  io::Cache cache(settings.cache_url);
  io::RabbitMQPublisher publisher(settings.broker_url);
  voskel::Outbox outbox(database, publisher);
  voskel::Registry registry;
  registry.add_plain("test.hold", [](const voskel::TaskCall&) {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return base::Value("woke");
  });
  voskel::Worker(settings, database, cache, publisher, outbox, registry, 1).run();
}
