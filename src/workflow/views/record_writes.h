#pragma once

#include <functional>

#include "base/value.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"
#include "workflow/models/workflow_input.h"

// What a create, update or partial update of the API may change of a run or a step. A body names
// fields by the serializers' names; the fields that it does not name stay as they are, and names
// that are no writable field (id, created, modified, a run's steps) are passed over. A field of the
// wrong form is HttpError 400 naming it.
namespace workflow::views {

// Throws HttpError 400 for a body that is no JSON object. `env` must be an object too, and never
// brings an "auth_info": the run keeps its own.
void write_run_fields(const base::Value& body, models::Workflow& run);

// Throws HttpError 400 for a body that is no JSON object. A step's `parent` is not writable: the
// API's steps are top-level steps.
void write_step_fields(const base::Value& body, models::Step& step);

// Throws HttpError 400 for a body that is no JSON object. An input's `workflow` cannot be null.
void write_input_fields(const base::Value& body, models::WorkflowInput& input);

// Runs `write`, and answers a write that the schema refuses (a relation to no record, a text that
// holds NUL) with HttpError 400.
void refused_as_bad_request(const std::function<void()>& write);

}  // namespace workflow::views
