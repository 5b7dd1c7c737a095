#include "workflow/eval/run_exit.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "workflow/environment/expand.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/flow.h"
#include "workflow/eval/function_map.h"
#include "workflow/eval/step_execution.h"
#include "workflow/eval/step_run.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/status.h"
#include "workflow/models/workflow.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");

void erase(base::Value& map, std::string_view key) {
  if (map.is_map()) map.as_map().erase(key);
}

// What a debug run keeps no need for once it has ended: the pointer to the last result, the
// audit and schedule details, the copies of its input parameters and the request's data. Parts
// that are no maps count as empty.
void trim_environment(base::Value& env) {
  for (std::string_view key : {"result", "audit_info", "__schedule"}) erase(env, key);
  const base::Value& params = env["input"]["params"];
  if (params.is_map()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : params.as_map()) names.push_back(name);
    for (const std::string& name : names) erase(env, name);
  }
  if (base::Value* request = env.is_map() ? env.as_map().find("request") : nullptr) {
    erase(*request, "data");
  }
}

}  // namespace

std::optional<io::Message> peer_response(const base::Settings& settings,
                                         const models::Workflow& run) {
  const base::Value& source = run.peer_details["source"];
  if (!source.truthy()) return std::nullopt;
  const base::Map response{{"result", run.result},
                           {"status", models::to_text(run.status)},
                           {"peer_wf_id", run.peer_details["peer_wf_id"]},
                           {"destination", source},
                           {"step_id", run.peer_details["step_id"]}};
  return io::Message{.route = settings.remote_response,
                     .body = base::to_json(response),
                     .message_id = base::random_uuid()};
}

bool notify_peer(const Services& services, const models::Workflow& run) {
  const std::optional<io::Message> response = peer_response(services.settings, run);
  if (!response) return false;
  services.publisher.publish(*response);
  kLog.info("Successfully Published remote workflow execution response for run {}", run.id);
  return true;
}

void update_workflow_on_exit(const Engine& engine, models::Run& run, const base::Value& result) {
  kLog.info("Workflow completed. Saving final result of run {}", run.id());
  models::Workflow& workflow = run.workflow();
  if (result.truthy()) {
    workflow.result = replace_nul(result, engine.services.settings.quenta_null);
  }
  if (workflow.debug && !workflow.parent) {
    trim_environment(workflow.env);
    workflow.graph = base::Map{};
  }
  workflow.save({models::RunField::env});
  workflow.save();
  if (std::optional<io::Message> response = peer_response(engine.services.settings, workflow)) {
    kLog.info("Publishing remote workflow execution response for run {}", run.id());
    engine.family.stage(voskel::OutboxEntry::of(std::move(*response)));
  }
}

std::optional<std::int64_t> next_try(const Engine& engine, const models::Run& run,
                                     models::Step& step) {
  // A looped step goes over its items; do-until retries belong to a step that runs once.
  const base::Value& until = step.args["do_until"];
  if (step.args["for_each"].truthy() || !until.truthy()) return std::nullopt;
  if (!until.is_map()) {
    throw base::type_error("The argument 'do_until' must be a map, not {}.", until.type_name());
  }
  // As the step's own tries read it: the retries and the delay must convert whether or not a try
  // is due; a condition that is absent holds, and one that is stated false or empty counts as met.
  const base::Value* stated = until.find("retries");
  const std::int64_t retries =
      to_count(stated != nullptr ? expand(engine, run, *stated) : base::Value(1), "retries");
  const std::int64_t delay = to_count(expand(engine, run, until["delay"]), "delay");
  const base::Value* condition = until.find("condition");
  if (condition == nullptr || !condition->truthy() || retries - 1 <= 0) return std::nullopt;
  const base::Value pointer = result_pointer(step.name);
  if (expand(engine, run, *condition, &pointer).truthy()) return std::nullopt;
  if (delay < 0) throw base::Error("ValueError", base::Map{{"message", errors::qk_wf_34}});
  base::Value changed = until.deep_copy();
  changed.set("retries", retries - 1);
  step.args.set("do_until", std::move(changed));
  return delay;
}

std::optional<std::int64_t> next_try(const Services& services, models::Family& family,
                                     models::Step& step) {
  if (!step.workflow || !step.args["do_until"].truthy()) return std::nullopt;
  const std::unique_ptr<jinja::Environment> jinja = environment::make_jinja_environment(services);
  const Engine engine{.services = services,
                      .family = family,
                      .functions = function_map(),
                      .jinja = *jinja,
                      .deadline = {}};
  return next_try(engine, family.run(*step.workflow), step);
}

