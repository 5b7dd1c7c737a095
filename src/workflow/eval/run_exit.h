#pragma once

#include "base/value.h"
#include "workflow/eval/eval.h"

namespace workflow::eval {

// Ends a run that its walk finished: stores `result` as the run's result when it is set, trims
// the environment of a top-level debug run, and stages the answer to the peer tenant that
// requested the run with the next commit. Only saves and stages: the caller commits.
void update_workflow_on_exit(const Engine& engine, models::Run& run, const base::Value& result);

// After the commit that ended a run that a step called inline: settles the calling step and
// continues the parent run. Does nothing for a run that no step called, or one started as a task
// of its own.
void complete_child_run(const Engine& engine, models::Run& run);

// Whether a step of `run` that waited (for the runs that it called, say) tries again now that its
// wait has ended with the step's result, as its do-until tries do when it runs through: no loop,
// a condition that is stated, true and, rendered with that result as vars.result, false, and
// retries left beyond this try. When it does, its "do_until" counts one try fewer, in memory; the
// caller saves the step's args.
bool tries_again(const Engine& engine, const models::Run& run, models::Step& step);
// The same, with an engine of its own for the step's family.
bool tries_again(const Services& services, models::Family& family, models::Step& step);

}  // namespace workflow::eval
