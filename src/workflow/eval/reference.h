#pragma once

#include "base/value.h"
#include "gantrel/record_api.h"

// Playbooks that a run calls: fetching their definitions, and the "call" step that runs one as a
// child of the calling step.
namespace workflow::eval {

// The playbook definition whose IRI is `workflow_iri` ("/api/3/workflows/<uuid>"), with its
// relationships, as the reader takes it. The record API is asked as `caller` for the playbook
// whose uuid is the IRI's last segment and, unless `allow_inactive`, that is active; the first
// match is the answer. Throws MissingWorkflowReference (qk_wf_1) for an empty IRI (without asking)
// and when nothing matches; the record API's errors pass through unchanged.
base::Value fetch_workflow(gantrel::RecordApi& api, const base::Value& workflow_iri,
                           const gantrel::Caller& caller, bool allow_inactive = false);

}  // namespace workflow::eval
