#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

// What waits for a run that goes or ends outside its evaluator, and how it is ended. A run that is
// deleted or terminated while a step of a running run waits for it (its calling step, or the item
// of a loop step that noted it) would leave that step and its run waiting for good, and a peer that
// asked for the run would never hear of it. The runs that wait end as a revoke ends them, up to
// the top-level run, and each peer is answered as for a terminated run.
namespace workflow::tasks {

// What one delete left waiting.
struct DeletedRuns {
  std::int64_t count = 0;
  // The running runs whose steps waited for a deleted run.
  std::vector<models::RunId> waiting;
  // The peer details of the deleted runs that a peer asked for and that had not ended.
  std::vector<base::Value> peers;
};

// Deletes, in one statement, the runs that `selection` (a condition over `w`, with its values in
// `statement`) picks, with all that goes with them, and notes what waited for them.
DeletedRuns delete_runs(io::Connection& db, io::Statement statement, const std::string& selection);

// Terminates the runs that waited, with the runs that wait for them in turn, up to the top-level
// runs, and answers the peers of the deleted runs and of the terminated ones. Gives the runs that
// it terminated.
std::vector<models::RunId> end_waiting(const Services& services, io::Connection& db,
                                       const DeletedRuns& deleted, std::string_view user_id);

// Terminates those of `runs` that still run and every run that waits for one of them, up to the
// top-level runs, and answers the peers of the runs that it terminated. Gives those runs.
std::vector<models::RunId> terminate_with_waiting(const Services& services, io::Connection& db,
                                                  std::span<const models::RunId> runs,
                                                  std::string_view user_id);

// Answers the peer of each of `runs` that a peer asked for, with the run's status and result.
void answer_peers(const Services& services, io::Connection& db,
                  std::span<const models::RunId> runs);

}  // namespace workflow::tasks
