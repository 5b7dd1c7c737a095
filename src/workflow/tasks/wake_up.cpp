#include <optional>
#include <span>
#include <vector>

#include "base/crypto.h"
#include "voskel/outbox.h"
#include "workflow/models/status.h"
#include "workflow/models/workflow.h"
#include "workflow/tasks/maintenance.h"
#include "workflow/tasks/tasks.h"

namespace workflow::tasks {
namespace {

// The instant that a paused run's "timeout" names; none for a value that names no time. Zero and
// the other false values are no time-out.
std::optional<base::Time> timeout_of(const base::Value& args) {
  const base::Value& timeout = args["timeout"];
  if (!timeout.truthy()) return std::nullopt;
  if (timeout.is_text()) return base::parse_time(timeout.as_text());
  if (!timeout.is_number()) return std::nullopt;
  try {
    return base::from_epoch_seconds(timeout.as_number());
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// Still paused as the wake-up read it: awaiting, with no step awaiting.
constexpr std::string_view kWake =
    "UPDATE workflow_workflow SET status = $2, modified = now()"
    " WHERE id = $1 AND status = $3 AND NOT EXISTS (SELECT 1 FROM workflow_step"
    " WHERE workflow_step.workflow_id = workflow_workflow.id AND workflow_step.status = $3)";

}  // namespace

std::vector<models::RunId> resurrect(const Services& services, base::Time now) {
  const io::Database::Lease db = services.database.acquire();
  std::vector<models::RunId> woken;
  for (const models::Workflow& run : models::paused_runs(*db)) {
    if (!run.args.is_map()) continue;
    const std::optional<base::Time> timeout = timeout_of(run.args);
    if (!timeout || !(now > *timeout)) continue;
    const voskel::OutboxEntry next =
        services.tasks.stage(eval_task_submission(run.id, std::nullopt, base::random_uuid()));
    io::Transaction transaction(*db);
    if (db->execute(std::string(kWake), {run.id, models::to_text(models::Status::active),
                                         models::to_text(models::Status::awaiting)})
            .affected() != 1) {
      continue;
    }
    db->execute(next.insert());
    transaction.commit();
    services.outbox.dispatch(*db, std::span(&next, 1));
    woken.push_back(run.id);
  }
  return woken;
}

}  // namespace workflow::tasks
