#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/value.h"
#include "workflow/builtins/step_function.h"
#include "workflow/eval/eval.h"
#include "workflow/models/metadata.h"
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
  // The layouts of the walk's steps, read once each; those that took a step's settings are
  // written when the walk ends.
  std::map<models::StepMetadataId, models::StepMetadata> layouts;
};

// Runs one step of the walk's run from its start to its stored outcome: its condition, mocked
// result, arguments, loop, tolerated errors, retries, the call, the stored detail, its comment
// and its variables. The family is committed right before the step function (or each loop
// iteration) is called. Loops go to the loop driver, for_each() of flow.h. Throws
// utility::QKWorkflowException for a step that fails, MissingTask for a step function that the
// table lacks, and models::RunStopped.
builtins::StepOutcome execute_step(Walk& walk, models::Step& step);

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