namespace {

enum class Settled : std::uint8_t {
  // The caller does not wait for the run, or still waits for others.
  nothing,
  // The caller is settled; another step of its run still waits, or the caller waits for its
  // next try.
  caller,
  // The caller is settled and its run goes on: it is active with the caller's result.
  run,
};

// Settles the step that called the ended run `ended`, once the step and its run still wait for it
// and no other run that the step called still runs: stores the result (for a loop, that of each
// item whose condition held, in item order), then runs the step again for its next items or its
// next try (parked until then when its rule asks for a delay), or finishes it.
Settled settle_caller(const Engine& engine, models::Run& parent, models::Step& caller,
                      const models::Workflow& ended) {
  using models::Status;
  models::Workflow& parent_wf = parent.workflow();
  // Only a caller that waits for its runs goes on here; a child that ended within the caller's own
  // walk hands its outcome back directly. The caller's run may be between two waits: another of
  // its waits has just ended and its continuation is queued, which goes on from this caller too.
  if (caller.status != Status::awaiting ||
      !models::is_in(parent_wf.status, models::WORKFLOW_RUNNING_STATUS)) {
    return Settled::nothing;
  }
  const bool between_waits = parent_wf.status != Status::awaiting;
  // The calling step goes on once every run that it called has ended, with all their results.
  const std::vector<models::Workflow> siblings =
      models::runs_called_by(engine.family.db(), caller.id);
  for (const models::Workflow& sibling : siblings) {
    if (models::is_in(sibling.status, models::WORKFLOW_RUNNING_STATUS)) return Settled::nothing;
  }

  const base::Value& loop = caller.args["for_each"];
  // A loop that does not tolerate errors fails with the run of an item that failed or was
  // stopped, however its other runs end: what ended that run settles the loop.
  if (loop.truthy() && !caller.args["ignore_errors"].truthy() &&
      waits_for_failed_call(engine.family, caller)) {
    return Settled::nothing;
  }
  base::Value result = ended.result;
  if (loop.truthy()) {
    std::optional<base::Value> kept = kept_results(engine.family, caller);
    if (!kept) {
      // A loop that noted no items: the results of all the runs that the step called.
      base::List results;
      for (const models::Workflow& sibling : siblings) results.push_back(sibling.result);
      kept = std::move(results);
    }
    result = std::move(*kept);
  }
  caller.result = result;
  caller.save({models::StepField::result});
  if (loop.truthy()) {
    std::vector<models::RunId> called;
    called.reserve(siblings.size());
    for (const models::Workflow& sibling : siblings) called.push_back(sibling.id);
    settle_waiting_items(engine.family, caller, called);
  }

  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  const auto position = [&](std::string_view key) {
    const base::Value& value = loop[key];
    return value.is_integer() ? value.as_integer() : kNever;
  };
  const bool loop_goes_on =
      !loop["parallel"].truthy() && position("loop_items_len") > position("start_index");
  std::optional<std::int64_t> next;
  // A do-until rule that cannot be read fails the caller as it fails a step that runs through;
  // one that tolerates errors ends with it.
  bool unreadable = false;
  if (!loop_goes_on) {
    try {
      next = next_try(engine, parent, caller);
    } catch (const base::Error& error) {
      if (!caller.args["ignore_errors"].truthy() || is_soft_time_limit(error)) {
        raise_wf_exception(error, caller);
      }
      result = handle_ignore_error(engine.family, caller, error);
      caller.result = result;
      caller.save({models::StepField::result});
      unreadable = true;
    }
  }
  if (loop_goes_on) {
    caller.status = Status::active;
    caller.save({models::StepField::status, models::StepField::modified});
  } else if (next && *next > 0) {
    // The next try waits its delay, as it does when the step runs through; the run goes on
    // once it is due, from the continuation that runs the caller again.
    caller.save({models::StepField::modified, models::StepField::args});
    park_until_next_try(engine.services, engine.family, caller, *next, false);
    return Settled::caller;
  } else if (next) {
    caller.status = Status::active;
    caller.save({models::StepField::status, models::StepField::modified, models::StepField::args});
  } else {
    if (loop.truthy()) forget_loop_position(caller);
    // A call that tolerates errors ends with one when a run that it waited for failed.
    const auto failed = [&](const models::Workflow& run) {
      const Status status = run.id == ended.id ? ended.status : run.status;
      return status == Status::failed || status == Status::terminated;
    };
    const bool tolerated =
        unreadable || (caller.args["ignore_errors"].truthy() &&
                       (loop.truthy() ? std::ranges::any_of(siblings, failed) : failed(ended)));
    caller.status = tolerated ? Status::finished_with_error : Status::finished;
    caller.completed = base::now();
    caller.save(
        {models::StepField::status, models::StepField::modified, models::StepField::completed});
    // The step's variables saw the placeholder of a waiting child; now its result is there.
    base::Value resources = base::Map{};
    step_variables(engine, parent, caller, result, resources,
                   caller.args["ignore_errors"].truthy());
    parent_wf.save({models::RunField::env});
  }

  for (const models::Step* other : parent.steps()) {
    if (other->id != caller.id && other->status == Status::awaiting) return Settled::caller;
  }
  if (between_waits) return Settled::caller;
  parent_wf.env.set("result", result);
  parent_wf.status = Status::active;
  parent_wf.result = result;
  parent_wf.save({models::RunField::env, models::RunField::status, models::RunField::modified,
                  models::RunField::result});
  return Settled::run;
}

}  // namespace

void complete_child_run(const Engine& engine, models::Run& run) {
  const models::Workflow& ended = run.workflow();
  if (!ended.parent || !models::is_in(ended.status, models::WORKFLOW_COMPLETED_STATUS)) return;
  // A run started as a task of its own never hands its end to the step that started it, and one
  // that its calling step evaluates in its own walk hands it back directly.
  if (base::contains(ended.tags, models::ASYNC_WF_TAG)) return;
  if (engine.family.evaluated_inline(ended.id)) return;
  models::Step& caller = engine.family.step(*ended.parent);
  if (!caller.workflow) return;
  models::Run& parent = engine.family.run(*caller.workflow);
  // An item of a loop keeps its own run's end, whatever becomes of the loop step.
  const bool noted =
      caller.args["for_each"].truthy() && note_called_run_end(engine.family, caller, ended);
  const Settled settled = settle_caller(engine, parent, caller, ended);
  if (settled != Settled::run) {
    // What was settled is stored now, so that whatever ends the run's other waits goes on from it.
    if (noted || settled == Settled::caller) engine.family.commit_or_stop();
    return;
  }
  kLog.info("run {} ended: its caller {} goes on in run {}", run.id(), caller.id, parent.id());
  eval_workflow(engine, parent);
}

}  // namespace workflow::eval
