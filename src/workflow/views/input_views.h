#pragma once

#include "rest/router.h"
#include "workflow/services.h"

namespace workflow::views {

// The pending manual inputs below /wf/api/manual-wf-input/, within the caller's selection (X-User
// and the body's "assigned_to", "__TEAMS" and "is_approval"). GET pages them as stored and POST
// list_wfinput/ with the run key sealed and the form's title; both take the filters id, record,
// type, workflow, timeout and unauthenticated_input, ?ordering= over id, name (the form's title)
// and timeout, and ?search= words, each a regular expression that the name or the id matches.
// POST creates one (201); GET {pk}/ reads one (404 outside the selection) and PUT or PATCH {pk}/
// changes the fields that the body names; POST {pk}/retrieve_wfinput/ reads one or answers {};
// DELETE {pk}/ gives up the wait (204, or 400 with "Error while deleting ...").
void add_input_routes(rest::Router& router, const Services& services);

}  // namespace workflow::views
