#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "base/value.h"
#include "voskel/task.h"
#include "voskel/task_queue.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

// The end of a connector step whose operation an agent runs: the agent's result reaches the rules
// engine, whose rule for it names the waiting run and step, and the step ends with that result.
namespace workflow::tasks {

inline constexpr std::string_view RESUME_CONNECTOR_STEP = "workflow.tasks.resume_connector_step";

// The task that ends the waiting connector step `step` of `run` with the agent's outcome:
// (wf_id, step_id, result, error=None, child_step_id=None). Under the family's lock, and only
// while that step of that run still waits: with no error, the step is finished with `result` and
// the run goes on; with an error, the step finishes with {"Error message": error} and the run
// goes on when the step tolerates errors ("ignore_errors"), else the step and its run fail as a
// step failure does. For one item of a loop (`iteration`), the item takes the outcome, and the
// loop step ends, with the results of all its items, once none of them waits. A busy family
// makes the task come again.
voskel::Submission connector_result_submission(models::RunId run, models::StepId step,
                                               std::optional<models::StepId> iteration,
                                               base::Value result,
                                               std::optional<std::string> error);

void register_connector_result_tasks(voskel::Registry& registry, const Services& services);

}  // namespace workflow::tasks
