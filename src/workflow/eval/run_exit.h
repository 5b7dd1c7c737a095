#pragma once

#include <span>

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

// Once every run that a loop of calls started has ended, its items that still wait for theirs end
// too: each with its run's result, finished (finished_with_error for a run that failed or was
// terminated). Items and runs pair up in the order made when each item called one run; else the
// waiting items just end finished. Only saves.
void settle_waiting_items(models::Family& family, const models::Step& loop,
                          std::span<const models::RunId> called);

}  // namespace workflow::eval
