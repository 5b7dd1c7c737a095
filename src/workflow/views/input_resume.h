#pragma once

#include "rest/router.h"
#include "workflow/services.h"

namespace workflow::views {

// POST /wf/api/workflows/{pk}/wfinput_resume/ with {"manual_input_id", "step_id", "input" or
// "approved", "step_iri"}: finishes the awaiting manual input step of run {pk} with the answer,
// skips the branches that the answer does not take ("step_iri" names the one it does), removes
// the input and queues the run's continuation, all in one commit under the run's family lock.
// 400 when the step no longer waits or the input is not that step's, 403 for a caller who is no
// owner, 404 for an unknown run, 503 when the family stays busy; nothing is written then.
rest::Response wfinput_resume(const Services& services, rest::Request& request);

}  // namespace workflow::views
