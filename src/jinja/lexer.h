#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jinja {

struct Token {
  enum class Type : std::uint8_t {
    data,
    variable_begin,
    variable_end,
    block_begin,
    block_end,
    name,
    string,
    integer,
    floating,
    op,
    error,
    eof
  };
  Type type = Type::eof;
  std::string value;  // text of data, names, strings and operators
  std::int64_t integer = 0;
  double floating = 0;
  int line = 1;

  bool is(Type wanted, std::string_view text) const { return type == wanted && value == text; }
  bool is_name(std::string_view text) const { return is(Type::name, text); }
  bool is_op(std::string_view text) const { return is(Type::op, text); }
  // As error texts name it: "end of print statement", "'x'".
  std::string describe() const;
};

// Splits a template into text and the tokens of its tags. Comments vanish, whitespace control
// ("-") is applied, raw blocks become text. A lexical error becomes an error token, the last, so
// that the parser reports whichever error comes first in the text.
std::vector<Token> tokenize(std::string_view source);

}  // namespace jinja
