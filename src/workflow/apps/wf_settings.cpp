#include <exception>

#include "base/log.h"
#include "gantrel/record_api.h"
#include "io/cache.h"
#include "workflow/apps/apps.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/constants.h"

namespace workflow::apps {
namespace {

constexpr base::Logger kLog("workflow.apps");
constexpr std::string_view kSystemSettings =
    "/api/3/system_settings/845c05cc-05b3-450e-9afb-df6b6e436321";

// The two entries are written one by one: a record that lacks one still updates the other.
void store(io::Cache& cache, const base::Value& record) {
  try {
    const base::Map& public_values = record.at("publicValues").as_map();
    const base::Value recommendation = public_values.contains("recommendation")
                                           ? public_values["recommendation"]
                                           : base::Value(base::Map{});
    cache.set(models::RECOMMENDATION_PREFERENCE, recommendation.as_map().contains("strategy")
                                                     ? recommendation["strategy"]
                                                     : base::Value("kervoBased"));
  } catch (const std::exception&) {
    kLog.error("Error while updating recommendation strategy");
  }
  try {
    const base::Map& public_values = record.at("publicValues").as_map();
    cache.set(models::WORKFLOW_LOG_CONFIG, public_values.contains("workflow_log_config")
                                               ? public_values["workflow_log_config"]
                                               : base::Value(base::Map{}));
  } catch (const std::exception&) {
    kLog.error("Error while updating workflow log strategy");
  }
}

}  // namespace

void configure_wf_settings(const Services& services, const base::Value& system_settings) {
  try {
    base::Value record = system_settings;
    if (!record.truthy()) {
      try {
        record = services.record_api.make_request(kSystemSettings, "GET");
      } catch (const base::Error& error) {
        kLog.error("Error while fetching system settings {}", error.what());
        return;
      }
    }
    if (record.truthy()) store(services.cache, record);
  } catch (const std::exception& error) {
    kLog.error("{}", errors::fill(errors::qk_wf_49, {error.what()}));
  }
}

}  // namespace workflow::apps
