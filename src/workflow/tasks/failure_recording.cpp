// The recording of a task's failure (failure_recording.h); what the failure did within the
// evaluation is in eval/step_failure.cpp.
#include "workflow/tasks/failure_recording.h"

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

}  // namespace

std::vector<models::RunId> calling_chain(models::Family& family, models::RunId run) {
  std::vector<models::RunId> chain;
  std::optional<models::RunId> next = run;
  while (next && chain.size() < static_cast<std::size_t>(base::kMaxDepth)) {
    const models::Workflow& run = family.run(*next).workflow();
    chain.push_back(run.id);
    if (run.tags.find(models::ASYNC_WF_TAG) != std::string::npos) break;
    next = run.parent_wf;
  }
  return chain;
}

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

}  // namespace workflow::tasks
