#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/value.h"
#include "workflow/builtins/step_function.h"
#include "workflow/models/workflow.h"

// The steps with which a run steers itself: decisions, variables, pause and resume, delays, and
// the loop that runs one step once per item.
namespace workflow::eval {

// Adds the engine's flow-control steps to the table: "if", "cond", "set", "set_multiple",
// "pause", "resume", "delay", "filter_result" (the items of the current result that a rule
// condition accepts), and "manual_input", "wait" and "approval", which wait for a person.
void add_flow_steps(builtins::FunctionTable& table);

// Adds "call", which runs another playbook as a child of the calling step: inline, in the calling
// task and family, or, with "apply_async", as a task of its own.
void add_reference_steps(builtins::FunctionTable& table);

// A step's "for_each" argument, read once per execution of the step:
//   {"item": items or a template, "condition": a template, "parallel": bool, "__bulk": bool,
//    "start_index": n, "loop_items_len": n}
// The last two are the position of a sequential loop that waits at one of its items; the loop
// writes them, and drops them again once it has run its last item.
struct LoopSettings {
  // "item", as stored: templates unrendered.
  base::Value items;
  // "condition", as stored; true when absent or false, so that every item runs.
  base::Value condition = true;
  bool parallel = false;
  // The step function takes the whole description and runs once.
  bool bulk = false;
  // Where a waiting sequential loop goes on; 0 when it never waited.
  std::int64_t start_index = 0;

  // Empty when the step's arguments have no "for_each", or an empty one. Throws TypeError when it
  // is no map.
  static std::optional<LoopSettings> read(const base::Value& step_args);

  // Whether the step execution hands the step to for_each(): not for a bulk loop, and never for
  // "delay" or "create_condition_rule", whose loop is the items that a condition wait watches.
  bool loops(std::string_view function_key) const {
    return !bulk && function_key != "delay" && function_key != "create_condition_rule";
  }
};

// The loop driver. Runs `function` once per item of `loop` for the step in `context`, each time
// with the step's stored arguments rendered with the item (the names in IGNORED_ARGS left out)
// and the engine's "step_id", "child_step_id", "wf_id" and "env", which no argument replaces. Each
// item gets an iteration record under the step, and the family is committed before each call.
// The context's expansion renders the templates.
//
// Gives the results of the items whose condition held, in item order, and whether an item waits.
// A sequential loop stops at an item that waits (except for "connector"): it keeps its position
// ("start_index" and "loop_items_len" in the step's "for_each") and which results count so far;
// executed again, it goes on from there, gives the results of all its items, and drops the
// position once it has run its last item. A parallel loop runs its items on THREAD_POOL_WORKER
// threads of its own, which hold the family's mutex while they run engine code and release it
// while they wait; the caller holds the mutex, and the loop releases it while it waits for them.
// A loop whose items wait, in either mode, notes which iterations' results count; an item that
// calls a playbook notes the run on its iteration, so that the run's end becomes the item's
// result (note_called_run_end, kept_results).
//
// A failed item's error is thrown: at once in a sequential loop; in a parallel one once every
// item that started has ended: the first failed item's, unless the run was stopped or the soft
// time limit passed, which also keep further items from starting. When the step tolerates errors,
// the failures of the other items are tolerated as that one is: the child runs that failed are
// marked so, up to the loop step. Throws InvalidInputData
// (qk_wf_3) when the items are no list.
builtins::StepOutcome for_each(const LoopSettings& loop, const builtins::StepFunctionInfo& function,
                               builtins::StepContext& context);

// After a run that an item of the loop step `loop` called has ended: the item's iteration, while
// it waits for the run, takes the run's result and status. False when no iteration waited for it.
bool note_called_run_end(models::Family& family, models::Step& loop, const models::Workflow& ended);

// Whether an item of the loop still waits for a run that failed or was stopped: the failure or the
// stop then settles the loop, never the end of another of its runs.
bool waits_for_failed_call(models::Family& family, const models::Step& loop);

// The items of a loop of calls whose runs failed, and which the failure left unended, end as
// note_called_run_end ends them. Only saves.
void end_failed_items(models::Family& family, const models::Step& loop);

// Once every run that a loop of calls started has ended, its items that still wait for theirs end
// too, each as note_called_run_end ends it: with the run that it noted, or else with the run made
// in its place in `called` (the runs in the order that the items made them) when the counts
// agree; without one they just end finished. Only saves.
void settle_waiting_items(models::Family& family, const models::Step& loop,
                          std::span<const models::RunId> called);

// The results of a loop that waits for its items: those of the items whose condition held, in item
// order, as their iterations hold them now. Empty when the loop noted no items.
std::optional<base::Value> kept_results(models::Family& family, const models::Step& loop);

// Drops what a loop that waited kept of its position and its items: it has run its last item, and
// a later execution of the step starts from the first.
void forget_loop_position(models::Step& loop);

// Writes variables into the run environment as a "set_multiple" step does: a map onto a map is
// merged one level deep, anything else replaces. The engine's own names (IGNORE_VARIABLE_LIST)
// are neither written nor kept: gives `variables` without them.
base::Value set_variables(base::Value& env, base::Value variables);

}  // namespace workflow::eval
