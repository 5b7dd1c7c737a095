#include "voskel/worker.h"

#include <thread>

#include <fmt/core.h>

#include "brimor/commands.h"
#include "brimor/process.h"
#include "rules_engine/views/views.h"
#include "voskel/task.h"
#include "workflow/apps/apps.h"
#include "workflow/tasks/instructions.h"
#include "workflow/tasks/tasks.h"

namespace brimor {

int worker(const Arguments& /*arguments*/) {
  block_stop_signals();
  Process process(base::Settings::load());
  const workflow::Services& services = process.services();
  workflow::apps::ready(services, {"brimor", "worker"});

  voskel::Registry registry;
  workflow::tasks::register_tasks(registry, services);
  rules_engine::views::register_rule_tasks(registry, services);
  voskel::Worker worker(services.settings, services.database, services.cache, services.publisher,
                        services.outbox, registry, services.settings.worker_concurrency);
  std::thread consuming([&worker] { worker.run(); });
  workflow::tasks::InstructionRelay instructions(services);
  std::thread relaying([&instructions] { instructions.run(); });
  fmt::print(stderr, "brimor worker: taking tasks, {} at a time\n",
             services.settings.worker_concurrency);

  wait_for_stop_signal();
  fmt::print(stderr, "brimor worker: finishing the tasks in hand\n");
  instructions.stop();
  relaying.join();
  worker.stop();
  consuming.join();
  return 0;
}

}  // namespace brimor
