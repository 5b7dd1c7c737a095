#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr std::string_view kWhitespace = " \t\n\r\f\v";

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether a table of names holds `name`.
template <class Names>
bool is_one_of(std::string_view name, const Names& names) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string_view trim(std::string_view text, std::string_view characters = kWhitespace);
// Keeps empty parts.
std::vector<std::string> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// What follows the last "/": the uuid of an IRI.
std::string_view last_segment(std::string_view path);

// Of `names`, the one that `word` is most likely a misspelling of: fewest bytes inserted, removed
// or changed (the case of ASCII letters counts for nothing), and no more than a quarter of the
// word's length (one at least). Empty when none is that close, or when the word is longer than any
// name that a person types.
std::string closest(std::string_view word, const std::vector<std::string>& names);

// By Unicode's rules.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Full case folding, for comparing texts without case ("ß" folds to "ss").
std::string fold_case(std::string_view text);

bool is_utf8(std::string_view text);
// With U+FFFD in place of whatever is no UTF-8.
std::string to_valid_utf8(std::string_view bytes);
// Decodes the code point at `position` and moves past it. A bad byte gives U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& position);
void append_utf8(std::string& text, char32_t code_point);
std::size_t count_code_points(std::string_view text);
std::string_view first_code_points(std::string_view text, std::size_t count);
// Whether a code point may appear as it is in a repr: letters, marks, numbers, punctuation,
// symbols and the plain space.
bool is_printable(char32_t code_point);

// Escapes all but letters, digits, "-._~" and `keep`, for one path segment or query value.
std::string percent_encode(std::string_view text, std::string_view keep = "");
// A "%" without two hex digits behind it stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace base
