#pragma once

#include <cstdint>
#include <optional>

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

// The wait before the next do-until try of a step of `run` whose own wait (for the runs that it
// called, say) has ended with the step's result, in seconds; none when the step does not try
// again. As its tries read the rule when it runs through: no loop, a condition that is stated,
// true and, rendered with that result as vars.result, false, and retries left beyond this try.
// When it tries again, its "do_until" counts one try fewer, in memory; the caller saves the
// step's args. A "do_until" that is no map throws TypeError, and a "retries" or "delay" that is
// missing (retries may be) or no whole number throws ValueError, whether or not a try is due, and
// a negative delay does once one is, as they fail the step that runs through; the args are then
// left as they were. Every step whose wait ends goes by this rule: a call whose children ended, one
// that tolerated their failure, and one whose result was delivered from outside.
std::optional<std::int64_t> next_try(const Engine& engine, const models::Run& run,
                                     models::Step& step);
// The same, with an engine of its own for the step's family.
std::optional<std::int64_t> next_try(const Services& services, models::Family& family,
                                     models::Step& step);

// Parks `step` until its next do-until try, `delay` seconds from now: it waits, marked with
// models::RETRY_DUE_KEY, and a continuation of its run that names it, due then, is staged with the
// next commit; that continuation runs the step again. No worker and no lock is held meanwhile.
// With `hold_run` the step's run and the calling steps and runs above it wait with it, as for any
// wait that begins in a walk; without, they are left as they are: they wait already, or the run
// goes on in a continuation already queued, whose walk finds the step waiting. Only saves and
// stages.
void park_until_next_try(const Services& services, models::Family& family, models::Step& step,
                         std::int64_t delay, bool hold_run);

}  // namespace workflow::eval
