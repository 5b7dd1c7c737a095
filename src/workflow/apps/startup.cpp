#include <algorithm>
#include <exception>

#include "base/log.h"
#include "workflow/apps/apps.h"

namespace workflow::apps {
namespace {

constexpr base::Logger kLog("workflow.apps");

bool has_argument(const std::vector<std::string>& arguments, std::string_view word) {
  return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

}  // namespace

bool serves_the_system(const std::vector<std::string>& arguments) {
  // Each word must stand as an argument of its own: "host:9191" is not the port.
  return has_argument(arguments, "web") || has_argument(arguments, "worker") ||
         has_argument(arguments, "beat") ||
         (has_argument(arguments, "runserver") && has_argument(arguments, "9191"));
}

void ready(const Services& services, const std::vector<std::string>& arguments) {
  try {
    kLog.info("Updating proxy settings for the environment");
    if (!serves_the_system(arguments)) return;
    configure_proxy(services);
    // The process's publisher already exists: it connects when first used, so a broker that is
    // down now neither stops the start nor skips the settings below.
    configure_wf_settings(services);
  } catch (const std::exception& error) {
    kLog.error("{}", error.what());
  }
}

}  // namespace workflow::apps
