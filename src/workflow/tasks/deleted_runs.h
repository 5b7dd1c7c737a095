#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

// Bulk deletes of runs that leave nothing waiting for them. A run that is deleted while a step of
// a running run waits for it (its calling step, or the item of a loop step that noted it) would
// leave that step and its run waiting for good, and a peer that asked for a running run would
// never hear of it. The runs that waited end as a revoke ends them, up to the top-level run, and
// each peer is answered as for a terminated run.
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

}  // namespace workflow::tasks
