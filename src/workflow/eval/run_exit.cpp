#include "workflow/eval/run_exit.h"

#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "workflow/eval/step_execution.h"
#include "workflow/models/status.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");

void erase(base::Value& map, std::string_view key) {
  if (map.is_map()) map.as_map().erase(key);
}

// What a debug run keeps no need for once it has ended: the pointer to the last result, the
// audit and schedule details, the copies of its input parameters and the request's data. Parts
// that are no maps count as empty.
void trim_environment(base::Value& env) {
  for (std::string_view key : {"result", "audit_info", "__schedule"}) erase(env, key);
  const base::Value& params = env["input"]["params"];
  if (params.is_map()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : params.as_map()) names.push_back(name);
    for (const std::string& name : names) erase(env, name);
  }
  if (base::Value* request = env.is_map() ? env.as_map().find("request") : nullptr) {
    erase(*request, "data");
  }
}

}  // namespace

std::optional<io::Message> peer_response(const base::Settings& settings,
                                         const models::Workflow& run) {
  const base::Value& source = run.peer_details["source"];
  if (!source.truthy()) return std::nullopt;
  const base::Map response{{"result", run.result},
                           {"status", models::to_text(run.status)},
                           {"peer_wf_id", run.peer_details["peer_wf_id"]},
                           {"destination", source},
                           {"step_id", run.peer_details["step_id"]}};
  return io::Message{.route = settings.remote_response,
                     .body = base::to_json(response),
                     .message_id = base::random_uuid()};
}

bool notify_peer(const Services& services, const models::Workflow& run) {
  const std::optional<io::Message> response = peer_response(services.settings, run);
  if (!response) return false;
  services.publisher.publish(*response);
  kLog.info("Successfully Published remote workflow execution response for run {}", run.id);
  return true;
}

void update_workflow_on_exit(const Engine& engine, models::Run& run, const base::Value& result) {
  kLog.info("Workflow completed. Saving final result of run {}", run.id());
  models::Workflow& workflow = run.workflow();
  if (result.truthy()) {
    workflow.result = replace_nul(result, engine.services.settings.quenta_null);
  }
  if (workflow.debug && !workflow.parent) {
    trim_environment(workflow.env);
    workflow.graph = base::Map{};
  }
  workflow.save({models::RunField::env});
  workflow.save();
  kLog.info("Publishing remote workflow execution response for run {}", run.id());
  if (std::optional<io::Message> response = peer_response(engine.services.settings, workflow)) {
    engine.family.stage(voskel::OutboxEntry::of(std::move(*response)));
  }
}

void complete_child_run(const Engine& /*engine*/, models::Run& /*run*/) {
  // A run that a step called inline hands its end to the calling step here. Until steps call
  // runs inline, no run has a calling step that waits for it.
}

}  // namespace workflow::eval
