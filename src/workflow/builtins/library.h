#pragma once

#include "workflow/builtins/step_function.h"

// The step library: the step functions that act on the world outside the run.
namespace workflow::builtins {

// Adds every entry of the step library to the table.
void add_library_steps(FunctionTable& table);

}  // namespace workflow::builtins
