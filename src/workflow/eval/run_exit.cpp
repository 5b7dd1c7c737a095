#include "workflow/eval/run_exit.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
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
  kLog.info("Publishing remote workflow execution response for run {}", run.id());
  if (std::optional<io::Message> response = peer_response(engine.services.settings, workflow)) {
    engine.family.stage(voskel::OutboxEntry::of(std::move(*response)));
  }
}

void settle_waiting_items(models::Family& family, const models::Step& loop,
                          std::span<const models::RunId> called) {
  using models::Status;
  const std::vector<models::Step*> items = family.iterations(loop);
  const bool paired = items.size() == called.size();
  for (std::size_t at = 0; at < items.size(); ++at) {
    models::Step& item = *items[at];
    if (item.status != Status::awaiting) continue;
    item.status = Status::finished;
    if (paired) {
      const models::Workflow& ended = family.run(called[at]).workflow();
      if (ended.status == Status::failed || ended.status == Status::terminated) {
        item.status = Status::finished_with_error;
      }
      item.result = ended.result;
    }
    item.completed = base::now();
    item.save({models::StepField::status, models::StepField::result, models::StepField::completed});
  }
}

void complete_child_run(const Engine& engine, models::Run& run) {
  using models::Status;
  const models::Workflow& ended = run.workflow();
  if (!ended.parent || !models::is_in(ended.status, models::WORKFLOW_COMPLETED_STATUS)) return;
  // A run started as a task of its own never hands its end to the step that started it.
  if (base::contains(ended.tags, models::ASYNC_WF_TAG)) return;
  models::Step& caller = engine.family.step(*ended.parent);
  if (!caller.workflow) return;
  models::Run& parent = engine.family.run(*caller.workflow);
  models::Workflow& parent_wf = parent.workflow();
  // Only a caller that waits for its runs goes on here; a child that ended within the caller's own
  // walk hands its outcome back directly.
  if (caller.status != Status::awaiting || parent_wf.status != Status::awaiting) return;
  // The calling step goes on once every run that it called has ended, with all their results.
  const std::vector<models::Workflow> siblings =
      models::runs_called_by(engine.family.db(), caller.id);
  for (const models::Workflow& sibling : siblings) {
    if (models::is_in(sibling.status, models::WORKFLOW_RUNNING_STATUS)) return;
  }

  const base::Value& loop = caller.args["for_each"];
  base::Value result = ended.result;
  if (loop.truthy()) {
    base::List results;
    for (const models::Workflow& sibling : siblings) results.push_back(sibling.result);
    result = std::move(results);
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
  const base::Value& until = caller.args["do_until"];
  const auto retry = [&] {
    // A looped step goes over its items; do-until retries belong to a step that runs once.
    if (loop.truthy() || !until.is_map() || until.as_map().empty()) return false;
    const base::Value* stated = until.find("retries");
    const std::int64_t retries =
        to_count(stated != nullptr ? expand(engine, parent, *stated) : base::Value(1), "retries");
    if (retries - 1 <= 0) return false;
    if (expand(engine, parent, until["condition"]).truthy()) return false;
    base::Value changed = until.deep_copy();
    changed.set("retries", retries - 1);
    caller.args.set("do_until", std::move(changed));
    return true;
  };
  if (!loop["parallel"].truthy() && position("loop_items_len") > position("start_index")) {
    caller.status = Status::active;
    caller.save({models::StepField::status, models::StepField::modified});
  } else if (retry()) {
    caller.status = Status::active;
    caller.save({models::StepField::status, models::StepField::modified, models::StepField::args});
  } else {
    caller.status = Status::finished;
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
    if (other->id != caller.id && other->status == Status::awaiting) return;
  }
  parent_wf.env.set("result", result);
  parent_wf.status = Status::active;
  parent_wf.result = result;
  parent_wf.save({models::RunField::env, models::RunField::status, models::RunField::modified,
                  models::RunField::result});
  kLog.info("run {} ended: its caller {} goes on in run {}", run.id(), caller.id, parent.id());
  eval_workflow(engine, parent);
}

}  // namespace workflow::eval
