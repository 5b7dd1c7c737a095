#pragma once

#include "rules_engine/models/models.h"
#include "rules_engine/ombrels/ombrel.h"

namespace rules_engine::ombrels {

// Ends the condition waits of playbook runs. A wait is a top-level rule whose actions name the
// waiting runs and steps ({"wf_id", "step_id", "step_iri"}), with one child rule per condition
// that has still to hold. A child that fires is deleted; once no child is left, the resume of
// each action is queued in the same transaction, as a task that comes again while the run's
// family is busy, so a met wait is never dropped. The resume itself (workflow::tasks) ends the
// wait once, however many last children or time-outs race for it. Errors are logged, never
// thrown, and no pending notification is made.
class CastovanHandler : public Ombrel {
 public:
  using Ombrel::Ombrel;

  void handle(Vessard& data) override;
};

}  // namespace rules_engine::ombrels
