#include "workflow/builtins/library.h"

#include "workflow/builtins/entries.h"

namespace workflow::builtins {

void add_library_steps(FunctionTable& table) {
  add_misc_steps(table);
  add_http_steps(table);
  add_gantrel_steps(table);
  add_convert_steps(table);
  add_email_steps(table);
  add_notify_steps(table);
  add_ssh_steps(table);
  add_files_steps(table);
  add_db_steps(table);
  add_soap_steps(table);
  add_connector_steps(table);
}

}  // namespace workflow::builtins
