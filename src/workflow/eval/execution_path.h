#pragma once

#include <vector>

#include "workflow/models/run.h"
#include "workflow/models/step.h"

namespace workflow::eval {

// The order in which a walk visits the steps that the trigger step reaches.
struct ExecutionPath {
  // Steps that may run side by side, level after level: a step stands in the level of the longest
  // chain of routes that leads to it from the trigger step, so its predecessors all stand in
  // earlier levels. Empty when the run is walked in sequence.
  std::vector<std::vector<models::Step*>> levels;
  // Every step that the trigger step reaches, once, after all of its predecessors.
  std::vector<models::Step*> sequence;
};

// Builds the path from the run's routes and marks the steps that the trigger step cannot reach
// skipped, with the result "This step was unreachable". Each step is visited once. Throws
// InvalidWorkflowStructure for a cycle anywhere among the routes, and ValueError for a run
// without a trigger step or one that the routes do not hold; both with {"message": ...}.
ExecutionPath make_path(models::Run& run, bool parallel);

}  // namespace workflow::eval
