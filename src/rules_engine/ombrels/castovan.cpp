#include "rules_engine/ombrels/castovan.h"

#include <chrono>
#include <exception>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "voskel/task_queue.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/skipping.h"

namespace rules_engine::ombrels {

namespace {

using workflow::models::Status;

constexpr base::Logger kLog("rules_engine.ombrels.castovan");
// A resume waits this long for the evaluator that still holds the run.
constexpr auto kFamilyPatience = std::chrono::seconds(30);

std::string text_of(const std::exception& error) {
  const auto* own = dynamic_cast<const base::Error*>(&error);
  return own != nullptr ? own->message() : error.what();
}

std::int64_t required_id(const base::Value& value, std::string_view what) {
  const auto id = value.to_integer();
  if (!id) throw base::value_error("the condition wait names no {} but {}", what, value.repr());
  return *id;
}

void skip_escalation(workflow::models::Run& run, workflow::models::Step& waiting,
                     const std::string& escalation_path, bool resume_on_escalation) {
  std::vector<workflow::models::Step*> skipped;
  for (workflow::models::Step* next : run.next_steps(waiting)) {
    if (next->status != Status::incipient) continue;
    const bool on_path = next->template_iri == escalation_path;
    if (on_path != resume_on_escalation) skipped.push_back(next);
  }
  workflow::utility::skip_decision_or_input(run, skipped, waiting.id);
}

}  // namespace

void resume_rule_based_playbook(const workflow::Services& services, workflow::models::RunId run_id,
                                workflow::models::StepId step_id,
                                const std::optional<std::string>& escalation_path,
                                bool resume_on_escalation) {
  const auto family =
      workflow::models::Family::open(services.database, run_id, kFamilyPatience, &services.outbox);
  if (!family) throw base::Unavailable("another evaluator keeps holding the waiting run");
  workflow::models::Run& run = family->run(run_id);
  workflow::models::Step* step = run.find_step(step_id);
  if (step == nullptr || step->func != "delay" || step->status != Status::awaiting ||
      run.workflow().status != Status::awaiting) {
    return;
  }
  step->result = base::Map{{"datetime", base::format_time("%m/%d/%Y, %H:%M:%S", base::now())}};
  step->save({workflow::models::StepField::result});
  if (escalation_path && !escalation_path->empty()) {
    skip_escalation(run, *step, *escalation_path, resume_on_escalation);
  }
  step->set_status(Status::finished);
  run.workflow().set_status(Status::active);
  voskel::Submission next = workflow::tasks::eval_task_submission(
      run.id(), std::nullopt, run.workflow().task_id.value_or(""));
  if (services.settings.enable_priority) {
    const int priority = run.workflow().priority.value_or(0);
    next.priority = priority != 0 ? priority : services.settings.normal_priority;
  }
  family->stage(services.tasks.stage(std::move(next)));
  family->commit_or_stop();
  kLog.info("Playbook got resumed {}", run_id.value);
}

void CastovanHandler::handle_child_rule(const models::Rule& rule) {
  models::remove_rule(*services_.database.acquire(), rule.uuid);
}

void CastovanHandler::handle_parent_rule(const models::Rule& rule) {
  if (models::count_child_rules(*services_.database.acquire(), rule.uuid) != 0) return;
  if (!rule.actions.is_list()) return;
  for (const base::Value& action : rule.actions.as_list()) {
    const base::Value& path = action["step_iri"];
    resume_rule_based_playbook(services_,
                               workflow::models::RunId{required_id(action["wf_id"], "run")},
                               workflow::models::StepId{required_id(action["step_id"], "step")},
                               path.is_text() ? std::optional(path.as_text()) : std::nullopt);
  }
}

void CastovanHandler::handle(Vessard& data) {
  try {
    if (!data.rule_uuid) throw base::value_error("the firing names no rule");
    auto rule = models::find_rule(*services_.database.acquire(), *data.rule_uuid);
    if (!rule) throw base::value_error("there is no rule {}", *data.rule_uuid);
    if (rule->parent_rule) {
      handle_child_rule(*rule);
      auto parent = models::find_rule(*services_.database.acquire(), *rule->parent_rule);
      if (!parent) throw base::value_error("there is no rule {}", *rule->parent_rule);
      rule = std::move(parent);
    }
    handle_parent_rule(*rule);
  } catch (const std::exception& error) {
    kLog.error("Error while resuming playbook ERROR:: {}", text_of(error));
  }
}

}  // namespace rules_engine::ombrels
