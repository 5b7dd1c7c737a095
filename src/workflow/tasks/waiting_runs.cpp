#include "workflow/tasks/waiting_runs.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "io/cache.h"
#include "voskel/outbox.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/flow.h"
#include "workflow/eval/run_exit.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/params.h"
#include "workflow/models/status.h"
#include "workflow/models/step.h"
#include "workflow/tasks/cleanup.h"
#include "workflow/tasks/env_files.h"
#include "workflow/tasks/failure_recording.h"

namespace workflow::tasks {
namespace {

using models::Status;

constexpr base::Logger kLog("workflow.tasks");
constexpr auto kFamilyPatience = std::chrono::seconds(2);

bool is_running(Status status) { return models::is_in(status, models::WORKFLOW_RUNNING_STATUS); }
bool is_open(Status status) { return status == Status::active || status == Status::awaiting; }

// The run whose waiters are settled: as stored, or, when it was deleted, as they are to see it.
struct Waited {
  models::Workflow run;
  bool gone = false;
};

// The step of the stopped run that carries the run's own end, as the failing step of a failure.
std::optional<models::StepId> stopping_step(models::Family& family, const Waited& waited) {
  if (waited.gone) return std::nullopt;
  for (const models::Step* step : family.run(waited.run.id).steps()) {
    if (step->status == Status::terminated && step->result == waited.run.result) return step->id;
  }
  return std::nullopt;
}

// The calling steps and their runs, from `step` up to the top or to `stop_at` (a caller that goes
// on past the stopped run), end terminated with `result`.
void end_callers(models::Family& family, models::Step* step, const base::Value& result,
                 const models::Step* stop_at) {
  for (int depth = 0; step != nullptr && step != stop_at && depth < base::kMaxDepth; ++depth) {
    step->status = Status::terminated;
    step->result = result.deep_copy();
    step->save({models::StepField::status, models::StepField::result});
    if (!step->workflow) return;
    models::Workflow& run = family.run(*step->workflow).workflow();
    run.status = Status::terminated;
    run.result = result.deep_copy();
    run.save({models::RunField::status, models::RunField::result});
    if (!run.parent || base::contains(run.tags, models::ASYNC_WF_TAG)) return;
    step = &family.step(*run.parent);
  }
}

// The step that waits for the run, with its item of a loop ended, or null when nothing waits: a
// step of a running run that called it and waits for it. A run that is gone is waited for by the
// loop's items that noted it, or by a calling step that waits, active or awaiting, while no other
// run that it called runs.
models::Step* waiting_caller(models::Family& family, const Waited& waited) {
  const models::Workflow& run = waited.run;
  if (!run.parent || base::contains(run.tags, models::ASYNC_WF_TAG)) return nullptr;
  models::Step& step = family.step(*run.parent);
  if (!step.workflow || !is_running(family.run(*step.workflow).workflow().status)) return nullptr;
  if (!waited.gone) return step.status == Status::awaiting ? &step : nullptr;
  if (step.args["for_each"].truthy()) {
    return eval::note_called_run_end(family, step, run) ? &step : nullptr;
  }
  if (!is_open(step.status)) return nullptr;
  for (const models::Workflow& other : models::runs_called_by(family.db(), step.id)) {
    if (is_running(family.run(other.id).workflow().status)) return nullptr;
  }
  return &step;
}

// A calling step with `ignore_errors` on the way up from `caller` that goes on past the run.
std::optional<Tolerance> tolerance_from(models::Family& family, models::Step& caller,
                                        const Waited& waited) {
  if (!waited.gone) return tolerated_above(family, waited.run.id);
  if (caller.args["ignore_errors"].truthy())
    return Tolerance{.caller = &caller, .child = waited.run.id};
  return tolerated_above(family, *caller.workflow);
}

// Gives the commit's outcome; the runs that it ended are added to `ended`.
models::Family::Commit settle_in(const Services& services, models::Family& family,
                                 const Waited& waited, std::vector<models::RunId>& ended) {
  const models::Workflow& run = waited.run;
  const base::Value result = run.result.deep_copy();
  // Going up from the stopped run, its end names where it happened, as a failure's does; a bare
  // text (a revoke's) goes up as it is.
  base::Value carried = result.deep_copy();
  if (carried.is_map() && !carried["failed_workflow_id"].truthy()) {
    const std::optional<models::StepId> step = stopping_step(family, waited);
    carried = base::Map{{"Error message", result["Error message"]},
                        {"failed_workflow_id", run.id},
                        {"failed_step_id", step ? base::Value(*step) : base::Value()}};
  }

  models::Step* caller = waiting_caller(family, waited);
  std::optional<Tolerance> tolerance;
  std::map<models::RunId, bool> was_running;
  if (caller != nullptr) {
    tolerance = tolerance_from(family, *caller, waited);
    for (models::RunId above : calling_chain(family, *caller->workflow)) {
      if (tolerance && !is_within(family, above, tolerance->child)) break;
      was_running.emplace(above, is_running(family.run(above).workflow().status));
    }
    if (!waited.gone && caller->args["for_each"].truthy()) {
      (void)eval::note_called_run_end(family, *caller, run);
    }
    end_callers(family, caller, carried, tolerance ? tolerance->caller : nullptr);
  }
  // What the stopped run and the runs that end with it still ran or waited for is over too.
  std::vector<models::RunId> closing;
  if (!waited.gone) closing.push_back(run.id);
  for (const auto& [above, running] : was_running) {
    if (running && !is_running(family.run(above).workflow().status)) {
      ended.push_back(above);
      closing.push_back(above);
    }
  }
  const eval::ClosedRuns closed = close_ended_runs(family, closing, result);
  ended.insert(ended.end(), closed.ended.begin(), closed.ended.end());
  for (models::RunId each : ended) {
    if (std::optional<io::Message> answer =
            eval::peer_response(services.settings, family.run(each).workflow())) {
      family.stage(voskel::OutboxEntry::of(std::move(*answer)));
    }
  }
  std::vector<models::RunId> forgotten = closing;
  forgotten.insert(forgotten.end(), closed.ended.begin(), closed.ended.end());
  forgotten.insert(forgotten.end(), closed.ended_before.begin(), closed.ended_before.end());
  for (io::Statement& statement : forget_ended_runs(forgotten)) {
    family.stage_write(std::move(statement));
  }
  if (tolerance) go_on_past(services, family, *tolerance->caller, carried.deep_copy());
  return family.commit();
}

// After the commit: the ended runs lose their temporary files, and keep their logs only as the
// log configuration says, as after a failure.
void clean_after(const Services& services, models::Family& family, const Waited& waited,
                 std::vector<models::RunId> ended) {
  if (!waited.gone) ended.push_back(waited.run.id);
  for (models::RunId each : ended) {
    const models::Workflow& run = family.run(each).workflow();
    clean_env_files(services, family.db(), run.id, run.env);
  }
  if (ended.empty()) return;
  const std::optional<base::Value> log_config = services.cache.get(models::WORKFLOW_LOG_CONFIG);
  if (log_config && log_config->is_map() && (*log_config)["failed_workflow"].truthy()) {
    family.db().execute(
        "UPDATE workflow_workflow SET debug = true WHERE id = ANY ($1::bigint[]) AND NOT debug",
        {models::id_array(ended)});
    return;
  }
  std::vector<models::RunId> without_debug;
  for (const io::Row& row : family.db().execute(
           "SELECT id FROM workflow_workflow WHERE id = ANY ($1::bigint[]) AND NOT debug",
           {models::id_array(ended)})) {
    without_debug.push_back(row["id"].id<models::RunId>());
  }
  clean_workflow_logs(family.db(), without_debug);
}

// The family to settle in: that of the run, or, for a run that went, of the step that called it.
// Null while another evaluator holds it; throws NotFound when what it is opened by is gone.
std::unique_ptr<models::Family> open_family(const Services& services, models::RunId run,
                                            std::optional<models::StepId> caller) {
  models::RunId member = run;
  if (caller) {
    const std::optional<models::Step> step =
        models::find_step(*services.database.acquire(), *caller);
    if (!step || !step->workflow) throw base::Error("NotFound", "The calling step is gone.");
    member = *step->workflow;
  }
  return models::Family::open(services.database, member, kFamilyPatience, &services.outbox);
}

// A run that was deleted, as its waiters see it: terminated, with an error that names it.
models::Workflow deleted_run(models::RunId run, models::StepId caller) {
  models::Workflow gone{.id = run, .status = Status::terminated, .parent = caller};
  gone.result = base::Map{
      {"Error message", fmt::format("The run {} that this step waited for was deleted.", run)}};
  return gone;
}

// How the waiters of the run are to see it, read under the family's lock: none when it still
// runs, or when the run that went is still there.
std::optional<Waited> waited_in(models::Family& family, models::RunId run,
                                std::optional<models::StepId> caller) {
  if (!caller) {
    const models::Workflow& stopped = family.run(run).workflow();
    if (is_running(stopped.status)) return std::nullopt;
    return Waited{.run = stopped, .gone = false};
  }
  if (models::find_run(family.db(), run)) return std::nullopt;
  return Waited{.run = deleted_run(run, *caller), .gone = true};
}

}  // namespace

bool settle_stopped_run(const Services& services, models::RunId id,
                        std::optional<models::StepId> caller) {
  // A family that someone else stopped meanwhile is read afresh, as it is stored now.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<models::Family> family;
    try {
      family = open_family(services, id, caller);
    } catch (const base::Error& missing) {
      if (missing.kind() != "NotFound") throw;
      kLog.info("the stopped run {} is gone, and what called it", id);
      return true;
    }
    if (!family) return false;
    std::vector<models::RunId> ended;
    {
      const std::scoped_lock lock(family->mutex());
      const std::optional<Waited> waited = waited_in(*family, id, caller);
      if (!waited) return true;
      if (settle_in(services, *family, *waited, ended) == models::Family::Commit::stopped) continue;
      clean_after(services, *family, *waited, ended);
    }
    kLog.info("settled what waited on the stopped run {}; {} runs ended with it", id, ended.size());
    return true;
  }
  kLog.warning("the family of the stopped run {} keeps being stopped; left as it is", id);
  return true;
}

}  // namespace workflow::tasks
