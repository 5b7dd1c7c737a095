#pragma once

// The step library's files each add their own entries; no part of its interface.

#include "workflow/builtins/step_function.h"

namespace workflow::builtins {

void add_misc_steps(FunctionTable& table);
void add_http_steps(FunctionTable& table);
void add_gantrel_steps(FunctionTable& table);
void add_convert_steps(FunctionTable& table);
void add_email_steps(FunctionTable& table);
void add_notify_steps(FunctionTable& table);
void add_ssh_steps(FunctionTable& table);
void add_files_steps(FunctionTable& table);
void add_db_steps(FunctionTable& table);
void add_soap_steps(FunctionTable& table);
void add_connector_steps(FunctionTable& table);

}  // namespace workflow::builtins
