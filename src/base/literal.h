#pragma once

#include <optional>
#include <string_view>

#include "base/value.h"

namespace base {

// Reads back what Value::repr() writes: None, True, False, integers, finite floats, quoted texts
// with their escapes, lists, tuples (as lists) and dicts, with blanks anywhere between tokens.
// Anything else throws ValueError; nesting beyond kMaxDepth throws RecursionError.
Value parse_literal(std::string_view text);
// Empty where parse_literal() throws; it throws nothing itself, so it is cheap to try on any text.
std::optional<Value> try_parse_literal(std::string_view text);

}  // namespace base
