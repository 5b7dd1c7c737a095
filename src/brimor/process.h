#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/settings.h"
#include "workflow/services.h"

namespace voskel {
class Registry;
}  // namespace voskel

namespace brimor {

struct Wiring;

// The connections of one process of the service, made from its settings. Nothing connects yet:
// each server is reached when first needed, so a process starts while any of them is down.
class Process {
 public:
  // What the process's database sessions are bound by.
  enum class Role : std::uint8_t {
    // Runs tasks and evaluates runs: its statements are unbounded.
    background,
    // Answers requests: each statement within API_STATEMENT_TIMEOUT.
    api,
  };

  explicit Process(base::Settings settings, Role role = Role::background);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const base::Settings& settings() const;
  const workflow::Services& services() const;

 private:
  std::unique_ptr<Wiring> wiring_;
};

// Every task that a worker executes, by its name.
void register_every_task(voskel::Registry& registry, const workflow::Services& services);

// A worker's warning when the broker's consumer_timeout, as BROKER_CONSUMER_TIMEOUT states it, is
// no longer than a task may run; empty when it is longer.
std::optional<std::string> consumer_timeout_doubt(const base::Settings& settings);

// Blocks until SIGINT or SIGTERM arrives. Call block_stop_signals() first, before any thread
// starts, so that no other thread receives them.
void block_stop_signals();
void wait_for_stop_signal();

}  // namespace brimor
