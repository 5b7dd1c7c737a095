#pragma once

#include "rest/router.h"
#include "workflow/services.h"

namespace workflow::views {

// GET /wf/api/workflows/{pk}/retry/: runs a failed or terminated run again from the steps at which
// it stopped. Those steps go back to incipient with empty results, the run becomes active with
// "#retriggered" among its tags, and its evaluation is queued under a new task id, all in one
// transaction under the run's family lock; the audit record joins that transaction. Answers
// {"task_id", "result"}; 400 when no step failed or was terminated, or when the run's logs were
// cleared as it ended (its steps no longer hold their arguments); 404 for an unknown run; 503
// while another evaluator keeps the family.
rest::Response retry(const Services& services, rest::Request& request);

}  // namespace workflow::views
