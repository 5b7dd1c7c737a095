#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "io/postgres.h"
#include "workflow/environment/expand.h"
#include "workflow/models/constants.h"
#include "workflow/models/run.h"
#include "workflow/reader/reader.h"
#include "workflow/tasks/ids.h"
#include "workflow/tasks/ledger.h"
#include "workflow/tasks/run_tasks.h"

namespace workflow::tasks {
namespace {

using models::RunField;

constexpr base::Logger kLog("workflow.tasks");

}  // namespace

ResultTask::Start EvalTask::start() { return {.run = known_run()}; }

std::optional<models::RunId> EvalTask::known_run() {
  const std::optional<models::RunId> run =
      optional_id<models::RunId>(call_.required_argument(0, "wf_id"));
  if (!run) throw base::type_error("eval_task needs the id of a run.");
  return run;
}

std::optional<models::StepId> EvalTask::step_id() const {
  return optional_id<models::StepId>(call_.argument(1, "step_id"));
}

void EvalTask::prepare(models::Run& run) {
  if (run.workflow().task_id == call_.task_id) return;
  run.workflow().task_id = call_.task_id;
  run.workflow().save({RunField::task_id});
  // Stored even when the run does not go on.
  (void)family().commit();
}

ResultTask::Start EvalReferenceTask::start() {
  if (const std::optional<models::RunId> made = known_run()) return {.run = made};
  return make_run();
}

std::optional<models::RunId> EvalReferenceTask::known_run() {
  const io::Database::Lease db = services_.database.acquire();
  const std::optional<Delivery> delivery = find_delivery(*db, call_.message_id);
  if (!delivery) return std::nullopt;
  return delivery->run;
}

ResultTask::Start EvalReferenceTask::make_run() {
  base::Value definition = call_.required_argument(0, "workflow_object").deep_copy();
  if (!definition.is_map()) {
    throw base::type_error("The playbook definition is a {}, not a map.", definition.type_name());
  }
  const std::optional<models::StepId> caller =
      optional_id<models::StepId>(call_.required_argument(1, "step_id"));
  const base::Value& auth_info = call_.argument(2, "auth_info");
  definition.set("env", call_.argument(3, "env").deep_copy());

  const io::Database::Lease lease = services_.database.acquire();
  io::Connection& db = *lease;
  io::Transaction transaction(db);
  const environment::Expansion expansion{
      .services = services_, .jinja = toolkit_.jinja, .deadline = call_.deadline, .db = &db};
  const auto complete = [&](models::Workflow& workflow) {
    // The tag makes the child the root of a family of its own, which its parent never waits for.
    workflow.tags = models::ASYNC_WF_TAG;
    workflow.task_id = call_.task_id;
    if (!workflow.env.is_map()) workflow.env = base::Map{};
    workflow.env.set("auth_info", auth_info);
  };
  models::Run run =
      reader::read({.services = services_, .expansion = &expansion, .complete = complete}, db,
                   std::move(definition), caller);
  const models::Workflow& workflow = run.workflow();
  note_new_run(db, call_.message_id, workflow.id);
  transaction.commit();
  kLog.info("child run {} of step {} starts as a task of its own", workflow.id,
            caller ? caller->value : 0);
  return {.run = workflow.id, .made = true};
}

}  // namespace workflow::tasks
