#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace base {

struct JsonSyntax {
  // Accept raw line breaks, tabs and other control characters inside strings.
  bool control_characters = false;
  // Refuse a whole number beyond 64 bits, where by default it becomes a float.
  bool exact_integers = false;
  int max_depth = kMaxDepth;
};

// Strict JSON in UTF-8, with finite numbers. Throws JSONDecodeError, saying what is wrong and
// where.
Value parse_json(std::string_view text, JsonSyntax syntax = {});
std::optional<Value> try_parse_json(std::string_view text, JsonSyntax syntax = {});

struct JsonStyle {
  // A blank after each comma and colon, for texts that people read.
  bool spaced = false;
  // Written in place of each NUL character, which PostgreSQL cannot search or turn into text.
  std::optional<std::string_view> nul_replacement;
};

// Always valid JSON: bytes that are no UTF-8 become U+FFFD, and NaN and the infinities null.
std::string to_json(const Value& value, JsonStyle style = {});

}  // namespace base
