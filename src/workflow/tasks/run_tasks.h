#pragma once

#include <optional>
#include <string>

#include "voskel/task.h"
#include "workflow/builtins/step_function.h"
#include "workflow/services.h"
#include "workflow/tasks/result_task.h"

namespace workflow::tasks {

// rep_task(data, auth=, env=, websocket_id=, schedule_details=, task_id=, schedule_entry_name=):
// builds a run from a playbook definition and evaluates it. The run, its environment, its task
// id and the message that made it are stored in one transaction, so a refused definition leaves
// nothing behind. A schedule marked exit-if-running skips the run while another run of that
// playbook and schedule is running; the check and the new run are made under the schedule's lock.
class RepTask : public ResultTask {
 public:
  using ResultTask::ResultTask;

 protected:
  Start start() override;
  std::optional<models::RunId> known_run() override;
  // The task_id keyword when it is set, else the execution's own.
  std::string runs_task_id() const override;

 protected:
  // Builds the run of `data` with the keywords of a rep_task call.
  Start make_run(const base::Value& data, const base::Map& kwargs);
};

// periodic_task(schedule_entry_name, wf_iri, auth, **details): what a schedule fires. Fetches the
// active playbook `wf_iri` as `auth` and starts it as rep_task would, within this execution and
// under its task id, with the other keywords as the schedule's details. A playbook that is gone
// or inactive is logged and ends the task without a run; any other failure of the fetch fails it.
class PeriodicTask : public RepTask {
 public:
  using RepTask::RepTask;

 protected:
  Start start() override;
  std::string runs_task_id() const override { return call_.task_id; }
};

// eval_task(wf_id, step_id=None): continues a stored run under the task id of the execution.
class EvalTask : public ResultTask {
 public:
  using ResultTask::ResultTask;

 protected:
  Start start() override;
  std::optional<models::RunId> known_run() override;
  std::optional<models::StepId> step_id() const override;
  void prepare(models::Run& run) override;
};

// eval_reference_wf_async(workflow_object, step_id, auth_info, env): builds and evaluates a
// child run that a reference step started as a task of its own, the root of a family of its own.
class EvalReferenceTask : public ResultTask {
 public:
  using ResultTask::ResultTask;

 protected:
  Start start() override;
  std::optional<models::RunId> known_run() override;

 private:
  Start make_run();
};

// register_tasks() with the caller's step functions and template engine, which outlive the
// registry.
void register_run_tasks(voskel::Registry& registry, const Services& services,
                        const Toolkit& toolkit);

}  // namespace workflow::tasks
