#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/metadata.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"

namespace workflow::models {

// A run as a reading of a playbook definition makes it in memory, before anything of it is stored.
struct NewRun {
  // The layout of the playbook version: its template_iri and wf_modified name the version, and
  // its metadata is stored only when the version has no layout yet.
  WFMetadata layout;
  // Its id, metadata and times are filled in by the store. A `parent` (the calling step) must be
  // a step of `parent_wf`, or an iteration of one of its loop steps.
  Workflow run;
  // In the order of the definition; each with its template_iri. Ids, run, metadata and times are
  // filled in by the store, which also links them.
  std::vector<Step> steps;
  // The layout of each step, by position in `steps`. Stored only for a step IRI that the version
  // has no layout of yet; of two steps with one IRI, the first one's.
  std::vector<base::Value> step_layouts;
  // From and to, by position in `steps`.
  std::vector<std::pair<std::size_t, std::size_t>> links;
};

// Stores the run, its steps, their links and whatever layout the version lacks, in one transaction
// (joining the open one, if any) and two round trips, whatever the number of steps. A layout that
// exists stays as it is, and a reading of the same version that runs at the same time shares the
// layout that the first one stores. Throws ValueError for a calling step of another run; then
// nothing is stored.
Run store_new_run(io::Connection& db, NewRun plan);

}  // namespace workflow::models
