#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

namespace workflow::tasks {

// A run that the end-of-run clean-up takes.
struct EndedRun {
  models::RunId id;
  bool debug = false;
  // Called by a step of another run, inline or as a task of its own.
  bool child = false;
  base::Value env;
};

// The ended runs of the task whose inline parents have all ended too, and the ended inline
// children of those, whatever task evaluated them; by ascending id. A child that ended while its
// parent still runs is left for the parent's end, since the parent may still read its result.
std::vector<EndedRun> runs_to_clean(io::Connection& db, std::string_view task_id);

// The run environment without the keys that only a running run needs, or null when it holds
// none of them.
base::Value trimmed_env(const base::Value& env);

// Empties what the runs and all their steps and loop iterations stored of their work: the runs'
// environment, layout graph, peer details, arguments and result; the steps' input, data,
// arguments and result, and their template IRI and task id. Statuses, names, tags and times stay.
void clean_workflow_logs(io::Connection& db, std::span<const models::RunId> runs);

// The end-of-run clean-up after an execution of the task: each run of runs_to_clean() loses its
// temporary files and its transient environment keys; those without debug logging lose their
// logs; child runs keep only a marker as their result; the runs' condition rules are deleted.
// `also` goes into the transaction of the record changes.
void clean_after_run(const Services& services, io::Connection& db, std::string_view task_id,
                     std::span<const io::Statement> also = {});

}  // namespace workflow::tasks
