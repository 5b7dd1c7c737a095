#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/models/status.h"
#include "workflow/models/tracked.h"

namespace workflow::models {

enum class RunField : std::uint8_t {
  name,
  template_iri,
  status,
  env,
  args,
  result,
  task_id,
  priority,
  debug,
  tags,
  owners,
  records,
  user,
  peer_details,
  parent_wf,
  parent,
  metadata,
  graph,
  modified,
};
inline constexpr std::size_t kRunFieldCount = 19;

// One run of a playbook: the record of table workflow_workflow.
struct Workflow : Tracked<Workflow, RunField, kRunFieldCount> {
  // Larger is newer.
  RunId id;
  std::string name;
  // The playbook's IRI.
  std::optional<std::string> template_iri;
  Status status = Status::incipient;
  // The run environment, which every step of the run reads and changes.
  base::Value env = base::Map{};
  base::Value args = base::Map{};
  base::Value result = base::Map{};
  // The task that evaluates the run now.
  std::optional<std::string> task_id;
  std::optional<int> priority;
  bool debug = false;
  // Tags joined by ",", with markers such as ASYNC_WF_TAG appended.
  std::string tags;
  // Owner uuids.
  std::vector<std::string> owners;
  // The IRIs of the records that triggered the run.
  std::vector<std::string> records;
  std::optional<std::string> user;
  base::Value peer_details = base::Map{};
  std::optional<RunId> parent_wf;
  // The step of the parent run that called this run.
  std::optional<StepId> parent;
  std::optional<WFMetadataId> metadata;
  // The `_graph` field.
  base::Value graph = base::Map{};
  base::Time created{};
  base::Time modified{};

  // Sets the status and saves it.
  void set_status(Status next) {
    status = next;
    save({RunField::status});
  }

  static constexpr std::string_view kTable = "workflow_workflow";
  static constexpr std::array<std::string_view, kRunFieldCount> kColumns = {
      "name",         "template_iri", "status",      "env",    "args",     "result", "task_id",
      "priority",     "debug",        "tags",        "owners", "records",  "user",   "peer_details",
      "parent_wf_id", "parent_id",    "metadata_id", "_graph", "modified",
  };
  static constexpr std::uint64_t kJsonFields =
      field_bit(RunField::env) | field_bit(RunField::args) | field_bit(RunField::result) |
      field_bit(RunField::peer_details) | field_bit(RunField::graph);
  static constexpr std::optional<std::size_t> kModified = kRunFieldCount - 1;
  io::Param field_value(std::size_t field) const;
  std::int64_t key() const { return id.value; }
};

// Stores a new run and gives it with its id and times.
Workflow insert(io::Connection& db, Workflow run);
std::optional<Workflow> find_run(io::Connection& db, RunId id);
// Throws NotFound.
Workflow load_run(io::Connection& db, RunId id);
// The runs that a task evaluated, newest first.
std::vector<Workflow> runs_of_task(io::Connection& db, std::string_view task_id);
// The runs that a step called, by ascending id.
std::vector<Workflow> runs_called_by(io::Connection& db, StepId step);
// Deletes the run with its steps, iterations, inputs, rules and child runs. Says whether it
// existed.
bool remove_run(io::Connection& db, RunId id);

// What waits for a run: a step of a running run that called it (or an item of such a loop step),
// or, for a run that a peer asked for, the peer until it has its answer.
struct RunWaiter {
  // The run whose step waits; for a peer, the run that owes the answer.
  RunId run;
  std::optional<StepId> step;
  std::string step_name;
  // The peer that asked for the run, with its run and step that wait.
  std::optional<std::string> peer;
  base::Value peer_run;
  base::Value peer_step;
};
struct RunRemoval {
  bool found = false;
  bool removed = false;
  // Why a run that was found stays.
  std::optional<RunWaiter> waiter;
};
// Deletes the run as remove_run does, unless something waits for it. One statement reads the
// waiters and deletes: nothing starts to wait for a run that exists already, so a run that it
// saw unwaited stays so until the delete, and a run that it saw waited for stays whole.
RunRemoval remove_unwaited_run(io::Connection& db, RunId id);

// What a delete of many runs left waiting, as it was before the delete.
struct DeletedRuns {
  // A deleted run that a step of a running run waited for (its calling step, or an item of that
  // loop step), with that calling step.
  struct Waited {
    RunId run;
    StepId caller;
    bool operator==(const Waited&) const = default;
  };
  std::int64_t count = 0;
  std::vector<Waited> waited;
  // The deleted runs that had not ended and that a peer asked for, as the peer is to hear of them:
  // terminated, with the result of a terminated task.
  std::vector<Workflow> asked;
};
// Deletes the runs that `selection` (a condition over `w`, with its values in `statement`) picks,
// as remove_run does, in one statement that also reads what waited for them, by the same rule as
// remove_unwaited_run.
DeletedRuns delete_runs(io::Connection& db, io::Statement statement, const std::string& selection);

// Runs that are awaiting while none of their steps is, newest first: nothing inside the run will
// wake them, so the wake-up job may.
std::vector<Workflow> paused_runs(io::Connection& db);

// Ends those of `runs` that are still running as terminated, with the result that marks a
// terminated task, together with their active and awaiting steps and loop iterations. Runs that
// have ended stay as they are. Gives the runs that it ended, by ascending id.
std::vector<RunId> terminate(io::Connection& db, std::span<const RunId> runs,
                             std::string_view user_id);

// The root of the family that the run belongs to: the nearest of the run and its parents that is a
// top-level run or one started as a task of its own. Throws NotFound for an unknown run.
RunId family_root(io::Connection& db, RunId run);
// The top-level run above the run: itself when it has no parent. Follows the calling steps, and the
// parent run where a run names no calling step. Throws NotFound for an unknown run.
RunId top_level_run(io::Connection& db, RunId run);

}  // namespace workflow::models
