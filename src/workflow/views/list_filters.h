#pragma once

#include "io/postgres.h"
#include "rest/router.h"
#include "workflow/views/selection.h"

// The query keys by which the run and step lists, and the look-ups of single records, narrow
// their records. A key that is absent or empty applies no condition, and keys that no filter knows
// are passed over. A value that its filter cannot read is HttpError 400 naming the key.
namespace workflow::views {

// Runs (WorkflowFilterSet):
//   status, user, task_id, template_iri    equal to the value
//   debug                                  "true" or "false" (any other word: no condition)
//   parent_wf, parent_id                   the id of the parent run, of the calling step
//   parent_wf__isnull, parent__isnull      "true": no parent run, no calling step; "false": one
//   created_after, created_before,         an ISO 8601 time; each bound is inclusive
//   modified_after, modified_before
//   owners, records                        occurs, in any case, in the list's text form {a,b}
//   tags_include, tags_exclude             items split at ",", untrimmed; a run is kept when its
//                                          tags text holds any item, or holds none of them
void add_run_filters(const rest::Request& request, io::Connection& db, Conditions& conditions);

// Steps (StepFilterSet): id, name, func, status, task_id, template_iri, workflow (a run's id)
// equal to the value; initial "true" or "false".
void add_step_filters(const rest::Request& request, io::Connection& db, Conditions& conditions);

}  // namespace workflow::views
