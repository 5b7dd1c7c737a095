#include "workflow/builtins/step_function.h"

#include <algorithm>

#include "base/error.h"
#include "workflow/models/family.h"

namespace workflow::builtins {

const base::Value& StepCall::required(std::string_view name) const {
  const base::Value* given = kwargs.find(name);
  if (given == nullptr) throw base::type_error("missing a required argument: '{}'", name);
  return *given;
}

std::mutex& StepContext::family_mutex() const { return family.mutex(); }

void FunctionTable::add(StepFunctionInfo info) {
  if (find(info.key) != nullptr) {
    throw base::value_error("The step function '{}' is in the table already.", info.key);
  }
  entries_.push_back(std::move(info));
}

const StepFunctionInfo* FunctionTable::find(std::string_view key) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const StepFunctionInfo& entry) { return entry.key == key; });
  return found == entries_.end() ? nullptr : &*found;
}

}  // namespace workflow::builtins
