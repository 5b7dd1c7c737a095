#pragma once

#include <optional>

#include "workflow/models/ids.h"
#include "workflow/services.h"

// What waits for a run that ends or goes outside its evaluator, and how it is settled. The
// watchdog, a revoke and the delete of a pending input terminate runs, and the purge deletes them,
// without taking their families, so that a busy evaluator never holds them up; a step of a running
// run that waited for such a run (its calling step, or the item of a loop step that noted it)
// would wait for good, and a peer that asked for a run above it would never hear of it. So with
// each run that it ends or deletes, in the same transaction, each of them stages the one task that
// settles its waiters (stopped_run_submission() in tasks.h), and answers the peer that asked for
// the run itself. That task takes the family of the waiters and settles them as a failure of the
// run, as settle_stopped_run() says.
namespace workflow::tasks {

// Settles what waits on the run `run`, which ended terminated outside its evaluator, as a failure
// of that run settles it: what the run still ran or waited for ends; its item of a loop ends with
// the run's status and result; the calling steps and their runs up to the top end with the run's
// status and result (above the first level as {"Error message", "failed_workflow_id",
// "failed_step_id"}), unless a calling step with `ignore_errors` waits on the way, which goes on
// past it as after a failure; each run that this ends answers the peer that requested it, and
// loses what would wake it. A run that is gone or still runs needs nothing.
//
// With `caller`, `run` was deleted and `caller` is the step that called it (the loop step, when an
// item did): its waiters see it as terminated with {"Error message": text that names the deleted
// run}, as long as they still wait for it: the loop's items that noted it, or a calling step that
// waits while no other run that it called runs.
//
// False, with nothing written, while another evaluator holds the family.
bool settle_stopped_run(const Services& services, models::RunId run,
                        std::optional<models::StepId> caller = std::nullopt);

}  // namespace workflow::tasks
