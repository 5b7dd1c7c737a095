#pragma once

#include <span>

#include "workflow/models/ids.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"

// The skipping of the branches that a decision or an input did not take.
namespace workflow::utility {

// Whether nothing but the choosing step can still lead the run into `step`: every other
// predecessor is dead, being skipped other than by its own condition (its data lacks
// WHEN_SKIPPED_KEY), or a finished decision ("cond" or "manual_input"). True also for a step
// without other predecessors. Reads memory only.
bool should_decision_or_input_skip(const models::Run& run, const models::Step& step,
                                   models::StepId decision_or_input_step_id);

// Skips each of `remaining_steps` that should_decision_or_input_skip() lets go, in order, so that a
// step skipped early counts as dead for those after it. While a pass skips anything, and at most
// `depth` more times, the steps that it kept get another pass: a step listed before one that it
// depends on goes only once that one is skipped. Each skip is Run::skip(), which carries on down
// the step's branch, and is saved for the next commit.
void skip_decision_or_input(models::Run& run, std::span<models::Step* const> remaining_steps,
                            models::StepId decision_or_input_step_id, int depth = 50);

}  // namespace workflow::utility
