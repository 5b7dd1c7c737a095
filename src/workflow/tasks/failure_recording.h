#pragma once

// What a run task does once a failure has left its evaluation: records it on the running runs of
// the task, up the calling chain or as far as a calling step that tolerates it, whose run goes on,
// answers the peers and cleans up. Within the evaluation, the step's failure is thrown, carried
// up and tolerated by eval/step_failure.cpp (declared in eval/eval.h).

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "io/postgres.h"
#include "workflow/eval/eval.h"
#include "workflow/models/family.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

namespace workflow::tasks {

// What a failure says about where it happened: the ids of its failure envelope, or none.
struct FailurePlace {
  std::optional<models::StepId> step;
  std::optional<models::RunId> run;
};

// The envelope's ids of a QKWorkflowException; none for any other error, or for a text that is
// no envelope (which is logged).
FailurePlace failure_place(const base::Error& error);

// Ends one running run of a failed task, in memory: the failing run (or, when the failure names
// no run, every run) becomes failed with the error result, any other terminated. Its active and
// awaiting steps are closed: the failing step failed; when the failing step is known, the others
// terminated, reference steps excepted; when it is not, all failed. Only saves.
void update_wf_status_on_failure(models::Run& run, const base::Value& result,
                                 const FailurePlace& place);

// A calling step that tolerates errors and waits for the run it called (`child`): a failure at or
// below `child` ends there, and the caller's run goes on.
struct Tolerance {
  models::Step* caller = nullptr;
  models::RunId child;
};

// The nearest such caller above the failing run, up to the top-level run or one started as a task
// of its own; none when the failure goes all the way up.
std::optional<Tolerance> tolerated_above(models::Family& family, models::RunId failing);

// `run` and the runs that called it inline, up to the root of the family.
std::vector<models::RunId> calling_chain(models::Family& family, models::RunId run);

// Whether `run` is `top` or a run that `top` called inline, at any depth.
bool is_within(models::Family& family, models::RunId run, models::RunId top);

// How ended runs close what they still ran or waited for (see the engine's declarations).
using eval::close_ended_runs;
using eval::forget_ended_runs;

// The tolerating caller takes `result` as the result of what it called, ends with an error (a
// loop in sequence goes on with its next item instead; a loop whose other calls still run waits for
// them; a do-until call with tries left runs again, as eval::next_try says, parked until its delay
// has passed when it has one), and its run goes on in a continuation staged with the next commit,
// unless another of its steps still waits or the caller waits for its next try. Says whether the
// run goes on. Only saves and stages.
bool go_on_past(const Services& services, models::Family& family, models::Step& caller,
                base::Value result);

// Records the failure of an execution on the running runs of the task that the family holds:
// each is ended as above, the failure is carried up from the failing step through the calling
// steps of its parent runs, what the ended runs still ran or waited for is closed, and each run
// that this ends answers the peer that requested it, in the same commit. A tolerating caller above
// the failing run limits all this to what it called, and its run goes on. Then what would wake the
// ended runs and their temporary files go, and, unless the log configuration keeps failed runs,
// the logs of the task's ended runs. `also` joins the last
// transaction. False, with nothing written, when someone stopped a run of the family meanwhile.
bool record_failure(const Services& services, models::Family& family, std::string_view task_id,
                    const base::Error& error, std::span<const io::Statement> also = {});

}  // namespace workflow::tasks
