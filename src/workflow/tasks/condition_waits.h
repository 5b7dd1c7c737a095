#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "base/value.h"
#include "voskel/task.h"
#include "voskel/task_queue.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

// The end of a wait on rule conditions. A wait is a top-level rule whose actions name the waiting
// run and step ({"wf_id", "step_id", "step_iri"}) with an expiry, and one child rule per awaited
// record. It ends when its last child rule is met (the rules engine's condition-wait handler), or
// when the expiry passes first (rule_based_timeout_task). Both end it through the same resume,
// under the run family's lock, so a wait ends once.
namespace workflow::tasks {

inline constexpr std::string_view RESUME_RULE_BASED_PLAYBOOK =
    "workflow.tasks.resume_rule_based_playboook";
inline constexpr std::string_view RULE_BASED_TIMEOUT_TASK =
    "workflow.tasks.rule_based_timeout_task";

enum class Resume : std::uint8_t {
  resumed,
  // The step no longer waits on the rules (or is no step of that run), or the run has ended.
  not_waiting,
  // Another evaluator kept the family beyond the patience, or the run is between two waits (going
  // on after another of its waits ended, on its way to park again); nothing was written.
  busy,
};

// Continues a run whose step ("delay" with a condition, or "create_condition_rule") waits on
// rules. Under the family's lock, and only while the step of that run and the run itself are
// still awaiting (busy while the run goes on between two waits): the step's result becomes
// {"datetime": the time now,
// "%m/%d/%Y, %H:%M:%S"}; with an `escalation_path`, the step's incipient next steps whose template
// IRI is that path (with `resume_on_escalation`, all the others) are skipped as a branch not
// taken; the step is finished, the run made active, the wait's rules deleted, and the run's
// continuation queued, all in one commit. Throws NotFound for an unknown run.
Resume resume_rule_based_playboook(const Services& services, models::RunId run, models::StepId step,
                                   const std::optional<std::string>& escalation_path = std::nullopt,
                                   bool resume_on_escalation = false,
                                   base::Duration patience = std::chrono::seconds(2));

// The task that resumes one action of a wait: (wf_id, step_id, escalation_path=None,
// resume_on_escalation=False). A busy family makes it come again (TryLater), so a resume is never
// dropped.
voskel::Submission resume_submission(const base::Value& action, bool resume_on_escalation);

// Resumes the waits whose expiry has passed, along their escalation branch, and deletes their
// rules. A wait whose run is gone or has ended (read under the family's lock), or whose step no
// longer waits, is deleted without a resume; one whose family is busy, or whose run goes on
// between two waits, stays for the next time. A failing resume is logged and its rule stays; the
// others go on.
void rule_based_timeout_task(const Services& services, base::Time now = base::now());

// Adds the two tasks above to the worker's registry.
void register_condition_wait_tasks(voskel::Registry& registry, const Services& services);

}  // namespace workflow::tasks
