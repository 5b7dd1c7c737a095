#pragma once

#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "base/deadline.h"
#include "base/value.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "workflow/builtins/step_function.h"
#include "workflow/models/family.h"
#include "workflow/models/ids.h"
#include "workflow/models/run.h"
#include "workflow/models/status.h"
#include "workflow/services.h"

namespace jinja {
class Environment;
}  // namespace jinja

// The run engine: it walks a run's steps in the order of the playbook's routes, runs each step
// through its step function, and ends the run. Everything here works inside one models::Family
// whose mutex the calling thread holds; the engine releases it only around waits.
namespace workflow::eval {

// What an evaluation works with. One per task; the inline child runs of a family share it.
struct Engine {
  const Services& services;
  models::Family& family;
  // function_map() in the service; tests hand a table of their own.
  const builtins::FunctionTable& functions;
  // The process's template engine (environment::make_jinja_environment()).
  const jinja::Environment& jinja;
  // The task's soft time limit, checked between steps and in waits.
  base::Deadline deadline;
};

// Renders the templates in `value` for `run` (environment::expand() against the run environment
// and the run in memory). When `result` is given, vars.result reads it (a step's result pointer,
// or a result itself) whatever sibling branches have pointed the environment at meanwhile.
base::Value expand(const Engine& engine, const models::Run& run, const base::Value& value,
                   const base::Value* result = nullptr, const base::Value* loop_item = nullptr);

// Evaluates a run of the engine's family, by its status:
// - incipient: made active and walked;
// - awaiting, with `step_id` naming an awaiting step of this run: that step finished, the run made
//   active and walked; a step that waited for its next do-until try (models::RETRY_DUE_KEY) is
//   made active instead, and the walk runs it again, as it does a step of this run that is still
//   active. A step id that names no step at all gives
//   {"Status": "Paused forever"}; one that names a step of another run, or one that has ended,
//   gives null. In these two cases nothing is written and the run keeps waiting;
// - active: walked, after an awaiting step of this run named by `step_id` was finished;
// - finished or failed: the stored result, after the layout graph was cleared;
// - otherwise, and awaiting without a step id: null, and nothing is written.
// A walk gives its StepOutcome: it stops after the first level (or step, without parallel paths)
// in which a step started to wait. A run that the walk ended goes through the run exit: its final
// result, a trimmed environment for a top-level debug run, the answer to the peer tenant that
// requested it.
//
// The calling thread holds the family's mutex. The family is committed before each step function
// or loop iteration is called and when the walk ends, also when it ends with an error. Throws
// models::RunStopped when a run of the family was terminated or deleted meanwhile,
// utility::QKWorkflowException (whose text is the failure envelope) when a step failed, MissingTask
// for a step function that the table lacks, and the path's errors (InvalidWorkflowStructure,
// ValueError) with {"message": ...}.
builtins::StepReturn eval_workflow(const Engine& engine, models::Run& run,
                                   std::optional<models::StepId> step_id = std::nullopt);

// The RemoteRunResponse to the peer tenant that requested the run: {"result", "status",
// "peer_wf_id", "destination", "step_id"} to the remote-response route. None when no peer did.
std::optional<io::Message> peer_response(const base::Settings& settings,
                                         const models::Workflow& run);
// Publishes the peer response, if the run has one; says whether it did. Throws base::Unavailable
// when the broker does not take it. (The run exit stages it with its commit instead.)
bool notify_peer(const Services& services, const models::Workflow& run);

// Writes `status` and `result` to the step and its run, then to the step that called the run, and
// so on up to a top-level run or one started as a task of its own. A step or run that already
// carries the terminated result as terminated or failed keeps it. Going up from a failed or
// terminated level, a result that names no failed run becomes {"Error message",
// "failed_workflow_id", "failed_step_id"} naming this level. Stops before `stop_at`, a calling
// step that settles the failure itself. Only saves: the next commit writes.
void propagate_to_parent(models::Family& family, models::Step* step, models::Status status,
                         base::Value result, const models::Step* stop_at = nullptr);

// What runs that have just ended still ran or waited for ends too: the inline runs that they called
// and that still run end terminated (with `result`, their environment's "result" saying why), and
// so on down; every step of theirs that is still active or awaiting, calls and loop iterations
// included, ends terminated with qk_wf_40, and so does one whose turn had come (every step before
// it ended and one let it through) but that had not started. Only saves.
struct ClosedRuns {
  // The runs that it ended, besides those given.
  std::vector<models::RunId> ended;
  // Runs below that had ended before and may still have waits to forget.
  std::vector<models::RunId> ended_before;
};
ClosedRuns close_ended_runs(models::Family& family, std::span<const models::RunId> ended,
                            const base::Value& result);

// The writes that remove what would wake or ask for ended runs: their pending inputs, their
// condition rules and the continuations that wait for their start time.
std::vector<io::Statement> forget_ended_runs(std::span<const models::RunId> ended);

// A call that tolerated the failure of the run it called inline (`caller`, still executing): what
// that run still ran or waited for beside the failure ends with it, and the wait that it had
// carried up to the caller and the runs above goes, unless something else of theirs still waits
// (an item of the caller's loop among it).
// Only saves and stages.
void end_tolerated_call(models::Family& family, models::Step& caller);

// Throws the failure of a step: a utility::QKWorkflowException as it is, any other error as a new
// one whose text is the step's failure envelope (the bare message when the step has no run).
[[noreturn]] void raise_wf_exception(const std::exception& error, const models::Step& step);

// The result of a step that tolerates its error: {"Error message": ...}. For a failure envelope,
// the step that it names (in a child run, say) is first failed through propagate_to_parent, up to
// the tolerating step, which keeps its own status.
base::Value handle_ignore_error(models::Family& family, const models::Step& tolerating,
                                const std::exception& error);

// Moves the files that a step result announces ({"env": {"files": {...}}} in the result or in a
// map item of it) into the run environment's "files", and removes "env" from the result. A result
// or item that is no map, and an "env" that is no map, are left whole.
void update_env_for_files(base::Value& env, base::Value& result);

// Evaluates the step's "step_variables" and sets them as run variables in `env`, as a set_multiple
// step would. The engine's own names (env, auth_info and the rest) are never set. With
// `ignore_errors` a failure is logged and dropped; else it throws a QKWorkflowException carrying
// the step's envelope. The templates read `result` as vars.result: the step's result pointer
// (result_pointer()), or the result itself.
void step_variables(const Engine& engine, models::Run& run, const models::Step& step,
                    const base::Value& result, const base::Value& resources, bool ignore_errors);

}  // namespace workflow::eval
