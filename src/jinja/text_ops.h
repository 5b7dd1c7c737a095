#pragma once

// Text operations that filters and text methods share, each as Python's str does it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace jinja {

[[noreturn]] void too_long(std::size_t limit);

// `center` puts an odd fill character on the left, as str.center() does; `middle` on the right,
// as format() does.
enum class Align : std::uint8_t { left, right, center, middle };
// Pads to `width` code points.
std::string pad(const std::string& text, std::int64_t width, char32_t fill, Align align);
// One text a code point.
std::vector<std::string> characters(std::string_view text);
// Python's str case operations, with full case mappings ("ß" upper is "SS").
std::string capitalize(std::string_view text);
// The title filter: each word (after blanks and "-({[<") upper cased at its start.
std::string title_case(std::string_view text);
// str.title(): every run of cased characters starts in title case.
std::string title_words(std::string_view text);
bool is_title_text(std::string_view text);
std::string swap_case(std::string_view text);
// str's character classes, from the Unicode character database.
bool is_cased_code(char32_t code);
bool is_upper_code(char32_t code);
bool is_lower_code(char32_t code);
bool is_title_code(char32_t code);
bool is_alpha_code(char32_t code);
bool is_decimal_code(char32_t code);
bool is_digit_code(char32_t code);
bool is_numeric_code(char32_t code);
bool is_identifier(std::string_view text);
std::string html_escape(std::string_view text);
std::string strip_tags(std::string_view text);
// str.splitlines(keepends).
std::vector<std::string> split_lines(std::string_view text, bool keep_ends);
// str.split() with no separator: runs of blanks, at most `splits` times (-1: no limit).
std::vector<std::string> split_blanks(std::string_view text, std::int64_t splits, bool from_right);
std::vector<std::string> split_on(std::string_view text, std::string_view separator,
                                  std::int64_t splits, bool from_right);
std::string strip_space(std::string_view text, bool left, bool right);
std::string strip_chars(std::string_view text, std::string_view chars, bool left, bool right);
// Throws MemoryError rather than make a text longer than `limit`.
std::string replace_text(std::string_view text, std::string_view from, std::string_view to,
                         std::int64_t count, std::size_t limit);
std::string reverse_text(std::string_view text);
// int(text, base), with Python's prefixes, blanks and underscores.
std::int64_t parse_int(std::string_view text, std::int64_t base);
base::Value round_number(const base::Value& number, std::int64_t precision);
// json.dumps(sort_keys=True), optionally made safe to put in HTML.
std::string python_json(const base::Value& value, std::int64_t indent, bool html_safe,
                        std::size_t limit);
std::string url_quote(std::string_view text, bool for_query);

struct UrlizeOptions {
  std::int64_t trim_limit = -1;
  bool nofollow = false;
  std::string target;
  std::string rel;
  // Words that start with one of these (and hold more) become links as they stand.
  std::vector<std::string> extra_schemes;
  // The text is HTML already, to link as it stands.
  bool escaped = false;
};
std::string urlize(std::string_view text, const UrlizeOptions& options);
// "tel:", "ftp://": what urlize takes as an extra scheme.
bool is_url_scheme(std::string_view text);
std::int64_t word_count(std::string_view text);

struct WrapOptions {
  std::int64_t width = 79;
  bool break_long_words = true;
  std::string wrapstring = "\n";
  bool break_on_hyphens = true;
  std::size_t limit = SIZE_MAX;  // MemoryError beyond
};
std::string word_wrap(std::string_view text, const WrapOptions& options);

bool is_space_code(char32_t code);
std::vector<char32_t> code_points(std::string_view text);
std::string from_code_points(const std::vector<char32_t>& codes, std::size_t from = 0,
                             std::size_t to = std::string::npos);

}  // namespace jinja
