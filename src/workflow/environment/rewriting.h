#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "base/value.h"
#include "workflow/models/run.h"

// The steps of one text's expansion, open for the tests and for callers that check templates.
namespace workflow::environment {

// The template in the names that templates see: vars.result becomes the subscript reference to
// the step that ran last (the environment's "result", "dqv_steps_result.<name>"), vars.steps. and
// vars.steps[ become dqv_steps_result. and dqv_steps_result[, vars.item becomes dqv_loop_item, an
// @<name> becomes globalVars.<name>, and the date-time blocks are adapted. Only the code of
// template blocks is rewritten, never literal text nor texts quoted in the code, and a short form
// only where it stands as a whole name. Throws what valid_jinja_content() throws.
std::string validate_and_format_string(const base::Settings& settings, const base::Value& env,
                                       std::string_view string);
// The same rewriting, without the check.
std::string format_string(const base::Value& env, std::string_view string);

// `arrow.get(...).timestamp` and `arrow.utcnow(...).timestamp` in a block that begins with them
// read `.int_timestamp`, the whole seconds.
std::string handle_arrow_timestamp(std::string_view string);

// The step names that a rewritten text refers to: dotted ones (dqv_steps_result.<name>, blanks of
// step names written as "_") and subscript ones (dqv_steps_result["<name>"], the exact name).
struct StepReferences {
  std::vector<std::string> dotted;
  std::vector<std::string> subscript;
  bool empty() const { return dotted.empty() && subscript.empty(); }
};
StepReferences step_references(std::string_view string);

// {name: result} of the steps of `run` that the references name, read from memory; where two
// steps have the name, the later one wins.
base::Map steps_result(const StepReferences& references, const models::Run& run);

// The global variables that a rewritten text reads, macro.<name> and globalVars.<name> (also
// with the name quoted in brackets), in text order and without repeats.
std::vector<std::string> macro_references(std::string_view string);

// The list and item name of the first "{{picklist.<list>[.<item>]}}" block (blanks anywhere, the
// item also as ["item"] or ['item']). Empty when the text has none.
struct PicklistReference {
  base::Value list;
  std::optional<base::Value> item;
};
std::optional<PicklistReference> picklist_reference(std::string_view string);

// Fails with MissingStep ({"message": QK-WF-4}) for the first vars.steps.<name> of `string` whose
// name is not among `steps`.
void validate_step(std::string_view string, const std::vector<std::string>& steps);

}  // namespace workflow::environment
