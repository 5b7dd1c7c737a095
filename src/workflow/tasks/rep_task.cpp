#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "io/postgres.h"
#include "utility/schedules.h"
#include "workflow/environment/expand.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/run.h"
#include "workflow/models/status.h"
#include "workflow/reader/reader.h"
#include "workflow/tasks/ids.h"
#include "workflow/tasks/ledger.h"
#include "workflow/tasks/run_tasks.h"
#include "workflow/tasks/schedule.h"
#include "workflow/utility/run_values.h"

namespace workflow::tasks {
namespace {

using models::RunField;
using models::StepField;

constexpr base::Logger kLog("workflow.tasks");

// The marker of a run that a schedule skipped.
constexpr std::string_view kWarningTag = "#warning";

// The text form of the schedule's previous run time, "None" when it has none; null without a
// schedule record.
base::Value last_run_at(io::Connection& db, const base::Value& schedule_entry_name) {
  if (!schedule_entry_name.is_text()) return {};
  base::Value schedule;
  try {
    schedule = ::utility::fetch_schedule_by_name(db, schedule_entry_name.as_text());
  } catch (const base::Error& error) {
    if (error.kind() != "DoesNotExist") throw;
    // A schedule deleted while its run was queued: the run goes ahead without a previous time.
    kLog.warning("there is no schedule named '{}'", schedule_entry_name.as_text());
    return {};
  }
  const base::Value& time = schedule["last_run_at"];
  return time.is_null() ? base::Value("None") : base::Value(time.text());
}

// Leaves the run as the exit-if-running rule does: skipped, with all its steps, and saying why.
void skip(models::Run& run, const RunningRun& other) {
  const std::string message = errors::fill(errors::qk_wf_37, {other.id, other.status});
  models::Workflow& workflow = run.workflow();
  workflow.status = models::Status::skipped;
  workflow.result = message;
  utility::append_tag(workflow, kWarningTag);
  workflow.env.set("result", message);
  workflow.save({RunField::status, RunField::result, RunField::tags, RunField::env});
  for (models::Step* step : run.steps()) {
    step->status = models::Status::skipped;
    step->result = message;
    step->save({StepField::status, StepField::result});
  }
}

}  // namespace

ResultTask::Start RepTask::start() {
  if (const std::optional<models::RunId> made = known_run()) return {.run = made};
  return make_run(call_.required_argument(0, "data"), call_.kwargs);
}

std::optional<models::RunId> RepTask::known_run() {
  const io::Database::Lease db = services_.database.acquire();
  const std::optional<Delivery> delivery = find_delivery(*db, call_.message_id);
  if (!delivery) return std::nullopt;
  return delivery->run;
}

std::string RepTask::runs_task_id() const {
  const base::Value& given = call_.kwargs["task_id"];
  return given.truthy() ? given.text() : call_.task_id;
}

ResultTask::Start RepTask::make_run(const base::Value& data, const base::Map& kwargs) {
  // Read in place, not copied: nothing reads the definition after the run is made, and a message
  // that comes again is decoded afresh.
  base::Value definition = data;
  if (!definition.is_map()) {
    throw base::type_error("The playbook definition is a {}, not a map.", definition.type_name());
  }
  if (!definition.contains("env")) {
    const base::Value& env = kwargs["env"];
    definition.set("env", env.is_null() ? base::Value(base::Map{}) : env.deep_copy());
  }
  const std::optional<models::StepId> parent = optional_id<models::StepId>(definition["step_id"]);
  const base::Value schedule = schedule_details(kwargs["schedule_details"]);
  const bool exit_if_running =
      schedule["exit_if_running"].truthy() && schedule.contains("schedule_id");
  const base::Value template_iri = definition["@id"];

  const io::Database::Lease lease = services_.database.acquire();
  io::Connection& db = *lease;
  io::Transaction transaction(db);
  if (exit_if_running && template_iri.is_text()) {
    lock_schedule(db, template_iri.as_text(), schedule["name"]);
  }
  const environment::Expansion expansion{
      .services = services_, .jinja = toolkit_.jinja, .deadline = call_.deadline, .db = &db};
  const base::Value previous_run_at = last_run_at(db, kwargs["schedule_entry_name"]);
  const std::string task_id = runs_task_id();
  const auto complete = [&](models::Workflow& workflow) {
    if (!workflow.env.is_map()) workflow.env = base::Map{};
    workflow.env.set("auth_info", kwargs["auth"]);
    if (kwargs["websocket_id"].truthy()) {
      workflow.env.set("websocket_id", kwargs["websocket_id"]);
    }
    workflow.env.set("__schedule", schedule);
    workflow.env.set("last_run_at", previous_run_at);
    workflow.task_id = task_id;
  };
  models::Run run =
      reader::read({.services = services_, .expansion = &expansion, .complete = complete}, db,
                   std::move(definition), parent);
  models::Workflow& workflow = run.workflow();

  std::optional<RunningRun> other;
  if (exit_if_running && workflow.template_iri) {
    other =
        running_run_of_schedule(db, *workflow.template_iri, schedule["name"], workflow.id.value);
  }
  if (other) {
    skip(run, *other);
    kLog.info("skipped run {}: run {} of its schedule is {}", workflow.id, other->id,
              other->status);
  } else {
    kLog.info("Saving workflow");
  }
  models::store(db, run);
  note_new_run(db, call_.message_id, workflow.id);
  if (other) db.execute(finish_delivery(call_.message_id, workflow.id));
  transaction.commit();
  // The message's definition goes now rather than with the execution: what follows reads the
  // stored run, and a large definition would be held twice while the run is loaded.
  base::Value(data).as_map().clear();
  if (other) return {.result = workflow.result, .made = true};
  return {.run = workflow.id, .made = true};
}

}  // namespace workflow::tasks
