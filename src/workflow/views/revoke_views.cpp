#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/models/params.h"
#include "workflow/models/status.h"
#include "workflow/models/workflow.h"
#include "workflow/models/workflow_input.h"
#include "workflow/tasks/tasks.h"
#include "workflow/views/plain_views.h"

namespace workflow::views {
namespace {

using base::Value;

constexpr base::Logger kLog("workflow.views");

// What a revoke selects: every condition is optional; those given are joined by "and".
struct Selection {
  // Null: no status condition. A status that is no text matches nothing.
  std::optional<std::vector<std::string>> statuses;
  std::optional<std::string> playbook;
  std::optional<std::int64_t> run;
};

bool counts_as_absent(const Value& value) {
  return value.is_null() || value == Value("") || value == Value(0) || value == Value(false);
}

Selection selection_of(const Value& body) {
  Selection selection;
  const Value* state = body.is_map() ? body.find("state") : nullptr;
  base::List states;
  if (state == nullptr) {
    states = {Value("awaiting"), Value("incipient"), Value("active")};
  } else if (state->is_list()) {
    states = state->as_list();
  } else {
    states = {*state};
  }
  if (!states.empty()) {
    selection.statuses.emplace();
    for (const Value& each : states) {
      if (each.is_text()) selection.statuses->push_back(each.as_text());
    }
  }
  const Value& playbook = body.is_map() ? body["playbookIRI"] : Value();
  if (!counts_as_absent(playbook)) {
    if (!playbook.is_text()) throw base::invalid_type("'playbookIRI' must be a text.");
    selection.playbook = playbook.as_text();
  }
  const Value& run = body.is_map() ? body["wfLogId"] : Value();
  if (!counts_as_absent(run)) {
    if (run.is_integer()) {
      selection.run = run.as_integer();
    } else if (run.is_text() && !run.as_text().empty() &&
               std::ranges::all_of(run.as_text(), [](char c) { return c >= '0' && c <= '9'; }) &&
               run.as_text().size() < 19) {
      selection.run = std::stoll(run.as_text());
    } else {
      throw base::invalid_value("'wfLogId' must be a run's id, not {}.", base::to_json(run));
    }
  }
  return selection;
}

struct Selected {
  models::RunId id;
  std::optional<std::string> task_id;
  std::optional<std::string> template_iri;
  std::string name;
};

std::vector<Selected> select_runs(io::Connection& db, const Selection& selection) {
  std::string sql = "SELECT id, task_id, template_iri, name FROM workflow_workflow WHERE true";
  std::vector<io::Param> params;
  if (selection.statuses) {
    params.emplace_back(*selection.statuses);
    sql += fmt::format(" AND status = ANY (${}::text[])", params.size());
  }
  if (selection.playbook) {
    params.emplace_back(*selection.playbook);
    sql += fmt::format(" AND template_iri = ${}", params.size());
  }
  if (selection.run) {
    params.emplace_back(*selection.run);
    sql += fmt::format(" AND id = ${}", params.size());
  }
  sql += " ORDER BY id";
  std::vector<Selected> runs;
  for (const io::Row& row : db.execute(sql, std::move(params))) {
    runs.push_back({.id = row["id"].id<models::RunId>(),
                    .task_id = row["task_id"].optional_text(),
                    .template_iri = row["template_iri"].optional_text(),
                    .name = row["name"].text()});
  }
  return runs;
}

// The selected runs and every run that shares a task with one of them, by ascending id.
std::vector<models::RunId> widen_by_task(io::Connection& db, const std::vector<Selected>& selected,
                                         const std::vector<std::string>& task_ids) {
  std::vector<io::Param> ids;
  ids.reserve(selected.size());
  for (const Selected& each : selected) ids.emplace_back(each.id);
  std::vector<models::RunId> runs;
  for (const io::Row& row :
       db.execute("SELECT id FROM workflow_workflow WHERE id = ANY ($1::bigint[])"
                  " OR task_id = ANY ($2::text[]) ORDER BY id",
                  {ids, task_ids})) {
    runs.push_back(row["id"].id<models::RunId>());
  }
  return runs;
}

void end_steps(io::Connection& db, const std::vector<models::RunId>& runs) {
  db.execute(
      "UPDATE workflow_step SET status = $2, result = $3 WHERE workflow_id = ANY ($1::bigint[])"
      " AND status = ANY ($4::text[])",
      {models::id_array(runs), models::to_text(models::Status::terminated),
       io::Param::json(Value(errors::qk_wf_43)),
       std::vector<io::Param>{models::to_text(models::Status::awaiting),
                              models::to_text(models::Status::active)}});
}

}  // namespace

rest::Response revoke_view(const Services& services, rest::Request& request) {
  const Value body = request.json();
  const Selection selection = selection_of(body);
  auto db = services.database.acquire();
  const std::vector<Selected> selected = select_runs(*db, selection);
  try {
    if (selected.empty()) return rest::Response::message("Success.");
    std::vector<std::string> task_ids;
    for (const Selected& each : selected) {
      if (each.task_id && !each.task_id->empty() &&
          std::ranges::find(task_ids, *each.task_id) == task_ids.end()) {
        task_ids.push_back(*each.task_id);
      }
    }
    const std::vector<models::RunId> runs = widen_by_task(*db, selected, task_ids);
    const std::string user(request.header("X-User").value_or(""));
    // With each run that it ends goes the task that settles what waits on it: a calling step
    // whose own run this selection does not end, and the runs that it called in turn.
    std::vector<voskel::OutboxEntry> settling;
    {
      io::Transaction transaction(*db);
      for (const models::RunId id : models::terminate(*db, runs, user)) {
        settling.push_back(services.tasks.stage(tasks::stopped_run_submission(id)));
      }
      end_steps(*db, runs);
      for (const voskel::OutboxEntry& entry : settling) db->execute(entry.insert());
      transaction.commit();
    }
    services.outbox.dispatch(*db, settling);
    for (const std::string& task_id : task_ids) services.tasks.revoke(task_id);

    for (const models::RunId id : runs) {
      const std::optional<models::Workflow> run = models::find_run(*db, id);
      if (!run) continue;
      eval::notify_peer(services, *run);
      tasks::clean_env_files(services, *db, *run);
    }
    for (const models::WorkflowInput& input : models::inputs_of_runs(*db, runs)) {
      if (!models::remove_input(*db, input.id)) continue;
      services.notifier.notify_manual_input({.input_id = input.id.value,
                                             .workflow_id = input.workflow.value,
                                             .record = input.record,
                                             .operation = "Delete"});
    }
    tasks::clean_rules_of_workflow(*db, runs);

    const std::string source(request.header("X-Forwarded-For").value_or("Gantrel"));
    const Value user_id =
        body.is_map() && body.as_map().contains("user") ? body["user"] : Value("");
    for (const Selected& each : selected) {
      services.audit.record(
          "terminate_pb",
          base::Map{{"user_id", user_id},
                    {"data", body},
                    {"source", source},
                    {"wf_iri", each.template_iri ? Value(*each.template_iri) : Value()},
                    {"wf_name", each.name}});
    }
    kLog.info("revoked {} tasks and terminated {} runs", task_ids.size(), runs.size());
  } catch (const std::exception& error) {
    return rest::Response::message(
        fmt::format("Terminate voskel task failed with error: {}", error.what()), 400);
  }
  return rest::Response::message("Success.");
}

rest::Response purge_view(const Services& services, rest::Request& /*request*/) {
  services.tasks.purge();
  return rest::Response::message("Success.");
}

}  // namespace workflow::views
