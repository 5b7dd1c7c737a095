#include "workflow/models/workflow.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/constants.h"
#include "workflow/models/params.h"
#include "workflow/models/rows.h"

namespace workflow::models {
namespace {

constexpr base::Logger kLog("workflow.models");

constexpr std::string_view kSelect =
    "SELECT id, name, template_iri, status, env, args, result, task_id, priority, debug, tags, "
    "owners, records, \"user\", peer_details, parent_wf_id, parent_id, metadata_id, _graph, "
    "created, modified FROM workflow_workflow ";

Workflow read_run(const io::Row& row) {
  Workflow run;
  run.id = row["id"].id<RunId>();
  run.name = row["name"].text();
  run.template_iri = row["template_iri"].optional_text();
  run.status = status_from_text(row["status"].text());
  run.env = row["env"].json();
  run.args = row["args"].json();
  run.result = row["result"].json();
  run.task_id = row["task_id"].optional_text();
  if (const auto priority = row["priority"].optional_integer()) {
    run.priority = static_cast<int>(*priority);
  }
  run.debug = row["debug"].boolean();
  run.tags = row["tags"].text();
  run.owners = row["owners"].texts();
  run.records = row["records"].texts();
  run.user = row["user"].optional_text();
  run.peer_details = row["peer_details"].json();
  run.parent_wf = row["parent_wf_id"].optional_id<RunId>();
  run.parent = row["parent_id"].optional_id<StepId>();
  run.metadata = row["metadata_id"].optional_id<WFMetadataId>();
  run.graph = row["_graph"].json();
  run.created = row["created"].time();
  run.modified = row["modified"].time();
  run.remember_stored(row);
  return run;
}

// The last run of a chain of parents that a recursive query walked, or RecursionError when the
// chain is longer than any that the service makes.
RunId end_of_chain(const io::Result& chain, RunId start) {
  if (chain.empty()) throw rows::not_found("run", start.value);
  if (chain[0]["depth"].integer() >= base::kMaxDepth) {
    throw base::Error("RecursionError", "The chain of parent runs above run " +
                                            std::to_string(start.value) + " does not end.");
  }
  return chain[0]["id"].id<RunId>();
}

}  // namespace

io::Param Workflow::field_value(std::size_t field) const {
  switch (static_cast<RunField>(field)) {
    case RunField::name: return name;
    case RunField::template_iri: return template_iri;
    case RunField::status: return to_text(status);
    case RunField::env: return io::Param::json(env);
    case RunField::args: return io::Param::json(args);
    case RunField::result: return io::Param::json(result);
    case RunField::task_id: return task_id;
    case RunField::priority: return priority;
    case RunField::debug: return debug;
    case RunField::tags: return tags;
    case RunField::owners: return owners;
    case RunField::records: return records;
    case RunField::user: return user;
    case RunField::peer_details: return io::Param::json(peer_details);
    case RunField::parent_wf: return parent_wf;
    case RunField::parent: return parent;
    case RunField::metadata: return metadata;
    case RunField::graph: return io::Param::json(graph);
    case RunField::modified: return modified;
  }
  return std::nullopt;
}

Workflow insert(io::Connection& db, Workflow run) {
  return rows::insert_stamped(db, std::move(run));
}

std::optional<Workflow> find_run(io::Connection& db, RunId id) {
  const io::Result result = db.execute(std::string(kSelect) + "WHERE id = $1", {id});
  if (result.empty()) return std::nullopt;
  return read_run(result[0]);
}

Workflow load_run(io::Connection& db, RunId id) {
  std::optional<Workflow> run = find_run(db, id);
  if (!run) throw rows::not_found("run", id.value);
  return std::move(*run);
}

std::vector<Workflow> runs_of_task(io::Connection& db, std::string_view task_id) {
  return rows::read_all(
      db.execute(std::string(kSelect) + "WHERE task_id = $1 ORDER BY id DESC", {task_id}),
      read_run);
}

std::vector<Workflow> runs_called_by(io::Connection& db, StepId step) {
  return rows::read_all(
      db.execute(std::string(kSelect) + "WHERE parent_id = $1 ORDER BY id", {step}), read_run);
}

bool remove_run(io::Connection& db, RunId id) {
  return db.execute("DELETE FROM workflow_workflow WHERE id = $1", {id}).affected() > 0;
}

namespace {

// What waits for the runs of `targets`, a relation with their id, parent_id, tags, status and peer
// (their peer details as jsonb), as the statement that holds it sees them: the calling step of a
// running run (rank 1), an item of such a loop step that noted the run (2; an item notes the run
// that it called on itself, and its run is that of its loop step), both while they run, and the
// peer that asked for a run that runs (3). A run started as a task of its own hands its end to
// nobody. Columns: rank, waited (the target's id), called_by (its parent_id), run (whose step
// waits, or for a peer the target itself), step, step_name, peer.
std::string waiters_of(io::Statement& statement, std::string_view targets) {
  const std::string async = statement.bind(std::string(ASYNC_WF_TAG));
  const std::string steps =
      statement.bind(status_texts(std::array{Status::active, Status::awaiting}));
  const std::string running = statement.bind(status_texts(WORKFLOW_RUNNING_STATUS));
  return fmt::format(
      "SELECT 1 AS rank, target.id AS waited, target.parent_id AS called_by,"
      " caller.workflow_id AS run, caller.id AS step, caller.name AS step_name, NULL::jsonb AS peer"
      " FROM {targets} AS target JOIN workflow_step AS caller ON caller.id = target.parent_id"
      " JOIN workflow_workflow AS parent ON parent.id = caller.workflow_id"
      " WHERE strpos(target.tags, {async}) = 0 AND caller.status = ANY ({steps}::text[])"
      " AND parent.status = ANY ({running}::text[])"
      " UNION ALL"
      " SELECT 2, target.id, target.parent_id, loop.workflow_id, item.id, item.name, NULL"
      " FROM {targets} AS target JOIN workflow_step AS item ON item.parent_id = target.parent_id"
      " AND item.data::jsonb -> 'called_run' = to_jsonb(target.id)"
      " JOIN workflow_step AS loop ON loop.id = item.parent_id"
      " JOIN workflow_workflow AS parent ON parent.id = loop.workflow_id"
      " WHERE strpos(target.tags, {async}) = 0 AND item.status = ANY ({steps}::text[])"
      " AND parent.status = ANY ({running}::text[])"
      " UNION ALL"
      " SELECT 3, target.id, target.parent_id, target.id, NULL, NULL, target.peer"
      " FROM {targets} AS target WHERE target.status = ANY ({running}::text[])"
      " AND target.peer -> 'source' NOT IN ('null', 'false', '0', '\"\"', '[]', '{{}}')",
      fmt::arg("targets", targets), fmt::arg("async", async), fmt::arg("steps", steps),
      fmt::arg("running", running));
}

}  // namespace

RunRemoval remove_unwaited_run(io::Connection& db, RunId id) {
  io::Statement statement;
  const std::string target = statement.bind(id);
  statement.sql = fmt::format(
      "WITH target AS ("
      " SELECT id, parent_id, tags, status, peer_details::jsonb AS peer FROM workflow_workflow"
      " WHERE id = {target}),"
      " waiters AS ({waiters}),"
      " gone AS (DELETE FROM workflow_workflow WHERE id = {target}"
      " AND NOT EXISTS (SELECT FROM waiters) RETURNING id)"
      " SELECT EXISTS (SELECT FROM target) AS found, EXISTS (SELECT FROM gone) AS removed,"
      " waiter.run, waiter.step, waiter.step_name, waiter.peer ->> 'source' AS peer,"
      " waiter.peer -> 'peer_wf_id' AS peer_run, waiter.peer -> 'step_id' AS peer_step"
      " FROM (SELECT) AS one"
      " LEFT JOIN (SELECT * FROM waiters ORDER BY rank, step LIMIT 1) AS waiter ON true",
      fmt::arg("target", target), fmt::arg("waiters", waiters_of(statement, "target")));
  const io::Result result = db.execute(statement);
  const io::Row& row = result[0];
  RunRemoval removal{.found = row["found"].boolean(), .removed = row["removed"].boolean()};
  if (const std::optional<RunId> waiting = row["run"].optional_id<RunId>()) {
    removal.waiter = RunWaiter{.run = *waiting,
                               .step = row["step"].optional_id<StepId>(),
                               .step_name = row["step_name"].optional_text().value_or(""),
                               .peer = row["peer"].optional_text(),
                               .peer_run = row["peer_run"].json(),
                               .peer_step = row["peer_step"].json()};
  }
  return removal;
}

DeletedRuns delete_runs(io::Connection& db, io::Statement statement, const std::string& selection) {
  // The waiters of the deleted runs are read as they were before the delete, in the same
  // statement: the steps and runs that go with a deleted run are among them.
  const std::string waiters = waiters_of(statement, "gone");
  statement.sql = fmt::format(
      "WITH gone AS (DELETE FROM workflow_workflow AS w WHERE {selection}"
      " RETURNING w.id, w.parent_id, w.tags, w.status, w.peer_details::jsonb AS peer),"
      " waiters AS ({waiters})"
      " SELECT 0 AS rank, count(*) AS waited, NULL::bigint AS called_by, NULL::jsonb AS peer"
      " FROM gone"
      " UNION ALL"
      " SELECT DISTINCT rank, waited, called_by, NULL::jsonb FROM waiters WHERE rank < 3"
      " UNION ALL"
      " SELECT rank, waited, called_by, peer FROM waiters WHERE rank = 3",
      fmt::arg("selection", selection), fmt::arg("waiters", waiters));
  statement.prepare = false;
  DeletedRuns deleted;
  for (const io::Row& row : db.execute(statement)) {
    const std::int64_t rank = row["rank"].integer();
    if (rank == 0) {
      deleted.count = row["waited"].integer();
    } else if (rank < 3) {
      const DeletedRuns::Waited waited{.run = row["waited"].id<RunId>(),
                                       .caller = row["called_by"].id<StepId>()};
      if (std::ranges::find(deleted.waited, waited) == deleted.waited.end()) {
        deleted.waited.push_back(waited);
      }
    } else {
      deleted.asked.push_back(Workflow{.id = row["waited"].id<RunId>(),
                                       .status = Status::terminated,
                                       .result = std::string(errors::qk_wf_43),
                                       .peer_details = row["peer"].json()});
    }
  }
  return deleted;
}

std::vector<Workflow> paused_runs(io::Connection& db) {
  return rows::read_all(
      db.execute(std::string(kSelect) +
                     "WHERE status = $1 AND NOT EXISTS (SELECT 1 FROM workflow_step"
                     " WHERE workflow_step.workflow_id = workflow_workflow.id AND "
                     "workflow_step.status = $1)"
                     " ORDER BY id DESC",
                 {to_text(Status::awaiting)}),
      read_run);
}

std::vector<RunId> terminate(io::Connection& db, std::span<const RunId> runs,
                             std::string_view user_id) {
  std::vector<io::Param> ids(runs.begin(), runs.end());
  // The runs are locked before their steps, as every commit of an evaluator locks them.
  const io::Result result = db.execute(
      "WITH ended AS ("
      " UPDATE workflow_workflow SET status = $2, result = $3, modified = $4"
      " WHERE id = ANY ($1::bigint[]) AND status = ANY ($5::text[]) RETURNING id),"
      " steps AS ("
      " UPDATE workflow_step SET status = $2, result = $3, modified = $4"
      " WHERE status = ANY ($6::text[]) AND (workflow_id IN (SELECT id FROM ended)"
      " OR parent_id IN (SELECT loop.id FROM workflow_step AS loop"
      " WHERE loop.workflow_id IN (SELECT id FROM ended))))"
      " SELECT id FROM ended ORDER BY id",
      {ids, to_text(Status::terminated), io::Param::json(base::Value(errors::qk_wf_43)),
       base::now(), status_texts(WORKFLOW_RUNNING_STATUS),
       status_texts(std::array{Status::active, Status::awaiting})});
  std::vector<RunId> ended;
  for (const io::Row& row : result) ended.push_back(row["id"].id<RunId>());
  if (!ended.empty()) {
    kLog.info("terminated {} runs for the user '{}'", ended.size(), user_id);
  }
  return ended;
}

RunId family_root(io::Connection& db, RunId run) {
  return end_of_chain(
      db.execute("WITH RECURSIVE chain AS ("
                 " SELECT id, parent_wf_id, tags, 0 AS depth FROM workflow_workflow WHERE id = $1"
                 " UNION ALL"
                 " SELECT parent.id, parent.parent_wf_id, parent.tags, chain.depth + 1"
                 " FROM chain JOIN workflow_workflow AS parent ON parent.id = chain.parent_wf_id"
                 " WHERE strpos(chain.tags, $2) = 0 AND chain.depth < $3)"
                 " SELECT id, depth FROM chain ORDER BY depth DESC LIMIT 1",
                 {run, ASYNC_WF_TAG, base::kMaxDepth}),
      run);
}

RunId top_level_run(io::Connection& db, RunId run) {
  return end_of_chain(
      db.execute("WITH RECURSIVE chain AS ("
                 " SELECT id, parent_id, parent_wf_id, 0 AS depth FROM workflow_workflow"
                 " WHERE id = $1"
                 " UNION ALL"
                 " SELECT parent.id, parent.parent_id, parent.parent_wf_id, chain.depth + 1"
                 " FROM chain LEFT JOIN workflow_step AS step ON step.id = chain.parent_id"
                 " JOIN workflow_workflow AS parent"
                 " ON parent.id = coalesce(step.workflow_id, chain.parent_wf_id)"
                 " WHERE chain.depth < $2)"
                 " SELECT id, depth FROM chain ORDER BY depth DESC LIMIT 1",
                 {run, base::kMaxDepth}),
      run);
}

}  // namespace workflow::models
