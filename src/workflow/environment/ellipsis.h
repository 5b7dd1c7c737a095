#pragma once

#include <cstddef>
#include <string>

#include "base/value.h"

namespace workflow::environment {

// The text form of `value` (a text as it is, anything else as its literal), cut to its first
// `length` characters followed by "..." when it is longer: for values quoted in error messages.
std::string get_ellipsis(const base::Value& value, std::size_t length);

}  // namespace workflow::environment
