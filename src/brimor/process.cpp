#include "brimor/process.h"

#include <csignal>

#include "base/log.h"
#include "brimor/wiring.h"

namespace brimor {

Process::Process(base::Settings settings) : wiring_(std::make_unique<Wiring>(std::move(settings))) {
  base::set_log_level(wiring_->settings.log_level);
}
Process::~Process() = default;

const base::Settings& Process::settings() const { return wiring_->settings; }
const workflow::Services& Process::services() const { return wiring_->services; }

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
