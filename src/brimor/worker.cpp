#include "voskel/worker.h"

#include <thread>

#include <fmt/core.h>

#include "base/log.h"
#include "brimor/commands.h"
#include "brimor/process.h"
#include "rules_engine/views/views.h"
#include "voskel/task.h"
#include "workflow/apps/apps.h"
#include "workflow/tasks/instructions.h"
#include "workflow/tasks/tasks.h"

namespace brimor {
namespace {

constexpr base::Logger kLog("brimor.worker");

}  // namespace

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
  // The broker takes a message back, and closes the channel that holds it, once it has gone
  // unacknowledged for its consumer_timeout. AMQP does not tell a client that value, nor does the
  // broker's management API, so the operator has to see to it.
  kLog.warning(
      "The broker's consumer_timeout cannot be read from here: it must be longer than "
      "VOSKELD_TASK_SOFT_TIME_LIMIT ({} s), or the broker takes back the task of a long run and "
      "closes this worker's channel. docs/operating.md says how to check it.",
      services.settings.voskeld_task_soft_time_limit.count());

  wait_for_stop_signal();
  fmt::print(stderr, "brimor worker: finishing the tasks in hand\n");
  instructions.stop();
  relaying.join();
  worker.stop();
  consuming.join();
  return 0;
}

}  // namespace brimor
