#pragma once

// What the files of the flow-control steps share; no part of the engine's interface.

#include "workflow/builtins/step_function.h"
#include "workflow/environment/expand.h"

namespace workflow::eval {

void add_decision_steps(builtins::FunctionTable& table);
void add_variable_steps(builtins::FunctionTable& table);
void add_delay_steps(builtins::FunctionTable& table);
void add_manual_input_steps(builtins::FunctionTable& table);
void add_filter_steps(builtins::FunctionTable& table);
void add_condition_wait_steps(builtins::FunctionTable& table);

// The wait on rule conditions of create_condition_rule, which a "delay" of the type
// "ConditionBased" hands its call to.
builtins::StepReturn wait_for_condition(builtins::StepCall& call);

// The expansion that the engine hands the call. Throws RuntimeError when it handed none.
const environment::Expansion& expansion_of(const builtins::StepContext& context);

}  // namespace workflow::eval
