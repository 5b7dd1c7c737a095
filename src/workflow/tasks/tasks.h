#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/postgres.h"
#include "voskel/task.h"
#include "voskel/task_queue.h"
#include "workflow/models/ids.h"
#include "workflow/models/workflow.h"
#include "workflow/services.h"
#include "workflow/utility/run_queue.h"

// The background tasks that run playbooks in the workers: a run is built from a definition and
// evaluated (rep_task), continued after a wait (eval_task), started as a child of its own
// (eval_reference_wf_async); failures are recorded on runs and steps, and what a run leaves behind
// is cleaned when it ends.
namespace workflow::tasks {

// Registered task names: "workflow.tasks." and the function's name. The scheduler's records and
// other modules name them, so they never change.
inline constexpr std::string_view REP_TASK = utility::REP_TASK;
inline constexpr std::string_view EVAL_TASK = utility::EVAL_TASK;
inline constexpr std::string_view EVAL_REFERENCE_WF_ASYNC =
    "workflow.tasks.eval_reference_wf_async";
inline constexpr std::string_view PERIODIC_TASK = "workflow.tasks.periodic_task";
// Answers the manual inputs whose deadline has passed, then ends the rule waits whose expiry has
// passed; the platform's scheduler fires it, with any arguments, which it ignores.
inline constexpr std::string_view AWAITING_PLAYBOOK_TIMEOUT_TASK =
    "workflow.tasks.awaiting_playbook_timeout_task";

// settle_stopped_run(wf_id, caller_step_id): settles what waits on a run that the watchdog, a
// revoke or the delete of an input ended, or, with the step that called it, on one that the purge
// deleted (settle_stopped_run() in waiting_runs.h); comes again while the family is busy.
inline constexpr std::string_view SETTLE_STOPPED_RUN = "workflow.tasks.settle_stopped_run";
voskel::Submission stopped_run_submission(models::RunId run,
                                          std::optional<models::StepId> caller = std::nullopt);

// Adds the tasks of this module to the worker's registry. Their executions use `services`, which
// outlives them.
void register_tasks(voskel::Registry& registry, const Services& services);

// The submission that continues a stored run: eval_task with the run's id and, when the wait of
// a step ends, that step's id. `task_id` is the run's own task id, which the run then keeps.
voskel::Submission eval_task_submission(models::RunId run, std::optional<models::StepId> step,
                                        std::string task_id);

// eval_task_submission() for the whole run, with the run's own priority (or the normal one) when
// priorities are on.
voskel::Submission continuation_of(const Services& services, const models::Workflow& run,
                                   std::string task_id);

// Removes the temporary files that the run lists in its environment's "files": a file that an
// integration agent holds is left to the agent with a clean-up instruction; any other is deleted
// when it resolves inside TMP_FILE_ROOT, without following links, and spared while a running
// ancestor run lists it too. The failure of one file is logged and the others go on. Changes no
// record.
void clean_env_files(const Services& services, io::Connection& db, const models::Workflow& run);

// Deletes the condition rules of the runs.
void clean_rules_of_workflow(io::Connection& db, std::span<const models::RunId> runs);

}  // namespace workflow::tasks
