// A worker process for tests to kill under a task: it executes "test.hold", which sleeps a minute.
// The servers are those of BRIMOR_DATABASE_URL, BRIMOR_BROKER_URL and BRIMOR_CACHE_URL.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/prctl.h>
#include <unistd.h>

#include "base/settings.h"
#include "io/cache.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "voskel/task.h"
#include "voskel/worker.h"

int main() {
  // Never outlives the test that started it, nor two minutes.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  alarm(120);
  const char* database_url = std::getenv("BRIMOR_DATABASE_URL");
  const char* broker_url = std::getenv("BRIMOR_BROKER_URL");
  const char* cache_url = std::getenv("BRIMOR_CACHE_URL");
  if (database_url == nullptr || broker_url == nullptr || cache_url == nullptr) return 2;
  base::Settings settings;
  settings.database_url = database_url;
  settings.broker_url = broker_url;
  settings.cache_url = cache_url;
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
