#include "voskel/beat.h"

#include <exception>
#include <thread>

#include <fmt/core.h>

#include "brimor/commands.h"
#include "brimor/process.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/apps/apps.h"
#include "workflow/tasks/maintenance.h"

namespace brimor {

int beat(const Arguments& /*arguments*/) {
  block_stop_signals();
  base::Settings settings = base::Settings::load();
  refuse_unmigrated_database(settings);
  Process process(std::move(settings));
  const workflow::Services& services = process.services();
  workflow::apps::ready(services, {"brimor", "beat"});
  try {
    const io::Database::Lease db = services.database.acquire();
    workflow::tasks::schedule_maintenance(*db, services.settings.maintenance_interval);
  } catch (const std::exception& error) {
    // Beat starts without its database too; the maintenance jobs keep their stored schedule.
    fmt::print(stderr, "brimor beat: the maintenance jobs keep their schedule: {}\n", error.what());
  }
  voskel::Beat scheduler(services.database, services.tasks, services.outbox);
  std::thread beating([&scheduler] { scheduler.run(); });
  fmt::print(stderr, "brimor beat: firing the periodic tasks\n");
  wait_for_stop_signal();
  scheduler.stop();
  beating.join();
  return 0;
}

}  // namespace brimor
