#pragma once

#include "rest/router.h"
#include "workflow/services.h"

namespace workflow::views {

// The pending manual inputs below /wf/api/manual-wf-input/, within the caller's selection (X-User
// and the body's "assigned_to", "__TEAMS" and "is_approval"): POST list_wfinput/ pages them with
// the run key sealed and the form's title; GET {pk}/ reads one (404 outside the selection); POST
// {pk}/retrieve_wfinput/ reads one or answers {}; DELETE {pk}/ gives up the wait (204, or 400
// with "Error while deleting ...").
void add_input_routes(rest::Router& router, const Services& services);

}  // namespace workflow::views
