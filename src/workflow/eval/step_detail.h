#pragma once

#include <optional>

#include "base/value.h"
#include "workflow/eval/step_execution.h"
#include "workflow/models/status.h"

namespace workflow::eval {

// Stores the outcome of an executed step: its final status (`status`, finished when none; a step
// that is awaiting or was terminated keeps that), its result and evaluated input with NULs
// replaced, its times, the run environment and tags on the run, and the step's settings
// (`advance_config`) merged into its layout. Gives the result as stored. Only saves: the next
// commit writes. A failure throws the step's QKWorkflowException.
base::Value save_step_detail(Walk& walk, models::Step& step, const base::Value& result,
                             std::optional<models::Status> status,
                             const base::Value& evaluated_input, const base::Map& advance_config);

// Writes the layouts that took a step's settings during the walk, in one transaction.
void write_layouts(Walk& walk);

}  // namespace workflow::eval
