#include "brimor/process.h"

#include <csignal>

#include "base/log.h"
#include "brimor/wiring.h"
#include "rules_engine/views/views.h"
#include "voskel/task.h"
#include "workflow/tasks/tasks.h"

namespace brimor {

namespace {

io::SessionOptions session_options(const base::Settings& settings, Process::Role role) {
  if (role == Process::Role::background) return {};
  return {.statement_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
              settings.api_statement_timeout)};
}

std::unique_ptr<Wiring> wire(base::Settings settings, Process::Role role) {
  const io::SessionOptions sessions = session_options(settings, role);
  return std::make_unique<Wiring>(std::move(settings), sessions);
}

}  // namespace

Process::Process(base::Settings settings, Role role) : wiring_(wire(std::move(settings), role)) {
  base::set_log_level(wiring_->settings.log_level);
}
Process::~Process() = default;

const base::Settings& Process::settings() const { return wiring_->settings; }
const workflow::Services& Process::services() const { return wiring_->services; }

void register_every_task(voskel::Registry& registry, const workflow::Services& services) {
  workflow::tasks::register_tasks(registry, services);
  rules_engine::views::register_rule_tasks(registry, services);
}

namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void block_stop_signals() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void wait_for_stop_signal() {
  const sigset_t signals = stop_signals();
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace brimor
