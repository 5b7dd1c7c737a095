#pragma once

// Helpers of the step library for reading a call's arguments; no part of its interface.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "workflow/builtins/step_function.h"

namespace workflow::builtins {

inline base::Error wrong_argument(std::string_view name, std::string_view wanted,
                                  const base::Value& given) {
  return base::type_error("The argument '{}' must be {}, not {}.", name, wanted, given.type_name());
}

// A text that the call must give.
inline const std::string& required_text(const StepCall& call, std::string_view name) {
  const base::Value& given = call.required(name);
  if (!given.is_text()) throw wrong_argument(name, "a text", given);
  return given.as_text();
}

// A text, or `when_absent` when the argument is absent or null.
inline std::string optional_text(const StepCall& call, std::string_view name,
                                 std::string_view when_absent) {
  const base::Value& given = call.argument(name);
  if (given.is_null()) return std::string(when_absent);
  if (!given.is_text()) throw wrong_argument(name, "a text", given);
  return given.as_text();
}

// A map, or an empty one when the argument is absent, null or empty.
inline base::Map optional_map(const StepCall& call, std::string_view name) {
  const base::Value& given = call.argument(name);
  if (!given.truthy()) return {};
  if (!given.is_map()) throw wrong_argument(name, "a map", given);
  return given.as_map();
}

}  // namespace workflow::builtins
