#pragma once

#include "workflow/builtins/step_function.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/execution_path.h"
#include "workflow/eval/step_execution.h"

namespace workflow::eval {

// Runs the steps of the path that may run, level by level (several runnable steps of a level at
// once, on branch threads) or one after the other. Stops after the first level, or at the first
// step, in which a step started to wait, and gives that walk's outcome: the result of the step
// that ended last, and whether one waits.
//
// A step may run while its status is incipient or active and all its predecessors have ended;
// an awaiting step makes its run awaiting. Statuses are read from memory, as the walk leaves
// them. A failing step on the walk's thread leaves its error as it is; a failing branch is
// marked failed with its error's result first, and the walk throws the last branch error once
// every branch of the level has ended.
builtins::StepOutcome walk_path(Walk& walk, const ExecutionPath& path);

// Whether the step may run now.
bool should_run(models::Run& run, models::Step& step);

}  // namespace workflow::eval
