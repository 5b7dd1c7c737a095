#include <chrono>
#include <span>
#include <vector>

#include "gantrel/audit.h"
#include "voskel/outbox.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/models/constants.h"
#include "workflow/models/params.h"
#include "workflow/models/status.h"
#include "workflow/tasks/maintenance.h"
#include "workflow/tasks/tasks.h"

namespace workflow::tasks {
namespace {

using models::Status;

constexpr std::array kRunning = {Status::incipient, Status::active};
constexpr std::array kEnded = {Status::active, Status::awaiting};

// Runs first, then their steps and the loop iterations of those, as every commit of an evaluator
// locks them; the inputs go with the runs. A run whose evaluator committed meanwhile no longer
// matches when the update reaches it, so it keeps all that it has.
constexpr std::string_view kTerminate =
    "WITH ended AS ("
    " UPDATE workflow_workflow SET status = $1, result = $2, \"user\" = $3, modified = $4"
    " WHERE status = ANY ($5::text[]) AND modified BETWEEN $6 AND $7 RETURNING id, peer_details),"
    " steps AS ("
    " UPDATE workflow_step SET status = $1, result = $2, modified = $4"
    " WHERE status = ANY ($8::text[]) AND modified BETWEEN $6 AND $7"
    " AND (workflow_id IN (SELECT id FROM ended) OR parent_id IN (SELECT loop.id"
    " FROM workflow_step AS loop WHERE loop.workflow_id IN (SELECT id FROM ended)))),"
    " inputs AS (DELETE FROM workflow_workflowinput WHERE workflow_id IN (SELECT id FROM ended))"
    " SELECT id, peer_details FROM ended ORDER BY id";

}  // namespace

std::vector<models::RunId> terminate_long_running_pb(const Services& services, base::Time now) {
  const std::chrono::seconds limit = services.settings.voskel_task_time_limit;
  const base::Time end = now - (limit + std::chrono::seconds(5));
  const base::Time start = now - (std::chrono::hours(2) + limit);
  const base::Value result(base::Map{{"Error message", errors::qk_wf_54}});

  const io::Database::Lease db = services.database.acquire();
  io::Transaction transaction(*db);
  const io::Result ended =
      db->execute(std::string(kTerminate),
                  {to_text(Status::terminated), io::Param::json(result), models::PB_APPLIANCES_IRI,
                   now, models::status_texts(kRunning), start, end, models::status_texts(kEnded)});
  std::vector<models::RunId> runs;
  base::List ids;
  // With each ended run goes the task that settles what waits on it (its calling step, a loop
  // item, the runs it called) as a failure of the run would, under the family's lock, and the
  // answer to the peer that requested it.
  std::vector<voskel::OutboxEntry> staged;
  for (const io::Row& row : ended) {
    models::Workflow run{.id = row[0].id<models::RunId>(),
                         .status = Status::terminated,
                         .result = result.deep_copy(),
                         .peer_details = row[1].json()};
    runs.push_back(run.id);
    ids.emplace_back(run.id);
    staged.push_back(services.tasks.stage(stopped_run_submission(run.id)));
    if (std::optional<io::Message> answer = eval::peer_response(services.settings, run)) {
      staged.push_back(voskel::OutboxEntry::of(std::move(*answer)));
    }
  }
  if (runs.empty()) return runs;
  staged.push_back(voskel::OutboxEntry::of(gantrel::Audit::message(
      "terminate_long_running_pb",
      base::Map{{"data", base::Map{{"workflow_ids", std::move(ids)}}}, {"source", "Schedule"}})));
  for (const voskel::OutboxEntry& entry : staged) db->execute(entry.insert());
  transaction.commit();
  services.outbox.dispatch(*db, staged);
  return runs;
}

}  // namespace workflow::tasks
