#include "workflow/tasks/cleanup.h"

#include <array>
#include <string>

#include "base/log.h"
#include "workflow/models/constants.h"
#include "workflow/models/params.h"
#include "workflow/models/status.h"
#include "workflow/tasks/env_files.h"

namespace workflow::tasks {
namespace {

constexpr base::Logger kLog("workflow.tasks");

// Keys that the engine keeps in the environment while a run goes on: the depth counter of a
// playbook that calls itself, and the threads of the comments that its steps posted.
constexpr std::array<std::string_view, 2> kTransientEnvKeys = {"ref_pb_loop_level",
                                                               "comments_mapping"};

// What a child run keeps as its result once it has ended and its parent has taken what it needs.
base::Value truncated_result() { return base::Map{{"message", "--truncated--"}}; }

}  // namespace

std::vector<EndedRun> runs_to_clean(io::Connection& db, std::string_view task_id) {
  // `chain` holds each ended run of the task with its inline parents; a run is settled when all of
  // them have ended. `tree` adds the ended inline children of the settled runs.
  const io::Result result = db.execute(
      "WITH RECURSIVE chain AS ("
      " SELECT run.id AS candidate, run.parent_wf_id, run.tags, run.status, 0 AS depth"
      " FROM workflow_workflow AS run WHERE run.task_id = $1 AND run.status = ANY ($2::text[])"
      " UNION ALL"
      " SELECT chain.candidate, parent.parent_wf_id, parent.tags, parent.status, chain.depth + 1"
      " FROM chain JOIN workflow_workflow AS parent ON parent.id = chain.parent_wf_id"
      " WHERE strpos(chain.tags, $3) = 0 AND chain.depth < $4),"
      " settled AS (SELECT candidate AS id FROM chain GROUP BY candidate"
      " HAVING bool_and(status = ANY ($2::text[]))),"
      " tree AS (SELECT id FROM settled"
      " UNION"
      " SELECT child.id FROM tree JOIN workflow_workflow AS child ON child.parent_wf_id = tree.id"
      " WHERE child.status = ANY ($2::text[]) AND strpos(child.tags, $3) = 0)"
      " SELECT id, debug, parent_wf_id IS NOT NULL AS child, env FROM workflow_workflow"
      " WHERE id IN (SELECT id FROM tree) ORDER BY id",
      {task_id, models::status_texts(models::WORKFLOW_COMPLETED_STATUS), models::ASYNC_WF_TAG,
       base::kMaxDepth});
  std::vector<EndedRun> runs;
  runs.reserve(result.size());
  for (const io::Row& row : result) {
    runs.push_back({.id = row["id"].id<models::RunId>(),
                    .debug = row["debug"].boolean(),
                    .child = row["child"].boolean(),
                    .env = row["env"].json()});
  }
  return runs;
}

base::Value trimmed_env(const base::Value& env) {
  if (!env.is_map()) return {};
  bool holds_any = false;
  for (std::string_view key : kTransientEnvKeys) holds_any = holds_any || env.contains(key);
  if (!holds_any) return {};
  base::Value trimmed = env.deep_copy();
  for (std::string_view key : kTransientEnvKeys) trimmed.as_map().erase(key);
  return trimmed;
}

void clean_workflow_logs(io::Connection& db, std::span<const models::RunId> runs) {
  if (runs.empty()) return;
  const std::array statements = {
      io::Statement{"UPDATE workflow_workflow SET env = '{}', _graph = '{}', peer_details = '{}',"
                    " args = '{}', result = '{}' WHERE id = ANY ($1::bigint[])",
                    {models::id_array(runs)}},
      // The steps and the loop iterations, each found through its own index: an OR of the two
      // tests would read every step of the history.
      io::Statement{
          "UPDATE workflow_step SET input = '{}', data = '{}', args = '{}',"
          " result = '{}', template_iri = NULL, task_id = NULL"
          " WHERE id IN (SELECT id FROM workflow_step WHERE workflow_id = ANY ($1::bigint[])"
          " UNION ALL SELECT iteration.id FROM workflow_step AS iteration"
          " JOIN workflow_step AS loop ON iteration.parent_id = loop.id"
          " WHERE loop.workflow_id = ANY ($1::bigint[]))",
          {models::id_array(runs)}},
  };
  db.execute_all(statements);
}

void clean_rules_of_workflow(io::Connection& db, std::span<const models::RunId> runs) {
  if (runs.empty()) return;
  db.execute("DELETE FROM rules_engine_rule WHERE workflow_id = ANY ($1::bigint[])",
             {models::id_array(runs)});
}

void clean_after_run(const Services& services, io::Connection& db, std::string_view task_id,
                     std::span<const io::Statement> also) {
  const std::vector<EndedRun> runs = runs_to_clean(db, task_id);
  std::vector<models::RunId> all;
  std::vector<models::RunId> without_debug;
  std::vector<models::RunId> children;
  for (const EndedRun& run : runs) {
    // The files go first: once the logs are cleared, the environment no longer lists them.
    clean_env_files(services, db, run.id, run.env);
    all.push_back(run.id);
    if (!run.debug) without_debug.push_back(run.id);
    if (run.child) children.push_back(run.id);
  }
  io::Transaction transaction(db);
  for (const EndedRun& run : runs) {
    const base::Value trimmed = trimmed_env(run.env);
    if (trimmed.is_null()) continue;
    db.execute("UPDATE workflow_workflow SET env = $2 WHERE id = $1",
               {run.id, io::Param::json(trimmed)});
  }
  clean_workflow_logs(db, without_debug);
  if (!children.empty()) {
    db.execute("UPDATE workflow_workflow SET result = $2 WHERE id = ANY ($1::bigint[])",
               {models::id_array(children), io::Param::json(truncated_result())});
  }
  clean_rules_of_workflow(db, all);
  for (const io::Statement& statement : also) db.execute(statement);
  transaction.commit();
  if (!runs.empty()) kLog.info("cleaned {} ended runs of task {}", runs.size(), task_id);
}

}  // namespace workflow::tasks
