#include <fmt/core.h>

#include "brimor/commands.h"
#include "brimor/process.h"
#include "workflow/apps/apps.h"

namespace brimor {

int beat(const Arguments& /*arguments*/) {
  block_stop_signals();
  Process process(base::Settings::load());
  workflow::apps::ready(process.services(), {"brimor", "beat"});
  fmt::print(stderr, "brimor beat: running\n");
  wait_for_stop_signal();
  return 0;
}

}  // namespace brimor
