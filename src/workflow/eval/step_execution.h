#pragma once

#include <string>
#include <string_view>

#include "base/value.h"
#include "workflow/builtins/step_function.h"
#include "workflow/eval/eval.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"

namespace workflow::eval {

// What the steps of one walk share. Made at the start of every walk; branches of a level share it
// under the family's mutex.
struct Walk {
  const Engine& engine;
  models::Run& run;
  // Clients and handles that one step sets up for the next.
  base::Value resources = base::Map{};
  // The comment model's relation names by record type, fetched once per walk.
  base::Value comment_relations = base::Map{};
};

// Runs one step of the walk's run from its start to its stored outcome: its condition, mocked
// result, arguments, loop, tolerated errors, retries, the call, the stored detail, its comment
// and its variables. The family is committed right before the step function (or each loop
// iteration) is called. Throws utility::QKWorkflowException for a step that fails, MissingTask for
// a step function that the table lacks, and models::RunStopped.
builtins::StepOutcome execute_step(Walk& walk, models::Step& step);

// One loop step, as the loop driver is handed it. The loop driver (flow.h) is
//   builtins::StepOutcome for_each(const Loop& loop);
// it calls the function once per item whose condition holds, commits the family before each
// iteration, cleans each item's result with clean_result(), and gives the list of the results and
// whether an iteration started to wait.
struct Loop {
  Walk& walk;
  models::Step& step;
  const builtins::StepFunctionInfo& function;
  // The table key, after legacy names were replaced.
  std::string func_name;
  // "item" of the loop's settings, as stored: templates unrendered.
  base::Value items;
  // "condition", true when absent.
  base::Value condition;
  bool parallel = false;
};

// A step function's return as an outcome: a plain result is (result, not awaiting).
builtins::StepOutcome outcome_of(builtins::StepReturn returned);

// A step's result as it is stored: null becomes {}.
base::Value clean_result(base::Value result);

// `value` with every NUL character in a text or a key, and every literal "\u0000" escape text,
// replaced by `quenta_null`. Changes nothing else; maps keep their order.
base::Value replace_nul(const base::Value& value, std::string_view quenta_null);

// The text that "result" of the run environment holds after a step: which step's result
// vars.result means.
std::string result_pointer(std::string_view step_name);

}  // namespace workflow::eval
