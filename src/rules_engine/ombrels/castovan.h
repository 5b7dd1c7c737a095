#pragma once

#include <optional>
#include <string>

#include "rules_engine/models/models.h"
#include "rules_engine/ombrels/ombrel.h"
#include "workflow/models/ids.h"

namespace rules_engine::ombrels {

// Ends the condition waits of playbook runs. A wait is a top-level rule whose actions name the
// waiting runs and steps ({"wf_id", "step_id", "step_iri"}), with one child rule per condition
// that has still to hold. A child that fires is deleted; once no child is left, every run of the
// top-level rule is resumed. The top-level rule itself stays. Errors are logged, never thrown,
// and no pending notification is made.
class CastovanHandler : public Ombrel {
 public:
  using Ombrel::Ombrel;

  void handle(Vessard& data) override;

  void handle_child_rule(const models::Rule& rule);
  // Resumes the rule's actions, in order, once the rule has no child left.
  void handle_parent_rule(const models::Rule& rule);
};

// Continues a run whose "delay" step waits on a condition, under the run family's lock: the step
// gets {"datetime": the time now} as its result and is finished, the run becomes active, and its
// continuation is queued with the same commit. With an `escalation_path`, the waiting step's
// incipient next steps whose template IRI is that path (with `resume_on_escalation`, all the
// others) are skipped as a branch not taken. A step or run that no longer waits is left alone.
// Throws NotFound for an unknown run, and Unavailable when the family stays busy.
void resume_rule_based_playbook(const workflow::Services& services, workflow::models::RunId run,
                                workflow::models::StepId step,
                                const std::optional<std::string>& escalation_path = std::nullopt,
                                bool resume_on_escalation = false);

}  // namespace rules_engine::ombrels
