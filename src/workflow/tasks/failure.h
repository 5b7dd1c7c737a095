#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "workflow/models/family.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

namespace workflow::tasks {

// What a failure says about where it happened: the ids of its failure envelope, or none.
struct FailurePlace {
  std::optional<models::StepId> step;
  std::optional<models::RunId> run;
};

// The envelope's ids of a QKWorkflowException; none for any other error, or for a text that is
// no envelope (which is logged).
FailurePlace failure_place(const base::Error& error);

// Ends one running run of a failed task, in memory: the failing run (or, when the failure names
// no run, every run) becomes failed with the error result, any other terminated. Its active and
// awaiting steps are closed: the failing step failed; when the failing step is known, the others
// terminated, reference steps excepted; when it is not, all failed. Only saves.
void update_wf_status_on_failure(models::Run& run, const base::Value& result,
                                 const FailurePlace& place);

// Records the failure of an execution on the running runs of the task that the family holds:
// each is ended as above, the failure is carried up from the failing step through the calling
// steps of its parent runs, and each run that this ends answers the peer that requested it, in
// the same commit. Then the runs' pending inputs and temporary files go, and, unless the log
// configuration keeps failed runs, the logs of the task's runs. `also` joins the last
// transaction. False, with nothing written, when someone stopped a run of the family meanwhile.
bool record_failure(const Services& services, models::Family& family, std::string_view task_id,
                    const base::Error& error, std::span<const io::Statement> also = {});

}  // namespace workflow::tasks
