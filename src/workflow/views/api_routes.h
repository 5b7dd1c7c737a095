#pragma once

#include <string>

#include "rest/router.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

// The REST API over runs and steps below /wf/api/: /wf/api/workflows/ and /wf/api/steps/.
namespace workflow::views {

// Adds the routes of the run and step record sets: list, read, create, update and delete of each,
// the run list with the caller's teams in the body, and the start of a stored run. Every route
// also answers with ".json" in place of its closing slash. The routes keep what they need of
// `services`, which outlives `router`.
void add_workflow_api_routes(rest::Router& router, const Services& services);

// POST /wf/api/query/workflow_logs/: the runs, or the counted rows under "data", that a list query
// description in the body selects, a page at a time.
rest::Response workflow_logs_view(const Services& services, rest::Request& request);

// The absolute address of a run's record, with the scheme and host by which `request` came.
std::string run_url(const rest::Request& request, models::RunId run);

}  // namespace workflow::views
