#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "workflow/eval/flow.h"
#include "workflow/eval/flow_steps.h"
#include "workflow/models/constants.h"
#include "workflow/models/run.h"

// Steps that write run variables, and the two markers pause and resume.
namespace workflow::eval {
namespace {

using base::Value;
using builtins::StepCall;
using builtins::StepReturn;

constexpr base::Logger kLog("workflow.eval");

bool is_engine_name(std::string_view name) {
  return base::is_one_of(name, models::IGNORE_VARIABLE_LIST);
}

// The run environment itself: the engine's, whatever an argument named "env" said.
Value& run_env(const StepCall& call) { return call.context.run.workflow().env; }

// "arg_list", or else every keyword of the call.
StepReturn set_multiple(StepCall& call) {
  const Value& arg_list = call.argument("arg_list");
  Value variables;
  if (arg_list.truthy()) {
    if (!arg_list.is_map()) {
      throw base::type_error("The argument 'arg_list' must be a map of variables, not {}.",
                             arg_list.type_name());
    }
    variables = arg_list;
  } else {
    base::Map keywords = call.kwargs;
    keywords.erase("arg_list");
    variables = std::move(keywords);
  }
  return set_variables(run_env(call), std::move(variables));
}

StepReturn set(StepCall& call) {
  const Value& name = call.required("name");
  const Value& value = call.required("value");
  if (!name.is_text()) {
    throw base::type_error("The argument 'name' must be a text, not {}.", name.type_name());
  }
  if (is_engine_name(name.as_text())) {
    kLog.warning("step {}: the engine's variable {} is not set", call.context.step.id,
                 name.as_text());
  } else {
    run_env(call).set(name.as_text(), value);
  }
  return value;
}

StepReturn pause(StepCall& /*call*/) { return Value(); }

StepReturn resume(StepCall& call) {
  call.required("condition");
  return Value();
}

}  // namespace

Value set_variables(Value& env, Value variables) {
  base::Map& written = variables.as_map();
  for (const auto& [name, value] : written) {
    if (is_engine_name(name)) continue;
    Value* current = env.as_map().find(name);
    if (current != nullptr && current->is_map() && value.is_map()) {
      current->as_map().update(value.as_map());
    } else {
      env.set(name, value);
    }
  }
  for (std::string_view name : models::IGNORE_VARIABLE_LIST) written.erase(name);
  return variables;
}

void add_variable_steps(builtins::FunctionTable& table) {
  table.add({.key = "set_multiple",
             .name = "set_variables",
             .label = "Set Variables",
             .description = "This task sets variables.\n\n"
                            ":param dict arg_list: dict containing all of the args to set",
             .parameters = {{"arg_list", Value(), ""}},
             .function = set_multiple});
  table.add({.key = "set",
             .name = "set_variable",
             .label = "Set Variable",
             .description = "This task sets a variable.\n\n"
                            ":param str name: name to save the variable under in the environment\n"
                            ":param Any value: value to set\n\n"
                            ":return: the value of the variable\n"
                            ":rtype: Any",
             .parameters = {{"name", std::nullopt, ""}, {"value", std::nullopt, ""}},
             .function = set});
  table.add({.key = "pause",
             .name = "pause",
             .label = "Pause Playbook",
             .description =
                 "Will pause the current workflow. Running steps will finish, but new steps     "
                 "will not be run until the workflow is unpaused. If timeout is given, the     "
                 "workflow will be automatically resumed at that time.\n\n"
                 ":param str timeout: ISO 8601 formated time string",
             .parameters = {{"timeout", Value(), ""}},
             .function = pause});
  table.add({.key = "resume",
             .name = "resume",
             .label = "Resume Playbook",
             .description = "This step will unpause a workflow.\n\n"
                            ":param boolean condition: should it be unpaused",
             .parameters = {{"condition", std::nullopt, ""}},
             .function = resume});
}

}  // namespace workflow::eval
