#include "workflow/tasks/result_task.h"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/run_exit.h"
#include "workflow/models/constants.h"
#include "workflow/models/params.h"
#include "workflow/models/status.h"
#include "workflow/tasks/cleanup.h"
#include "workflow/tasks/failure_recording.h"
#include "workflow/tasks/ledger.h"

namespace workflow::tasks {
namespace {

constexpr base::Logger kLog("workflow.tasks");

// How long an execution waits for another evaluator to park its family before it lets the
// message come again.
constexpr auto kFamilyPatience = std::chrono::seconds(2);

bool is_async(const models::Workflow& run) {
  return run.tags.find(models::ASYNC_WF_TAG) != std::string::npos;
}

bool is_running(models::Status status) {
  return models::is_in(status, models::WORKFLOW_RUNNING_STATUS);
}

// The running inline runs of the family that a step in flight called, with everything that they
// called inline in turn. The step runs again, and calls afresh.
std::vector<models::RunId> left_behind(io::Connection& db, models::RunId root) {
  const io::Result result = db.execute(
      "WITH RECURSIVE tree AS ("
      " SELECT id FROM workflow_workflow WHERE id = $1"
      " UNION"
      " SELECT child.id FROM tree JOIN workflow_workflow AS child ON child.parent_wf_id = tree.id"
      " WHERE strpos(child.tags, $2) = 0),"
      " stranded AS ("
      " SELECT child.id FROM workflow_workflow AS child"
      " JOIN workflow_step AS caller ON caller.id = child.parent_id"
      " LEFT JOIN workflow_step AS loop ON loop.id = caller.parent_id"
      " WHERE child.id IN (SELECT id FROM tree) AND caller.status = 'active'"
      " AND coalesce(caller.workflow_id, loop.workflow_id) IN (SELECT id FROM tree)"
      " UNION"
      " SELECT below.id FROM stranded JOIN workflow_workflow AS below"
      " ON below.parent_wf_id = stranded.id WHERE strpos(below.tags, $2) = 0)"
      " SELECT run.id FROM workflow_workflow AS run WHERE run.id IN (SELECT id FROM stranded)"
      " AND run.status = ANY ($3::text[]) ORDER BY run.id",
      {root, models::ASYNC_WF_TAG, models::status_texts(models::WORKFLOW_RUNNING_STATUS)});
  std::vector<models::RunId> runs;
  for (const io::Row& row : result) runs.push_back(row["id"].id<models::RunId>());
  return runs;
}

// An inline run that ended in the interrupted execution while the single call that made it, a
// step of `run`, is still active: its end was committed, its caller's was not. The caller takes
// that end instead of calling afresh. Loops and retried calls run again as any step in flight does.
std::optional<models::RunId> ended_call(io::Connection& db, models::RunId run) {
  const io::Result result = db.execute(
      "SELECT child.id FROM workflow_workflow AS child"
      " JOIN workflow_step AS caller ON caller.id = child.parent_id"
      " WHERE caller.workflow_id = $1 AND caller.status = 'active' AND caller.parent_id IS NULL"
      " AND child.status = ANY ($2::text[]) AND strpos(child.tags, $3) = 0"
      " AND NOT EXISTS (SELECT 1 FROM workflow_workflow AS other"
      " WHERE other.parent_id = caller.id AND other.id <> child.id)"
      " ORDER BY child.id LIMIT 1",
      {run,
       models::status_texts(
           std::array{models::Status::finished, models::Status::finished_with_error}),
       models::ASYNC_WF_TAG});
  if (result.empty()) return std::nullopt;
  return result[0]["id"].id<models::RunId>();
}

}  // namespace

ResultTask::ResultTask(const Services& services, const Toolkit& toolkit,
                       const voskel::TaskCall& call)
    : services_(services), toolkit_(toolkit), call_(call) {}

ResultTask::~ResultTask() = default;

base::Value ResultTask::run() {
  const Start started = start();
  if (!started.run) return started.result;
  const models::RunId subject = *started.run;
  subject_ = subject;
  open_family(subject);
  if (!started.made) {
    const std::optional<Delivery> delivery = find_delivery(family_->db(), call_.message_id);
    if (delivery && delivery->finished) {
      kLog.info("message {} of task {} was done before", call_.message_id, call_.task_id);
      return {};
    }
    if (delivery) {
      kLog.warning("message {} of task {} comes again; continuing the family of run {}",
                   call_.message_id, call_.task_id, subject);
      const std::optional<models::RunId> target = recover(subject);
      if (!target) {
        course_ = Course::ended;
        return {};
      }
      if (const std::optional<models::RunId> child = ended_call(family_->db(), *target)) {
        if (std::optional<base::Value> handed = hand_on(*child)) return *std::move(handed);
      }
      if (*target != subject) return evaluate(*target, std::nullopt, false);
      return evaluate(subject, step_id(), true);
    }
    note_delivery(family_->db(), call_.message_id, subject);
  }
  return evaluate(subject, step_id(), true);
}

void ResultTask::open_family(models::RunId run) {
  family_ = models::Family::open(services_.database, run, kFamilyPatience, &services_.outbox);
  if (!family_) {
    throw voskel::TryLater("another evaluator holds the family of run " +
                           std::to_string(run.value));
  }
}

std::optional<models::RunId> ResultTask::recover(models::RunId subject) {
  const std::vector<models::RunId> stranded = left_behind(family_->db(), family_->root());
  if (!stranded.empty()) {
    models::terminate(family_->db(), stranded, "");
    // The loop items that waited for them belong to the interrupted try, which the step makes
    // afresh: they end with their runs, and keep no loop waiting.
    std::vector<std::string> ids;
    ids.reserve(stranded.size());
    for (const models::RunId id : stranded) ids.push_back(std::to_string(id.value));
    family_->db().execute(
        "UPDATE workflow_step SET status = $2, result = $3 WHERE parent_id IS NOT NULL"
        " AND status = $4 AND data->>'called_run' = ANY ($1::text[])",
        {ids, models::to_text(models::Status::terminated),
         io::Param::json(base::Value(errors::qk_wf_43)),
         models::to_text(models::Status::awaiting)});
    kLog.warning("terminated {} child runs that an interrupted step left behind", stranded.size());
  }
  const std::scoped_lock lock(family_->mutex());
  models::RunId target = subject;
  // A run that ended in the interrupted execution may have handed on to its parent.
  for (int depth = 0; depth < base::kMaxDepth; ++depth) {
    const models::Workflow& run = family_->run(target).workflow();
    if (!run.parent_wf || is_async(run)) break;
    const models::Workflow& parent = family_->run(*run.parent_wf).workflow();
    if (parent.status != models::Status::active) break;
    target = parent.id;
  }
  if (!is_running(family_->run(target).workflow().status)) return std::nullopt;
  return target;
}

std::optional<base::Value> ResultTask::hand_on(models::RunId child) {
  const eval::Engine engine{.services = services_,
                            .family = *family_,
                            .functions = toolkit_.functions,
                            .jinja = toolkit_.jinja,
                            .deadline = call_.deadline};
  const std::scoped_lock lock(family_->mutex());
  models::Run& ended = family_->run(child);
  models::Step& caller = family_->step(*ended.workflow().parent);
  const base::Value& until = caller.args["do_until"];
  if (caller.args["for_each"].truthy() || (until.is_map() && !until.as_map().empty())) {
    return std::nullopt;
  }
  kLog.warning("run {} ended before its caller {} was saved; the caller takes its end", child,
               caller.id);
  // As if the caller had waited for the run: the child-run completion settles the caller and
  // goes on with its run.
  caller.status = models::Status::awaiting;
  models::Workflow& parent = family_->run(*caller.workflow).workflow();
  parent.status = models::Status::awaiting;
  course_ = Course::ended;
  try {
    eval::complete_child_run(engine, ended);
  } catch (const models::RunStopped& stopped) {
    kLog.info("task {} stopped: {}", call_.task_id, stopped.what());
  }
  return base::Value();
}

base::Value ResultTask::evaluate(models::RunId run, std::optional<models::StepId> step,
                                 bool subject) {
  const eval::Engine engine{.services = services_,
                            .family = *family_,
                            .functions = toolkit_.functions,
                            .jinja = toolkit_.jinja,
                            .deadline = call_.deadline};
  const std::scoped_lock lock(family_->mutex());
  models::Run& record = family_->run(run);
  course_ = Course::returned;
  try {
    if (subject) prepare(record);
    builtins::StepReturn returned = eval::eval_workflow(engine, record, step);
    if (auto* outcome = std::get_if<builtins::StepOutcome>(&returned)) {
      course_ = Course::ended;
      return base::List{std::move(outcome->result), outcome->awaiting};
    }
    return std::get<base::Value>(std::move(returned));
  } catch (const models::RunStopped& stopped) {
    kLog.info("task {} stopped: {}", call_.task_id, stopped.what());
    return {};
  }
}

void ResultTask::after_return() {
  if (!family_ || course_ == Course::none) return;
  const std::array also = {finish_delivery(call_.message_id, *subject_)};
  if (course_ == Course::ended) {
    clean_after_run(services_, family_->db(), runs_task_id(), also);
  } else {
    family_->db().execute(also[0]);
  }
}

void ResultTask::on_failure(const base::Error& error) {
  try {
    if (!family_) {
      subject_ = known_run();
      if (!subject_) return;
      open_family(*subject_);
    }
    const std::array also = {finish_delivery(call_.message_id, *subject_)};
    bool recorded = false;
    {
      const std::scoped_lock lock(family_->mutex());
      recorded = record_failure(services_, *family_, runs_task_id(), error, also);
    }
    if (recorded) return;
    // Someone stopped a run of the family meanwhile: record the failure on what still runs, as
    // it is stored now.
    const models::RunId root = family_->root();
    family_.reset();
    open_family(root);
    const std::scoped_lock lock(family_->mutex());
    record_failure(services_, *family_, runs_task_id(), error, also);
  } catch (const base::Error& missing) {
    if (missing.kind() != "NotFound") throw;
    kLog.info("task {} failed for a run that is gone: {}", call_.task_id, missing.message());
  }
}

}  // namespace workflow::tasks
