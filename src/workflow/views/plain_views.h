#pragma once

#include <string>
#include <string_view>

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

// The catalogue of the step functions that carry a label, keyed by table key and ordered by
// display name; "approval" and "connector" are left out.
rest::Response function_list_view(const Services& services, rest::Request& request);
// One step function by the route's "func_name": its catalogue entry, null when it has no label,
// {"error"} when there is no such key. Open to all.
rest::Response function_detail_view(const Services& services, rest::Request& request);

// POST: terminates the selected runs with every run of their tasks, revokes the tasks, deletes the
// runs' pending inputs and condition rules, and audits each selected run.
rest::Response revoke_view(const Services& services, rest::Request& request);
// POST: empties the task queue.
rest::Response purge_view(const Services& services, rest::Request& request);

// A description as the catalogue shows it: tabs expanded, the common indentation of the lines after
// the first removed, empty lines at both ends dropped.
std::string clean_description(std::string_view text);

}  // namespace workflow::views
