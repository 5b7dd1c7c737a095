#pragma once

#include <memory>

#include "base/settings.h"
#include "workflow/services.h"

namespace brimor {

struct Wiring;

// The connections of one process of the service, made from its settings. Nothing connects yet:
// each server is reached when first needed, so a process starts while any of them is down.
class Process {
 public:
  explicit Process(base::Settings settings);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const base::Settings& settings() const;
  const workflow::Services& services() const;

 private:
  std::unique_ptr<Wiring> wiring_;
};

// Blocks until SIGINT or SIGTERM arrives. Call block_stop_signals() first, before any thread
// starts, so that no other thread receives them.
void block_stop_signals();
void wait_for_stop_signal();

}  // namespace brimor
