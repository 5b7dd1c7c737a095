#pragma once

#include <string>
#include <string_view>

namespace rest {

// A quoted SQL identifier. Identifiers come from the code's own table descriptions, never from a
// request; quoting keeps odd but legal names working.
std::string quote_identifier(std::string_view name);

}  // namespace rest
