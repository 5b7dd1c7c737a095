#pragma once

#include "rest/router.h"
#include "workflow/services.h"

namespace workflow::views {

// POST /wf/api/workflows/{pk}/approval/: the approvals that wait on the caller (X-User) or on one
// of the teams in the body's "__TEAMS". An approval is an awaiting "wait" step of an awaiting run
// whose arguments name the collection "approvals"; its "resource" says who approves: "assignedTo"
// alone when given, else "owners". Answers {"approvals": [{"wf_id" (sealed), "wf_name",
// "playbook_iri", "message", "record", "step_id"}]}, by run and step id. {pk} is not read. A step
// whose arguments cannot be read is logged and left out; it spoils no one else's list.
rest::Response approval(const Services& services, rest::Request& request);

}  // namespace workflow::views
