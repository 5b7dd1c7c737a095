#pragma once

#include "rest/router.h"
#include "workflow/services.h"

namespace workflow::views {

// POST /wf/api/workflows/{pk}/resume/, {pk} the run's sealed key, with
//   {"step_id", "remote_status", "remote_result", "child_step_id", "task_data"}:
// ends the wait of the awaiting step "step_id" of that run with a result delivered from outside
// the run's task (a peer instance's run, one iteration of a loop step, or a decision), and queues
// the run's continuation. "remote_status" (default "finished") is the status that the step takes,
// "remote_result" its result (else the body itself). An answer for a loop step goes to the
// iteration "child_step_id", else to its oldest waiting iteration; the loop goes on once no
// iteration waits. A failure ends the step and the run, and whatever waits on the run above it or
// on a peer instance hears of it. "task_data" {"tasktype": "decision_task", "taskdata": "<JSON>"}
// is a decision: its "decision_taken" "step_iri" names the branch that goes on.
//
// Under the family's lock, so that of two answers exactly one counts and one that comes while the
// step is still parking waits for it; every write and the queued continuation go out in one
// commit. 200 with "already resumed" when the step no longer waits or is none of this run's; 400
// for a status or decision that cannot be used (nothing written) and for a decision that matches
// no next step (the step and the run fail); 404 for an unknown run; 503 when the family stays
// busy.
rest::Response resume(const Services& services, rest::Request& request);

}  // namespace workflow::views
