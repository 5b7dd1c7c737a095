#include "voskel/worker.h"

#include <algorithm>
#include <optional>
#include <string>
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

// The broker takes a message back, and closes the channel that holds it, once it has gone
// unacknowledged for its consumer_timeout. AMQP does not tell a client that value, nor does the
// broker's management API, so the operator states it in BROKER_CONSUMER_TIMEOUT; a warning that
// fired on every start would teach operators to pass over warnings.
void say_consumer_timeout(const base::Settings& settings) {
  if (const auto doubt = consumer_timeout_doubt(settings)) {
    kLog.warning("{}", *doubt);
    return;
  }
  kLog.info(
      "Taking the broker's consumer_timeout to be {} s (BROKER_CONSUMER_TIMEOUT), longer than a "
      "task may run; a client cannot read it, docs/operating.md says how to check it",
      settings.broker_consumer_timeout.count());
}

}  // namespace

std::optional<std::string> consumer_timeout_doubt(const base::Settings& settings) {
  const auto longest =
      std::max(settings.voskeld_task_soft_time_limit, settings.voskel_task_time_limit);
  if (settings.broker_consumer_timeout > longest) return std::nullopt;
  return fmt::format(
      "BROKER_CONSUMER_TIMEOUT says that the broker takes back a task unacknowledged for {} s, "
      "while a task may run for {} s ({}): the broker would give the task of a long run to "
      "another worker and close this worker's channel. Raise the broker's consumer_timeout above "
      "that and set BROKER_CONSUMER_TIMEOUT to it; docs/operating.md says how.",
      settings.broker_consumer_timeout.count(), longest.count(),
      longest == settings.voskel_task_time_limit ? "VOSKEL_TASK_TIME_LIMIT"
                                                 : "VOSKELD_TASK_SOFT_TIME_LIMIT");
}

int worker(const Arguments& /*arguments*/) {
  block_stop_signals();
  base::Settings settings = base::Settings::load();
  refuse_unmigrated_database(settings);
  Process process(std::move(settings));
  const workflow::Services& services = process.services();
  workflow::apps::ready(services, {"brimor", "worker"});

  voskel::Registry registry;
  register_every_task(registry, services);
  voskel::Worker worker(services.settings, services.database, services.cache, services.publisher,
                        services.outbox, registry, services.settings.worker_concurrency);
  std::thread consuming([&worker] { worker.run(); });
  workflow::tasks::InstructionRelay instructions(services);
  std::thread relaying([&instructions] { instructions.run(); });
  fmt::print(stderr, "brimor worker: taking tasks, {} at a time\n",
             services.settings.worker_concurrency);
  say_consumer_timeout(services.settings);

  wait_for_stop_signal();
  fmt::print(stderr, "brimor worker: finishing the tasks in hand\n");
  instructions.stop();
  relaying.join();
  worker.stop();
  consuming.join();
  return 0;
}

}  // namespace brimor
