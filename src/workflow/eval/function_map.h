#pragma once

#include <array>
#include <string_view>

#include "workflow/builtins/step_function.h"

namespace workflow::eval {

// The service's step-function table: the engine's own flow-control entries and the step
// library's. Made on first use, once per process, and only read afterwards, so any thread may
// read it. A step that names a key the table lacks fails with MissingTask.
const builtins::FunctionTable& function_map();

// Step functions that receive their arguments as stored, templates unrendered: they render them
// themselves.
inline constexpr std::array<std::string_view, 1> DELEGATE_JINJA_EVAL_TO_FUNC = {"cond"};

}  // namespace workflow::eval
