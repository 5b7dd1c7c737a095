#include <algorithm>
#include <array>
#include <string_view>

#include "base/log.h"
#include "gantrel/record_api.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/reference.h"
#include "workflow/tasks/run_tasks.h"

namespace workflow::tasks {
namespace {

constexpr base::Logger kLog("workflow.tasks");

// The keywords that name the playbook and the identity; every other one is a schedule detail.
constexpr std::array<std::string_view, 3> kNamed = {"schedule_entry_name", "wf_iri", "auth"};

}  // namespace

ResultTask::Start PeriodicTask::start() {
  if (const std::optional<models::RunId> made = known_run()) return {.run = made};
  const base::Value& wf_iri = call_.argument(1, "wf_iri");
  const base::Value& auth = call_.argument(2, "auth");
  base::Value definition;
  try {
    definition = eval::fetch_workflow(services_.record_api, wf_iri,
                                      {.auth_info = auth, .deadline = call_.deadline});
  } catch (const base::Error& error) {
    // Only a playbook that is gone or inactive ends the schedule's firing quietly; an outage of
    // the record API fails it, so that it shows.
    if (error.kind() != "MissingWorkflowReference") throw;
    kLog.warning("{}", errors::fill(errors::qk_wf_1, {wf_iri}));
    return {};
  }
  base::Map details;
  for (const auto& [key, value] : call_.kwargs) {
    if (std::find(kNamed.begin(), kNamed.end(), key) == kNamed.end()) details.set(key, value);
  }
  const base::Map kwargs{{"auth", auth},
                         {"schedule_entry_name", call_.argument(0, "schedule_entry_name")},
                         {"schedule_details", std::move(details)}};
  return make_run(definition, kwargs);
}

}  // namespace workflow::tasks
