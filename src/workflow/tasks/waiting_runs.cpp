#include "workflow/tasks/waiting_runs.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/models/constants.h"
#include "workflow/models/params.h"
#include "workflow/models/workflow.h"

namespace workflow::tasks {
namespace {

constexpr base::Logger kLog("workflow.tasks");

io::Param waiting_steps() {
  return models::status_texts(std::array{models::Status::active, models::Status::awaiting});
}

// The runs that wait for `runs` and for one another through their calling steps, `runs` among
// them, up to the top-level runs. A run started as a task of its own hands its end to nobody.
std::vector<models::RunId> waiting_chain(io::Connection& db, std::span<const models::RunId> runs) {
  const std::vector<io::Param> ids(runs.begin(), runs.end());
  const io::Result chain = db.execute(
      "WITH RECURSIVE chain AS ("
      " SELECT id, parent_id, tags, 0 AS depth FROM workflow_workflow"
      " WHERE id = ANY ($1::bigint[])"
      " UNION"
      " SELECT parent.id, parent.parent_id, parent.tags, chain.depth + 1"
      " FROM chain JOIN workflow_step AS caller ON caller.id = chain.parent_id"
      " JOIN workflow_workflow AS parent ON parent.id = caller.workflow_id"
      " WHERE strpos(chain.tags, $2) = 0 AND caller.status = ANY ($3::text[])"
      " AND chain.depth < $4)"
      " SELECT DISTINCT id FROM chain ORDER BY id",
      {ids, models::ASYNC_WF_TAG, waiting_steps(), base::kMaxDepth});
  std::vector<models::RunId> found;
  for (const io::Row& row : chain) found.push_back(row["id"].id<models::RunId>());
  return found;
}

void answer_peer(const Services& services, const models::Workflow& run) {
  try {
    (void)eval::notify_peer(services, run);
  } catch (const std::exception& error) {
    kLog.error("The peer of run {} could not be answered: {}", run.id, error.what());
  }
}

}  // namespace

DeletedRuns delete_runs(io::Connection& db, io::Statement statement, const std::string& selection) {
  const std::string async = statement.bind(std::string(models::ASYNC_WF_TAG));
  const std::string steps = statement.bind(waiting_steps());
  const std::string running = statement.bind(models::status_texts(models::WORKFLOW_RUNNING_STATUS));
  // The caller of a deleted run, and the item that noted it, are read as they were before the
  // delete: when they went with it, terminating their run later finds nothing. Only the callers in
  // running runs count, and only theirs have their items looked at.
  statement.sql = fmt::format(
      "WITH gone AS (DELETE FROM workflow_workflow AS w WHERE {selection}"
      " RETURNING w.id, w.parent_id, w.tags, w.status, w.peer_details::jsonb AS peer),"
      " callers AS (SELECT gone.id AS called, caller.id, caller.status, caller.workflow_id"
      " FROM gone JOIN workflow_step AS caller ON caller.id = gone.parent_id"
      " JOIN workflow_workflow AS parent ON parent.id = caller.workflow_id"
      " WHERE strpos(gone.tags, {async}) = 0 AND parent.status = ANY ({running}::text[]))"
      " SELECT 'count' AS kind, count(*) AS run, NULL::jsonb AS peer FROM gone"
      " UNION ALL"
      " SELECT 'waiting', workflow_id, NULL FROM callers WHERE status = ANY ({steps}::text[])"
      " UNION ALL"
      " SELECT 'waiting', callers.workflow_id, NULL FROM callers"
      " JOIN workflow_step AS item ON item.parent_id = callers.id"
      " AND item.data::jsonb -> 'called_run' = to_jsonb(callers.called)"
      " WHERE NOT callers.status = ANY ({steps}::text[]) AND item.status = ANY ({steps}::text[])"
      " UNION ALL"
      " SELECT 'peer', gone.id, gone.peer FROM gone"
      " WHERE gone.status = ANY ({running}::text[])"
      " AND gone.peer -> 'source' NOT IN ('null', 'false', '0', '\"\"', '[]', '{{}}')",
      fmt::arg("selection", selection), fmt::arg("async", async), fmt::arg("steps", steps),
      fmt::arg("running", running));
  statement.prepare = false;
  DeletedRuns deleted;
  for (const io::Row& row : db.execute(statement)) {
    const std::string kind = row["kind"].text();
    if (kind == "count") {
      deleted.count = row["run"].integer();
    } else if (kind == "waiting") {
      deleted.waiting.push_back(row["run"].id<models::RunId>());
    } else {
      base::Value peer = row["peer"].json();
      peer.set("run", row["run"].integer());
      deleted.peers.push_back(std::move(peer));
    }
  }
  return deleted;
}

std::vector<models::RunId> end_waiting(const Services& services, io::Connection& db,
                                       const DeletedRuns& deleted, std::string_view user_id) {
  for (const base::Value& peer : deleted.peers) {
    models::Workflow gone;
    gone.id = models::RunId{peer["run"].as_integer()};
    gone.status = models::Status::terminated;
    gone.result = std::string(errors::qk_wf_43);
    gone.peer_details = peer;
    answer_peer(services, gone);
  }
  return terminate_with_waiting(services, db, deleted.waiting, user_id);
}

std::vector<models::RunId> terminate_with_waiting(const Services& services, io::Connection& db,
                                                  std::span<const models::RunId> runs,
                                                  std::string_view user_id) {
  if (runs.empty()) return {};
  const std::vector<models::RunId> ended = models::terminate(db, waiting_chain(db, runs), user_id);
  for (models::RunId id : ended) kLog.warning("run {} waited for a run that went, and ends", id);
  answer_peers(services, db, ended);
  return ended;
}

void answer_peers(const Services& services, io::Connection& db,
                  std::span<const models::RunId> runs) {
  for (models::RunId id : runs) {
    if (const std::optional<models::Workflow> run = models::find_run(db, id)) {
      answer_peer(services, *run);
    }
  }
}

}  // namespace workflow::tasks
