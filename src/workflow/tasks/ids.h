#pragma once

#include <optional>

#include "base/error.h"
#include "base/value.h"

namespace workflow::tasks {

// A record id that a task argument names: an integer, or null for none. Throws TypeError for any
// other value.
template <class Id>
std::optional<Id> optional_id(const base::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_integer()) {
    throw base::type_error("An id must be an integer, not a {}.", value.type_name());
  }
  return Id{value.as_integer()};
}

}  // namespace workflow::tasks
