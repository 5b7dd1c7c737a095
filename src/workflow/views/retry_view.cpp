#include "workflow/views/retry_view.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/value.h"
#include "gantrel/audit.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/record_keys.h"
#include "workflow/utility/run_values.h"

namespace workflow::views {
namespace {

using base::Map;
using base::Value;
using models::Status;

constexpr base::Logger kLog("workflow.views");
constexpr auto kFamilyPatience = std::chrono::seconds(30);
constexpr std::string_view kRetriggered = "#retriggered";
constexpr std::string_view kCleared =
    "The playbook cannot be retried: its logs were cleared when it ended, so its steps no longer "
    "hold their arguments. Turn debug logging on for runs that may need a retry.";

std::string header_or(const rest::Request& request, std::string_view name, std::string fallback) {
  const std::optional<std::string_view> value = request.header(name);
  return value ? std::string(*value) : std::move(fallback);
}

// The clean-up of a run without debug logging empties its environment and its graph, which every
// run that the reader stored has.
bool logs_cleared(const models::Workflow& run) {
  const auto empty = [](const Value& value) { return !value.truthy(); };
  return !run.debug && empty(run.graph) && empty(run.env);
}

}  // namespace

rest::Response retry(const Services& services, rest::Request& request) {
  const std::optional<std::int64_t> pk = utility::plain_id(request.route_value("pk").value_or(""));
  if (!pk) throw rest::HttpError(404, "Not found.");
  const models::RunId id{*pk};
  Value body;
  try {
    body = request.json();
  } catch (const rest::HttpError&) {
    body = Map{};
  }

  std::unique_ptr<models::Family> family;
  try {
    family = models::Family::open(services.database, id, kFamilyPatience, &services.outbox);
  } catch (const base::Error& error) {
    if (error.kind() == "NotFound") throw rest::HttpError(404, "Not found.");
    throw;
  }
  if (!family) throw rest::HttpError(503, "The playbook is busy; try again in a moment.");
  const std::scoped_lock held(family->mutex());
  models::Run& run = family->run(id);
  const models::Workflow& workflow = run.workflow();

  std::vector<std::int64_t> stopped;
  for (const models::Step* step : run.steps()) {
    if (step->status == Status::failed || step->status == Status::terminated) {
      stopped.push_back(step->id.value);
    }
  }
  if (stopped.empty()) return rest::Response::message(errors::qk_wf_39, 400);
  if (logs_cleared(workflow)) return rest::Response::message(kCleared, 400);

  std::string tags = workflow.tags;
  if (tags.find(kRetriggered) == std::string::npos) tags += kRetriggered;
  const std::string task_id = base::random_uuid();
  voskel::Submission next = tasks::continuation_of(services, workflow, task_id);
  const std::vector<voskel::OutboxEntry> sent = {
      services.tasks.stage(std::move(next)),
      voskel::OutboxEntry::of(gantrel::Audit::message(
          "retry_failed_pb",
          [&] {
            Map record{{"user_id", std::string(request.query_value("user_id").value_or(""))}};
            utility::audit_info(workflow).fill(record);
            record.set("data", body);
            record.set("source", header_or(request, "X-Forwarded-For", "Gantrel"));
            return record;
          }())),
  };
  // The steps are reset by their ids and statuses, so nothing that changed them since they were
  // read is overwritten; the family's lock keeps evaluators away meanwhile.
  std::vector<io::Statement> writes = {
      {"UPDATE workflow_step SET status = 'incipient', result = '{}', modified = now() "
       "WHERE id = ANY ($1::bigint[]) AND status IN ('failed', 'terminated')",
       {stopped}},
      {"UPDATE workflow_workflow SET status = 'active', result = '{}', tags = $2, "
       "modified = now() WHERE id = $1",
       {run.id(), tags}},
  };
  for (const voskel::OutboxEntry& entry : sent) writes.push_back(entry.insert());
  family->db().execute_all(writes);
  services.outbox.dispatch(family->db(), sent);
  kLog.info("run {} retried from {} steps under task {}", run.id().value, stopped.size(), task_id);
  return rest::Response::json(Map{{"task_id", task_id}, {"result", "workflow retry queued"}});
}

}  // namespace workflow::views
