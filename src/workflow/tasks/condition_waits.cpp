#include "workflow/tasks/condition_waits.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "rules_engine/models/models.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/models/status.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/skipping.h"

namespace workflow::tasks {
namespace {

using models::Status;

constexpr base::Logger kLog("workflow.tasks");

// The time-out job does not wait long for a family: a busy one is tried again next time.
constexpr auto kTimeoutPatience = std::chrono::seconds(1);

// The step functions whose waits the rules end.
bool waits_on_rules(const models::Step& step) {
  const std::string_view func = models::current_func_name(step.func);
  return func == "delay" || func == "create_condition_rule";
}

std::int64_t required_id(const base::Value& value, std::string_view what) {
  const auto id = value.to_integer();
  if (!id) throw base::value_error("the condition wait names no {} but {}", what, value.repr());
  return *id;
}

std::optional<std::string> text_or_none(const base::Value& value) {
  if (!value.is_text()) return std::nullopt;
  return value.as_text();
}

void skip_route_not_taken(models::Run& run, models::Step& waiting, const std::string& path,
                          bool resume_on_escalation) {
  std::vector<models::Step*> skipped;
  for (models::Step* next : run.next_steps(waiting)) {
    if (next->status != Status::incipient) continue;
    const bool on_path = next->template_iri == path;
    if (on_path != resume_on_escalation) skipped.push_back(next);
  }
  utility::skip_decision_or_input(run, skipped, waiting.id);
}

std::string error_text(const std::exception& error) {
  const auto* own = dynamic_cast<const base::Error*>(&error);
  return own != nullptr ? own->message() : error.what();
}

enum class RunState : std::uint8_t { awaiting, other, busy };

// Whether a run is going on but does not await right now: another wait of it has just ended and
// its continuation is on its way. Such a run parks again if its other waits still wait, so what
// ends them must come again then, not be dropped.
bool between_waits(const models::Workflow& run) {
  return run.status != Status::awaiting &&
         models::is_in(run.status, models::WORKFLOW_RUNNING_STATUS);
}

// The status of a wait's run, read under the family's lock: an evaluator that still holds the
// family may be about to park the run, and a run between waits is treated as busy.
RunState state_of(const Services& services, models::RunId id) {
  std::unique_ptr<models::Family> family;
  try {
    family = models::Family::open(services.database, id, kTimeoutPatience, &services.outbox);
  } catch (const base::Error& error) {
    if (error.kind() == "NotFound") return RunState::other;
    throw;
  }
  if (!family) return RunState::busy;
  const models::Workflow& run = family->run(id).workflow();
  if (between_waits(run)) return RunState::busy;
  return run.status == Status::awaiting ? RunState::awaiting : RunState::other;
}

// Whether the expired wait may go: its run is gone or does not await, or every action was resumed
// or no longer waits.
bool time_out(const Services& services, const rules_engine::models::Rule& rule) {
  if (!rule.workflow) return true;
  switch (state_of(services, *rule.workflow)) {
    case RunState::busy:
      kLog.info("the run of the expired rule {} is busy; it is tried again later", rule.uuid);
      return false;
    case RunState::other: return true;
    case RunState::awaiting: break;
  }
  if (!rule.actions.is_list()) throw base::type_error("the wait's actions are no list");
  for (const base::Value& action : rule.actions.as_list()) {
    try {
      const Resume outcome =
          resume_rule_based_playboook(services, models::RunId{required_id(action["wf_id"], "run")},
                                      models::StepId{required_id(action["step_id"], "step")},
                                      text_or_none(action["step_iri"]), true, kTimeoutPatience);
      if (outcome == Resume::busy) {
        kLog.info("the run of the expired rule {} is busy; it is tried again later", rule.uuid);
        return false;
      }
    } catch (const base::Error& error) {
      if (error.kind() == "NotFound") continue;
      kLog.error(
          "Failed to resume rule based PB with info {} with error {}. Continuing for others.",
          base::Value(base::Map{{"step_id", action["step_id"]}, {"workflow_id", action["wf_id"]}})
              .repr(),
          error.message());
      return false;
    }
  }
  return true;
}

}  // namespace

Resume resume_rule_based_playboook(const Services& services, models::RunId run_id,
                                   models::StepId step_id,
                                   const std::optional<std::string>& escalation_path,
                                   bool resume_on_escalation, base::Duration patience) {
  const auto family = models::Family::open(services.database, run_id, patience, &services.outbox);
  if (!family) return Resume::busy;
  models::Run& run = family->run(run_id);
  // Only a step of this very run: an action cannot reach into another run's steps.
  models::Step* step = run.find_step(step_id);
  if (step == nullptr || !waits_on_rules(*step) || step->status != Status::awaiting) {
    return Resume::not_waiting;
  }
  if (between_waits(run.workflow())) return Resume::busy;
  if (run.workflow().status != Status::awaiting) return Resume::not_waiting;
  step->result = base::Map{{"datetime", base::format_time("%m/%d/%Y, %H:%M:%S", base::now())}};
  step->completed = base::now();
  step->save({models::StepField::result, models::StepField::completed});
  if (escalation_path && !escalation_path->empty()) {
    skip_route_not_taken(run, *step, *escalation_path, resume_on_escalation);
  }
  step->set_status(Status::finished);
  run.workflow().set_status(Status::active);
  family->stage_write(rules_engine::models::remove_rules_of_step(run.id(), step->id));
  family->stage(services.tasks.stage(
      continuation_of(services, run.workflow(), run.workflow().task_id.value_or(""))));
  family->commit_or_stop();
  kLog.info("Playbook got resumed {}", run_id.value);
  return Resume::resumed;
}

voskel::Submission resume_submission(const base::Value& action, bool resume_on_escalation) {
  return {.name = std::string(RESUME_RULE_BASED_PLAYBOOK),
          .args = base::List{required_id(action["wf_id"], "run"),
                             required_id(action["step_id"], "step")},
          .kwargs = base::Map{{"escalation_path", action["step_iri"]},
                              {"resume_on_escalation", resume_on_escalation}}};
}

void rule_based_timeout_task(const Services& services, base::Time now) {
  const auto db = services.database.acquire();
  std::vector<std::string> ended;
  for (const rules_engine::models::Rule& rule : rules_engine::models::expired_rules(*db, now)) {
    try {
      if (time_out(services, rule)) ended.push_back(rule.uuid);
    } catch (const base::Error& error) {
      kLog.error(
          "Failed to resume rule based PB with info {} with error {}. Continuing for others.",
          rule.uuid, error.message());
    }
  }
  try {
    rules_engine::models::remove_rules(*db, ended);
  } catch (const base::Error& error) {
    kLog.warning("Error occurred while deleting expired rules ERROR: {}", error_text(error));
  }
}

void register_condition_wait_tasks(voskel::Registry& registry, const Services& services) {
  registry.add_plain(
      std::string(RESUME_RULE_BASED_PLAYBOOK), [&services](const voskel::TaskCall& call) {
        const models::RunId run{required_id(call.required_argument(0, "wf_id"), "run")};
        const models::StepId step{required_id(call.required_argument(1, "step_id"), "step")};
        const Resume outcome = resume_rule_based_playboook(
            services, run, step, text_or_none(call.argument(2, "escalation_path")),
            call.argument(3, "resume_on_escalation").truthy());
        if (outcome == Resume::busy) {
          throw voskel::TryLater("another evaluator holds the family of run " +
                                 std::to_string(run.value));
        }
        return base::Value(outcome == Resume::resumed);
      });
  registry.add_plain(std::string(RULE_BASED_TIMEOUT_TASK), [&services](const voskel::TaskCall&) {
    rule_based_timeout_task(services);
    return base::Value();
  });
}

}  // namespace workflow::tasks
