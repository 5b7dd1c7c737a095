#pragma once

#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/value.h"
#include "voskel/task_queue.h"

namespace workflow::utility {

// The task that builds a run from a playbook definition and evaluates it.
inline constexpr std::string_view REP_TASK = "workflow.tasks.rep_task";
// The task that evaluates a stored run: its continuation after a wait, or a start of its own.
inline constexpr std::string_view EVAL_TASK = "workflow.tasks.eval_task";

// The submission that starts a run of the playbook definition: the definition as the one
// positional argument, the caller as the keyword "auth", and, when priorities are on, the priority
// that the definition's "priority" resolves to. Throws TypeError for a definition that is no map
// while priorities are on.
//
// The caller goes into a persistent message and into the run's environment, so only its identity
// goes: "auth_method" and "user" of an auth_info map. Anything else is null, the service itself.
voskel::Submission rep_task_submission(const base::Settings& settings, base::Value workflow,
                                       const base::Value& auth);

// Queues a run of the playbook definition and gives the task's id. It returns once the task is
// queued, and never waits for it.
std::string add_workflow_to_execute_queue(const base::Settings& settings, voskel::TaskQueue& tasks,
                                          base::Value workflow, const base::Value& auth);

}  // namespace workflow::utility
