#pragma once

#include <string>
#include <string_view>

#include "base/value.h"
#include "gantrel/record_api.h"
#include "workflow/builtins/step_function.h"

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

// The "call" step: runs the playbook that "workflowReference" names (an IRI, or the document
// itself) as a child of the calling step, inline or, with "apply_async", as a task of its own.
builtins::StepReturn workflow_reference(builtins::StepCall& call);

// Whether the argument `name` of a step of `function` goes to the step as it is stored, without
// rendering: a playbook that a "call" step holds as its definition keeps its templates, which
// belong to the child and are rendered against the child's own environment when it runs.
bool is_called_definition(std::string_view function, std::string_view name,
                          const base::Value& value);

// The playbooks of `tenant` under `alias`, as the record API knows them: a list of
// {"wf_id": the playbook's IRI, "name"}, empty when the tenant has none.
base::Value fetch_workflow_to_execute(gantrel::RecordApi& api, const std::string& alias,
                                      const std::string& tenant, const gantrel::Caller& caller);

// The "remote_workflow_reference" step. For a dedicated tenant (its cache entry "TENANT<id>" says
// "isDedicated"), a request to run the playbook that "playbook_alias_id" names goes to that
// tenant's instance with the commit that leaves the step waiting, and the step waits for the
// answer; for any other tenant the playbook runs here, as a "call" step would run it. The tenant
// is "tenant_id", else that of the first trigger record (the peer then gets that record alone),
// else that of the triggering call's body.
builtins::StepReturn remote_workflow_reference(builtins::StepCall& call);

}  // namespace workflow::eval
