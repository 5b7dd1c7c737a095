#include "workflow/eval/function_map.h"

#include "workflow/builtins/library.h"
#include "workflow/eval/flow.h"

namespace workflow::eval {
namespace {

builtins::FunctionTable make_function_map() {
  builtins::FunctionTable table;
  add_flow_steps(table);
  add_reference_steps(table);
  builtins::add_library_steps(table);
  return table;
}

}  // namespace

const builtins::FunctionTable& function_map() {
  static const builtins::FunctionTable table = make_function_map();
  return table;
}

}  // namespace workflow::eval
