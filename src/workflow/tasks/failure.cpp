#include "workflow/tasks/failure.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "io/cache.h"
#include "voskel/message.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/environment/expand.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/flow.h"
#include "workflow/eval/function_map.h"
#include "workflow/eval/run_exit.h"
#include "workflow/models/constants.h"
#include "workflow/models/params.h"
#include "workflow/models/status.h"
#include "workflow/tasks/cleanup.h"
#include "workflow/tasks/env_files.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/exception.h"

namespace workflow::tasks {
namespace {

using models::Status;

constexpr base::Logger kLog("workflow.tasks");

// Reference steps are left to what follows: the failure's propagation fails those on its way up,
// and the others end with the children that they wait for (close_ended_runs). Stored steps may
// carry the legacy name of the function.
bool is_reference(const models::Step& step) {
  return models::current_func_name(step.func) == "call";
}

std::optional<std::int64_t> positive_id(const base::Value& value) {
  if (!value.is_integer() || value.as_integer() <= 0) return std::nullopt;
  return value.as_integer();
}

bool is_running(Status status) { return models::is_in(status, models::WORKFLOW_RUNNING_STATUS); }

void close_step(models::Step& step, Status status, base::Value result) {
  step.status = status;
  step.result = std::move(result);
  step.completed = base::now();
  step.save({models::StepField::status, models::StepField::result, models::StepField::completed});
}

// The running runs of the task that belong to the family; others have an evaluator of their own.
std::vector<models::RunId> running_runs_of_task(models::Family& family, std::string_view task_id) {
  const io::Result result = family.db().execute(
      "SELECT id FROM workflow_workflow WHERE task_id = $1 AND status = ANY ($2::text[])"
      " ORDER BY id",
      {task_id, models::status_texts(models::WORKFLOW_RUNNING_STATUS)});
  std::vector<models::RunId> runs;
  for (const io::Row& row : result) {
    const auto id = row["id"].id<models::RunId>();
    if (models::family_root(family.db(), id) == family.root()) runs.push_back(id);
  }
  return runs;
}

// The failing run and the runs that called it inline, up to the root of the family.
std::vector<models::RunId> calling_chain(models::Family& family, models::RunId failing) {
  std::vector<models::RunId> chain;
  std::optional<models::RunId> next = failing;
  while (next && chain.size() < static_cast<std::size_t>(base::kMaxDepth)) {
    const models::Workflow& run = family.run(*next).workflow();
    chain.push_back(run.id);
    if (run.tags.find(models::ASYNC_WF_TAG) != std::string::npos) break;
    next = run.parent_wf;
  }
  return chain;
}

}  // namespace

std::optional<Tolerance> tolerated_above(models::Family& family, models::RunId failing) {
  models::RunId below = failing;
  for (int depth = 0; depth < base::kMaxDepth; ++depth) {
    const models::Workflow& run = family.run(below).workflow();
    if (!run.parent || base::contains(run.tags, models::ASYNC_WF_TAG)) return std::nullopt;
    models::Step& caller = family.step(*run.parent);
    if (!caller.workflow) return std::nullopt;
    if (caller.status == Status::awaiting && caller.args["ignore_errors"].truthy()) {
      return Tolerance{.caller = &caller, .child = below};
    }
    below = *caller.workflow;
  }
  return std::nullopt;
}

bool is_within(models::Family& family, models::RunId run, models::RunId top) {
  std::optional<models::RunId> next = run;
  for (int depth = 0; next && depth < base::kMaxDepth; ++depth) {
    if (*next == top) return true;
    const models::Workflow& workflow = family.run(*next).workflow();
    if (base::contains(workflow.tags, models::ASYNC_WF_TAG)) return false;
    next = workflow.parent_wf;
  }
  return false;
}

bool go_on_past(const Services& services, models::Family& family, models::Step& caller,
                base::Value result) {
  models::Run& run = family.run(*caller.workflow);
  const base::Value& loop = caller.args["for_each"];
  if (loop.truthy()) {
    // A loop's calls end one by one: the last to end settles the loop with all their results.
    std::vector<models::RunId> called;
    base::List results;
    for (const models::Workflow& each : models::runs_called_by(family.db(), caller.id)) {
      const models::Workflow& current = family.run(each.id).workflow();
      if (is_running(current.status)) return false;
      called.push_back(each.id);
      results.push_back(current.result);
    }
    result = std::move(results);
    eval::settle_waiting_items(family, caller, called);
  }
  caller.result = result;
  const auto position = [&](std::string_view key) {
    const base::Value& value = loop[key];
    return value.is_integer() ? value.as_integer() : std::numeric_limits<std::int64_t>::max();
  };
  const bool loop_goes_on = loop.truthy() && !loop["parallel"].truthy() &&
                            position("loop_items_len") > position("start_index");
  std::optional<std::int64_t> next;
  if (!loop_goes_on) {
    try {
      next = eval::next_try(services, family, caller);
    } catch (const base::Error& error) {
      // A do-until rule that cannot be read ends the tolerant caller with its error.
      caller.result = eval::handle_ignore_error(family, caller, error);
    }
  }
  if (loop_goes_on) {
    // A loop in sequence goes on with its next item.
    caller.status = Status::active;
    caller.save({models::StepField::status, models::StepField::result});
  } else if (next && *next > 0) {
    // As when what it called failed within its walk, the next try comes once its delay has
    // passed, one fewer left; the continuation that runs it again is the one that goes on.
    caller.save({models::StepField::result, models::StepField::args});
    eval::park_until_next_try(services, family, caller, *next, false);
    return false;
  } else if (next) {
    caller.status = Status::active;
    caller.save({models::StepField::status, models::StepField::result, models::StepField::args});
  } else {
    close_step(caller, Status::finished_with_error, caller.result);
    if (caller.args["step_variables"].truthy()) {
      // As after a failure tolerated inline, the step's variables see its error.
      const std::unique_ptr<jinja::Environment> jinja =
          environment::make_jinja_environment(services);
      const eval::Engine engine{.services = services,
                                .family = family,
                                .functions = eval::function_map(),
                                .jinja = *jinja,
                                .deadline = {}};
      eval::step_variables(engine, run, caller, caller.result, base::Value(base::Map{}), true);
      run.workflow().save({models::RunField::env});
    }
  }
  kLog.info("step {} of run {} tolerates the failure of what it called", caller.id, run.id());
  for (const models::Step* other : run.steps()) {
    if (other != &caller && other->status == Status::awaiting) return false;
  }
  models::Workflow& workflow = run.workflow();
  if (!workflow.env.is_map()) workflow.env = base::Map{};
  workflow.env.set("result", caller.result);
  workflow.status = Status::active;
  workflow.result = caller.result;
  workflow.save({models::RunField::env, models::RunField::status, models::RunField::result});
  family.stage(
      services.tasks.stage(continuation_of(services, workflow, workflow.task_id.value_or(""))));
  return true;
}

FailurePlace failure_place(const base::Error& error) {
  if (dynamic_cast<const utility::QKWorkflowException*>(&error) == nullptr) return {};
  const std::optional<base::Value> envelope = base::try_parse_json(error.what());
  if (!envelope || !envelope->is_map()) {
    kLog.error("Failed to extract step details from error");
    return {};
  }
  FailurePlace place;
  if (const auto step = positive_id((*envelope)["step_id"])) place.step = models::StepId{*step};
  if (const auto run = positive_id((*envelope)["workflow_id"])) place.run = models::RunId{*run};
  return place;
}

void update_wf_status_on_failure(models::Run& run, const base::Value& result,
                                 const FailurePlace& place) {
  models::Workflow& workflow = run.workflow();
  const bool failing = !place.run || *place.run == workflow.id;
  workflow.status = failing ? Status::failed : Status::terminated;
  if (!workflow.env.is_map()) workflow.env = base::Map{};
  workflow.env.set("result", failing ? result.deep_copy() : base::Value(errors::qk_wf_40));
  workflow.env.as_map().erase("steps");
  workflow.result = result.deep_copy();
  workflow.save({models::RunField::status, models::RunField::env, models::RunField::result});
  for (models::Step* step : run.steps()) {
    if (step->status != Status::active && step->status != Status::awaiting) continue;
    if (!place.step) {
      close_step(*step, Status::failed, result.deep_copy());
    } else if (step->id == *place.step) {
      close_step(*step, Status::failed, result.deep_copy());
    } else if (!is_reference(*step)) {
      close_step(*step, Status::terminated, errors::qk_wf_40);
    }
  }
}

bool record_failure(const Services& services, models::Family& family, std::string_view task_id,
                    const base::Error& error, std::span<const io::Statement> also) {
  const base::Value result = utility::format_pb_failed_error_exception(error);
  const FailurePlace place = failure_place(error);
  const std::optional<base::Value> log_config = services.cache.get(models::WORKFLOW_LOG_CONFIG);
  const bool keep_logs =
      log_config && log_config->is_map() && (*log_config)["failed_workflow"].truthy();

  // A calling step above the failing run that tolerates errors and waited for it ends the
  // failure there: only what that call started ends, and its run goes on.
  std::optional<Tolerance> tolerance;
  if (place.run) {
    try {
      tolerance = tolerated_above(family, *place.run);
    } catch (const base::Error& missing) {
      if (missing.kind() != "NotFound") throw;
    }
  }
  // Every run that this may end, with whether it was running before.
  std::vector<models::RunId> handled = running_runs_of_task(family, task_id);
  if (tolerance) {
    std::erase_if(handled,
                  [&](models::RunId id) { return !is_within(family, id, tolerance->child); });
  }
  std::map<models::RunId, bool> was_running;
  for (models::RunId id : handled) was_running[id] = is_running(family.run(id).workflow().status);
  models::Step* failing_step = nullptr;
  if (place.step) {
    try {
      failing_step = &family.step(*place.step);
    } catch (const base::Error& missing) {
      kLog.error("The failed step {} is gone, so the failure stays where it is: {}", *place.step,
                 missing.message());
    }
  }
  if (place.run) {
    try {
      for (models::RunId id : calling_chain(family, *place.run)) {
        if (tolerance && !is_within(family, id, tolerance->child)) break;
        was_running.emplace(id, is_running(family.run(id).workflow().status));
      }
    } catch (const base::Error& missing) {
      kLog.error("The failed run {} is gone: {}", *place.run, missing.message());
    }
  }

  for (models::RunId id : handled) {
    models::Run& run = family.run(id);
    if (is_running(run.workflow().status)) update_wf_status_on_failure(run, result, place);
  }
  if (failing_step != nullptr) {
    eval::propagate_to_parent(family, failing_step, Status::failed, result.deep_copy(),
                              tolerance ? tolerance->caller : nullptr);
  }
  std::vector<models::RunId> ended;
  for (const auto& [id, running] : was_running) {
    if (running && !is_running(family.run(id).workflow().status)) ended.push_back(id);
  }
  // What the ended runs still ran or waited for is over too, the calls of other children among
  // it and those children themselves.
  const eval::ClosedRuns closed = close_ended_runs(family, ended, result);
  ended.insert(ended.end(), closed.ended.begin(), closed.ended.end());
  for (models::RunId id : ended) {
    const models::Workflow& run = family.run(id).workflow();
    if (std::optional<io::Message> answer = eval::peer_response(services.settings, run)) {
      kLog.info("notifying peer");
      family.stage(voskel::OutboxEntry::of(std::move(*answer)));
    }
  }
  // Nothing asks for, or wakes, an ended run once its end is stored.
  std::vector<models::RunId> forgotten = ended;
  forgotten.insert(forgotten.end(), closed.ended_before.begin(), closed.ended_before.end());
  for (io::Statement& statement : forget_ended_runs(forgotten))
    family.stage_write(std::move(statement));
  if (tolerance) {
    go_on_past(services, family, *tolerance->caller, utility::build_step_result_from_error(error));
  }
  if (family.commit() == models::Family::Commit::stopped) return false;

  for (models::RunId id : ended) {
    const models::Workflow& run = family.run(id).workflow();
    clean_env_files(services, family.db(), run.id, run.env);
  }
  io::Connection& db = family.db();
  io::Transaction transaction(db);
  if (keep_logs) {
    db.execute("UPDATE workflow_workflow SET debug = true WHERE task_id = $1 AND NOT debug",
               {task_id});
  } else {
    std::vector<models::RunId> without_debug;
    // A run that goes on past a tolerated failure keeps what it needs to go on.
    for (const io::Row& row :
         db.execute("SELECT id FROM workflow_workflow WHERE task_id = $1 AND NOT debug"
                    " AND status <> ALL ($2::text[])",
                    {task_id, models::status_texts(models::WORKFLOW_RUNNING_STATUS)})) {
      without_debug.push_back(row["id"].id<models::RunId>());
    }
    clean_workflow_logs(db, without_debug);
  }
  for (const io::Statement& statement : also) db.execute(statement);
  transaction.commit();
  kLog.info("recorded the failure of task {} on {} runs", task_id, ended.size());
  return true;
}

namespace {

constexpr auto kFamilyPatience = std::chrono::seconds(2);

// The step of the stopped run that carries the run's own end, as the failing step of a failure.
std::optional<models::StepId> stopping_step(const models::Run& run) {
  for (const models::Step* step : run.steps()) {
    if (step->status == Status::terminated && step->result == run.workflow().result) {
      return step->id;
    }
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

// Gives the commit's outcome; the runs that it ended are added to `ended`.
models::Family::Commit settle_in(const Services& services, models::Family& family, models::RunId id,
                                 std::vector<models::RunId>& ended) {
  models::Run& stopped = family.run(id);
  const models::Workflow& run = stopped.workflow();
  const base::Value result = run.result.deep_copy();
  // Going up from the stopped run, its end names where it happened, as a failure's does; a bare
  // text (a revoke's) goes up as it is.
  base::Value carried = result.deep_copy();
  if (carried.is_map() && !carried["failed_workflow_id"].truthy()) {
    const std::optional<models::StepId> step = stopping_step(stopped);
    carried = base::Map{{"Error message", result["Error message"]},
                        {"failed_workflow_id", run.id},
                        {"failed_step_id", step ? base::Value(*step) : base::Value()}};
  }

  models::Step* caller = nullptr;
  if (run.parent && !base::contains(run.tags, models::ASYNC_WF_TAG)) {
    models::Step& step = family.step(*run.parent);
    if (step.workflow && step.status == Status::awaiting &&
        is_running(family.run(*step.workflow).workflow().status)) {
      caller = &step;
    }
  }
  std::optional<Tolerance> tolerance;
  std::map<models::RunId, bool> was_running;
  if (caller != nullptr) {
    tolerance = tolerated_above(family, id);
    for (models::RunId above : calling_chain(family, *caller->workflow)) {
      if (tolerance && !is_within(family, above, tolerance->child)) break;
      was_running.emplace(above, is_running(family.run(above).workflow().status));
    }
    if (caller->args["for_each"].truthy()) (void)eval::note_called_run_end(family, *caller, run);
    end_callers(family, caller, carried, tolerance ? tolerance->caller : nullptr);
  }
  std::vector<models::RunId> closing{id};
  for (const auto& [above, running] : was_running) {
    if (running && !is_running(family.run(above).workflow().status)) {
      ended.push_back(above);
      closing.push_back(above);
    }
  }
  // What the stopped run and the runs that end with it still ran or waited for is over too.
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

}  // namespace

bool settle_stopped_run(const Services& services, models::RunId id) {
  // A family that someone else stopped meanwhile is read afresh, as it is stored now.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<models::Family> family;
    try {
      family = models::Family::open(services.database, id, kFamilyPatience, &services.outbox);
    } catch (const base::Error& missing) {
      if (missing.kind() != "NotFound") throw;
      kLog.info("the stopped run {} is gone", id);
      return true;
    }
    if (!family) return false;
    std::vector<models::RunId> ended;
    {
      const std::scoped_lock lock(family->mutex());
      if (is_running(family->run(id).workflow().status)) return true;
      if (settle_in(services, *family, id, ended) == models::Family::Commit::stopped) continue;
      for (models::RunId each : ended) {
        const models::Workflow& run = family->run(each).workflow();
        clean_env_files(services, family->db(), run.id, run.env);
      }
      const models::Workflow& stopped = family->run(id).workflow();
      clean_env_files(services, family->db(), stopped.id, stopped.env);
      // As after a failure, the ended runs keep their logs only as the log configuration says.
      ended.push_back(id);
      const std::optional<base::Value> log_config = services.cache.get(models::WORKFLOW_LOG_CONFIG);
      if (log_config && log_config->is_map() && (*log_config)["failed_workflow"].truthy()) {
        family->db().execute(
            "UPDATE workflow_workflow SET debug = true WHERE id = ANY ($1::bigint[]) AND NOT debug",
            {models::id_array(ended)});
      } else {
        std::vector<models::RunId> without_debug;
        for (const io::Row& row : family->db().execute(
                 "SELECT id FROM workflow_workflow WHERE id = ANY ($1::bigint[]) AND NOT debug",
                 {models::id_array(ended)})) {
          without_debug.push_back(row["id"].id<models::RunId>());
        }
        clean_workflow_logs(family->db(), without_debug);
      }
    }
    kLog.info("settled what waited on the stopped run {}; {} runs ended with it", id,
              ended.size() - 1);
    return true;
  }
  kLog.warning("the family of the stopped run {} keeps being stopped; left as it is", id);
  return true;
}

}  // namespace workflow::tasks
