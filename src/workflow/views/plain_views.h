#pragma once

#include "rest/router.h"
#include "workflow/services.h"

// The views below /wf/workflow/ that are no record sets: starting runs, the output format, the
// health checks.
namespace workflow::views {

// Routes the views below at their paths under /wf/workflow/.
void add_plain_view_routes(rest::Router& router, const Services& services);

// GET and POST: queues the posted playbook definition as a new run; answers {"task_id"}.
rest::Response start_view(const Services& services, rest::Request& request);
// POST only: the same submission, made here.
rest::Response create_start_view(const Services& services, rest::Request& request);

// The output format document, read anew for every request.
rest::Response output_view(const Services& services, rest::Request& request);
// Liveness: a fixed text.
rest::Response healthcheck_view(const Services& services, rest::Request& request);
// The state and result of one task, by the route's "task_id".
rest::Response job_healthcheck_view(const Services& services, rest::Request& request);

}  // namespace workflow::views
