#include "jinja/text_ops.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>

#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text.h"
#include "jinja/engine.h"

namespace jinja {
namespace {

// A compiled regular expression, shared read-only by all threads.
class Regex {
 public:
  explicit Regex(std::string_view pattern, std::uint32_t options = 0) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              options | PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &code, &offset,
                              nullptr));
  }

  // The start and end of the first match at or after `from`.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text,
                                                          std::size_t from = 0,
                                                          bool anchored = false) const {
    if (code_ == nullptr) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    const int found =
        pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                    anchored ? PCRE2_ANCHORED : 0, match.get(), nullptr);
    if (found < 0) return std::nullopt;
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
    return std::make_pair(static_cast<std::size_t>(offsets[0]),
                          static_cast<std::size_t>(offsets[1]));
  }

  bool matches_whole(std::string_view text) const {
    auto found = find(text, 0, true);
    return found && found->second == text.size();
  }

 private:
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, Free> code_;
};

void append_json_text(std::string& out, std::string_view text, bool html_safe) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t code = base::next_code_point(text, at);
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    const bool escaped_html =
        html_safe && (code == '<' || code == '>' || code == '&' || code == '\'');
    if (code < 0x20 || code >= 0x7f || escaped_html) {
      if (code >= 0x10000) {
        const char32_t reduced = code - 0x10000;
        out +=
            fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (reduced >> 10), 0xDC00 + (reduced & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code));
      }
    } else {
      out += static_cast<char>(code);
    }
  }
  out += '"';
}

std::string json_key(const std::string& key) {
  auto literal = base::key_literal(key);
  if (!literal) return key;
  const Value value = key_value(key);
  if (value.is_bool()) return value.as_bool() ? "true" : "false";
  if (value.is_null()) return "null";
  if (value.is_number()) return value.repr();
  throw error("TypeError", "keys must be str, int, float, bool or None, not {}", type_name(value));
}

void append_json(std::string& out, const Value& value, std::int64_t indent, int level,
                 bool html_safe, std::size_t limit) {
  base::DepthGuard guard;
  if (out.size() > limit) too_long(limit);
  auto newline = [&](int depth) {
    out += '\n';
    if (static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth) > limit) too_long(limit);
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  };
  const std::string item_separator = indent >= 0 ? "," : ", ";
  switch (value.kind()) {
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::boolean: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::integer: out += std::to_string(value.as_integer()); return;
    case Value::Kind::floating: {
      const double number = value.as_number();
      if (std::isnan(number)) {
        out += "NaN";
      } else if (std::isinf(number)) {
        out += number > 0 ? "Infinity" : "-Infinity";
      } else {
        out += base::float_text(number);
      }
      return;
    }
    case Value::Kind::text: append_json_text(out, value.as_text(), html_safe); return;
    case Value::Kind::map: {
      std::vector<std::pair<std::string, const Value*>> entries;
      for (const auto& entry : value.as_map())
        entries.emplace_back(json_key(entry.key), &entry.value);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      if (entries.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += item_separator;
        if (indent >= 0) newline(level + 1);
        append_json_text(out, entries[i].first, html_safe);
        out += ": ";
        append_json(out, *entries[i].second, indent, level + 1, html_safe, limit);
      }
      if (indent >= 0) newline(level);
      out += '}';
      return;
    }
    default: break;
  }
  if (const Markup* markup = as_markup(value)) {
    append_json_text(out, markup->content(), html_safe);
    return;
  }
  const List* items = sequence_of(value);
  if (items == nullptr) {
    throw error("TypeError", "Object of type {} is not JSON serializable", type_name(value));
  }
  if (items->empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += item_separator;
    if (indent >= 0) newline(level + 1);
    append_json(out, (*items)[i], indent, level + 1, html_safe, limit);
  }
  if (indent >= 0) newline(level);
  out += ']';
}

std::string unescape_html(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t end = text.find(';', i);
    bool done = false;
    if (end != std::string_view::npos && end - i <= 10) {
      const std::string_view name = text.substr(i + 1, end - i - 1);
      if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string digits(name.substr(hex ? 2 : 1));
        char* stop = nullptr;
        const long code = digits.empty() ? -1 : std::strtol(digits.c_str(), &stop, hex ? 16 : 10);
        if (code > 0 && code <= 0x10FFFF && stop == digits.c_str() + digits.size()) {
          base::append_utf8(out, static_cast<char32_t>(code));
          done = true;
        }
      } else {
        for (const auto& [known, replacement] : kNamed) {
          if (name == known) {
            out += replacement;
            done = true;
          }
        }
      }
    }
    if (done) {
      i = end;
    } else {
      out += '&';
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> result;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    base::next_code_point(text, at);
    result.emplace_back(text.substr(start, at - start));
  }
  return result;
}

bool is_space_code(char32_t code) {
  return (code >= 0x09 && code <= 0x0D) || (code >= 0x1C && code <= 0x20) || code == 0x85 ||
         code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
         code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> codes;
  std::size_t at = 0;
  while (at < text.size()) codes.push_back(base::next_code_point(text, at));
  return codes;
}

std::string from_code_points(const std::vector<char32_t>& codes, std::size_t from, std::size_t to) {
  std::string text;
  to = std::min(to, codes.size());
  for (std::size_t i = from; i < to; ++i) base::append_utf8(text, codes[i]);
  return text;
}

std::string pad(const std::string& text, std::int64_t width, char32_t fill, Align align) {
  const auto size = static_cast<std::int64_t>(base::count_code_points(text));
  if (width <= size) return text;
  const std::int64_t missing = width - size;
  std::int64_t left = 0;
  if (align == Align::right) left = missing;
  if (align == Align::center) left = missing / 2 + (missing & width & 1);
  if (align == Align::middle) left = missing / 2;
  std::string filler;
  base::append_utf8(filler, fill);
  std::string result;
  for (std::int64_t i = 0; i < left; ++i) result += filler;
  result += text;
  for (std::int64_t i = 0; i < missing - left; ++i) result += filler;
  return result;
}

namespace {

bool has_property(char32_t code, UProperty property) {
  return u_hasBinaryProperty(static_cast<UChar32>(code), property) != 0;
}

std::int32_t numeric_type(char32_t code) {
  return u_getIntPropertyValue(static_cast<UChar32>(code), UCHAR_NUMERIC_TYPE);
}

enum class Case : std::uint8_t { upper, lower, title };

// One character's full case mapping ("ß" upper is "SS", "ﬁ" title is "Fi").
void append_case(std::string& out, char32_t code, Case to) {
  if (code < 128) {
    const int c = static_cast<int>(code);
    out += static_cast<char>(to == Case::lower ? std::tolower(c) : std::toupper(c));
    return;
  }
  icu::UnicodeString unicode(static_cast<UChar32>(code));
  switch (to) {
    case Case::upper: unicode.toUpper(icu::Locale::getRoot()); break;
    case Case::lower: unicode.toLower(icu::Locale::getRoot()); break;
    case Case::title:
      unicode.toTitle(
          nullptr, icu::Locale::getRoot(),
          U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
      break;
  }
  unicode.toUTF8String(out);
}

// The lower case of codes[i]: a capital sigma ends a word as "ς", when a cased letter comes
// before it and none after it (case-ignorable characters between left out).
void append_lower(std::string& out, const std::vector<char32_t>& codes, std::size_t i) {
  constexpr char32_t kCapitalSigma = 0x3A3;
  if (codes[i] != kCapitalSigma) return append_case(out, codes[i], Case::lower);
  auto ignorable = [](char32_t code) { return has_property(code, UCHAR_CASE_IGNORABLE); };
  std::size_t before = i;
  while (before > 0 && ignorable(codes[before - 1])) --before;
  std::size_t after = i + 1;
  while (after < codes.size() && ignorable(codes[after])) ++after;
  const bool final = before > 0 && is_cased_code(codes[before - 1]) &&
                     (after == codes.size() || !is_cased_code(codes[after]));
  base::append_utf8(out, final ? 0x3C2 : 0x3C3);
}

}  // namespace

bool is_cased_code(char32_t code) { return has_property(code, UCHAR_CASED); }
bool is_upper_code(char32_t code) { return has_property(code, UCHAR_UPPERCASE); }
bool is_lower_code(char32_t code) { return has_property(code, UCHAR_LOWERCASE); }
bool is_title_code(char32_t code) {
  return u_charType(static_cast<UChar32>(code)) == U_TITLECASE_LETTER;
}

bool is_alpha_code(char32_t code) {
  switch (u_charType(static_cast<UChar32>(code))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: return true;
    default: return false;
  }
}

bool is_decimal_code(char32_t code) { return numeric_type(code) == U_NT_DECIMAL; }
bool is_digit_code(char32_t code) {
  const auto type = numeric_type(code);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}
bool is_numeric_code(char32_t code) { return numeric_type(code) != U_NT_NONE; }

bool is_identifier(std::string_view text) {
  const auto codes = code_points(text);
  if (codes.empty()) return false;
  if (codes.front() != '_' && !has_property(codes.front(), UCHAR_XID_START)) return false;
  return std::all_of(codes.begin() + 1, codes.end(),
                     [](char32_t code) { return has_property(code, UCHAR_XID_CONTINUE); });
}

std::string capitalize(std::string_view text) {
  const auto codes = code_points(text);
  std::string result;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i == 0) {
      append_case(result, codes[i], Case::title);
    } else {
      append_lower(result, codes, i);
    }
  }
  return result;
}

std::string title_case(std::string_view text) {
  // Words begin after blanks and after any of "-({[<"; each is its first character upper
  // cased and the rest lower cased.
  const auto codes = code_points(text);
  std::string result;
  std::size_t start = 0;
  while (start < codes.size()) {
    auto separator = [](char32_t code) {
      return is_space_code(code) || code == '-' || code == '(' || code == '{' || code == '[' ||
             code == '<';
    };
    std::size_t end = start;
    const bool parting = separator(codes[start]);
    while (end < codes.size() && separator(codes[end]) == parting) ++end;
    if (parting) {
      result += from_code_points(codes, start, end);
    } else {
      append_case(result, codes[start], Case::upper);
      const std::vector<char32_t> rest(codes.begin() + static_cast<std::ptrdiff_t>(start) + 1,
                                       codes.begin() + static_cast<std::ptrdiff_t>(end));
      for (std::size_t i = 0; i < rest.size(); ++i) append_lower(result, rest, i);
    }
    start = end;
  }
  return result;
}

std::string title_words(std::string_view text) {
  const auto codes = code_points(text);
  std::string result;
  bool previous_cased = false;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (previous_cased) {
      append_lower(result, codes, i);
    } else {
      append_case(result, codes[i], Case::title);
    }
    previous_cased = is_cased_code(codes[i]);
  }
  return result;
}

bool is_title_text(std::string_view text) {
  bool previous_cased = false;
  bool cased = false;
  for (char32_t code : code_points(text)) {
    if (is_upper_code(code) || is_title_code(code)) {
      if (previous_cased) return false;
      previous_cased = cased = true;
    } else if (is_lower_code(code)) {
      if (!previous_cased) return false;
      previous_cased = cased = true;
    } else {
      previous_cased = false;
    }
  }
  return cased;
}

std::string swap_case(std::string_view text) {
  const auto codes = code_points(text);
  std::string result;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (is_upper_code(codes[i])) {
      append_lower(result, codes, i);
    } else if (is_lower_code(codes[i])) {
      append_case(result, codes[i], Case::upper);
    } else {
      base::append_utf8(result, codes[i]);
    }
  }
  return result;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string strip_tags(std::string_view text) {
  // Comments first, then anything from "<" to the next ">"; an unclosed one stays. A scan, not a
  // pattern, so that a text full of "<" costs no more than its length.
  auto remove = [](std::string_view source, std::string_view open, std::string_view close) {
    std::string out;
    std::size_t at = 0;
    while (at < source.size()) {
      const std::size_t start = source.find(open, at);
      const std::size_t end =
          start == std::string_view::npos ? start : source.find(close, start + open.size());
      if (end == std::string_view::npos) break;
      out.append(source, at, start - at);
      at = end + close.size();
    }
    if (at < source.size()) out.append(source.substr(at));
    return out;
  };
  const std::string stripped = remove(remove(text, "<!--", "-->"), "<", ">");
  return unescape_html(base::join(split_blanks(stripped, -1, false), " "));
}

std::vector<std::string> split_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t before = at;
    const char32_t code = base::next_code_point(text, at);
    const bool is_break = code == '\n' || code == '\r' || code == 0x0B || code == 0x0C ||
                          code == 0x1C || code == 0x1D || code == 0x1E || code == 0x85 ||
                          code == 0x2028 || code == 0x2029;
    if (!is_break) continue;
    std::size_t end = at;
    if (code == '\r' && at < text.size() && text[at] == '\n') end = ++at;
    lines.emplace_back(text.substr(start, (keep_ends ? end : before) - start));
    start = at;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> split_blanks(std::string_view text, std::int64_t splits, bool from_right) {
  // Words parted by runs of blanks; past the last split the rest stays whole, with the blanks
  // at its far end.
  const auto codes = code_points(text);
  std::vector<std::string> result;
  auto limit_reached = [&] {
    return splits >= 0 && static_cast<std::int64_t>(result.size()) == splits;
  };
  if (!from_right) {
    std::size_t i = 0;
    while (true) {
      while (i < codes.size() && is_space_code(codes[i])) ++i;
      if (i == codes.size()) break;
      if (limit_reached()) {
        result.push_back(from_code_points(codes, i, codes.size()));
        break;
      }
      std::size_t end = i;
      while (end < codes.size() && !is_space_code(codes[end])) ++end;
      result.push_back(from_code_points(codes, i, end));
      i = end;
    }
    return result;
  }
  std::size_t i = codes.size();
  while (true) {
    while (i > 0 && is_space_code(codes[i - 1])) --i;
    if (i == 0) break;
    if (limit_reached()) {
      result.push_back(from_code_points(codes, 0, i));
      break;
    }
    std::size_t start = i;
    while (start > 0 && !is_space_code(codes[start - 1])) --start;
    result.push_back(from_code_points(codes, start, i));
    i = start;
  }
  std::reverse(result.begin(), result.end());
  return result;
}

std::vector<std::string> split_on(std::string_view text, std::string_view separator,
                                  std::int64_t splits, bool from_right) {
  if (separator.empty()) throw error("ValueError", "empty separator");
  std::vector<std::string> parts;
  if (!from_right) {
    std::size_t at = 0;
    while (splits < 0 || static_cast<std::int64_t>(parts.size()) < splits) {
      const std::size_t found = text.find(separator, at);
      if (found == std::string_view::npos) break;
      parts.emplace_back(text.substr(at, found - at));
      at = found + separator.size();
    }
    parts.emplace_back(text.substr(at));
    return parts;
  }
  std::size_t end = text.size();
  std::vector<std::string> reversed;
  while (splits < 0 || static_cast<std::int64_t>(reversed.size()) < splits) {
    if (end < separator.size()) break;
    const std::size_t found = text.rfind(separator, end - separator.size());
    if (found == std::string_view::npos) break;
    reversed.emplace_back(text.substr(found + separator.size(), end - found - separator.size()));
    end = found;
  }
  reversed.emplace_back(text.substr(0, end));
  return {reversed.rbegin(), reversed.rend()};
}

std::string strip_space(std::string_view text, bool left, bool right) {
  const auto codes = code_points(text);
  std::size_t from = 0;
  std::size_t to = codes.size();
  if (left) {
    while (from < to && is_space_code(codes[from])) ++from;
  }
  if (right) {
    while (to > from && is_space_code(codes[to - 1])) --to;
  }
  return from_code_points(codes, from, to);
}

std::string strip_chars(std::string_view text, std::string_view chars, bool left, bool right) {
  const auto codes = code_points(text);
  const auto set = code_points(chars);
  auto in_set = [&](char32_t code) { return std::find(set.begin(), set.end(), code) != set.end(); };
  std::size_t from = 0;
  std::size_t to = codes.size();
  if (left) {
    while (from < to && in_set(codes[from])) ++from;
  }
  if (right) {
    while (to > from && in_set(codes[to - 1])) --to;
  }
  return from_code_points(codes, from, to);
}

void too_long(std::size_t limit) {
  throw error("MemoryError", "the output would pass the limit of {} bytes", limit);
}

std::string replace_text(std::string_view text, std::string_view from, std::string_view to,
                         std::int64_t count, std::size_t limit) {
  std::string result;
  const auto check = [&] {
    if (result.size() > limit) too_long(limit);
  };
  if (from.empty()) {
    // Python puts `to` between all characters and at both ends.
    const auto parts = characters(text);
    std::int64_t done = 0;
    for (const auto& part : parts) {
      if (count < 0 || done < count) {
        result += to;
        ++done;
      }
      result += part;
      check();
    }
    if (count < 0 || done < count) result += to;
    return result;
  }
  std::size_t at = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    const std::size_t found = text.find(from, at);
    if (found == std::string_view::npos) break;
    result.append(text, at, found - at);
    result += to;
    check();
    at = found + from.size();
    ++done;
  }
  result.append(text.substr(at));
  return result;
}

std::string reverse_text(std::string_view text) {
  auto parts = characters(text);
  std::string result;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) result += *part;
  return result;
}

std::int64_t parse_int(std::string_view text, std::int64_t base) {
  const std::string original(text);
  auto invalid = [&]() {
    return error("ValueError", "invalid literal for int() with base {}: {}", base,
                 Value(original).repr());
  };
  if (base != 0 && (base < 2 || base > 36))
    throw error("ValueError", "int() base must be >= 2 and <= 36, or 0");
  std::string trimmed = strip_space(text, true, true);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto prefix = [&](char letter, std::int64_t wanted) {
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] | 0x20) == letter &&
        (base == wanted || base == 0)) {
      digits.remove_prefix(2);
      if (!digits.empty() && digits[0] == '_') digits.remove_prefix(1);
      base = wanted;
      return true;
    }
    return false;
  };
  if (!prefix('x', 16) && !prefix('o', 8) && !prefix('b', 2) && base == 0) base = 10;
  if (digits.empty()) throw invalid();
  Wide number = 0;
  char previous = '_';
  for (char c : digits) {
    if (c == '_') {
      if (previous == '_') throw invalid();
      previous = c;
      continue;
    }
    const int lower = c | 0x20;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (lower >= 'a' && lower <= 'z')            ? lower - 'a' + 10
                                                                  : 99;
    if (digit >= base) throw invalid();
    number = number * base + digit;
    if (number > static_cast<Wide>(std::numeric_limits<std::int64_t>::max()) + 1) {
      throw error("OverflowError", "integer overflow: the result does not fit in 64 bits");
    }
    previous = c;
  }
  if (previous == '_') throw invalid();
  if (negative) number = -number;
  if (number > std::numeric_limits<std::int64_t>::max()) {
    throw error("OverflowError", "integer overflow: the result does not fit in 64 bits");
  }
  return static_cast<std::int64_t>(number);
}

Value round_number(const Value& number, std::int64_t precision) {
  if (number.is_integer() || number.is_bool()) {
    const std::int64_t value = number.is_bool() ? number.as_bool() : number.as_integer();
    if (precision >= 0) return value;
    if (precision < -18) return 0;
    std::int64_t scale = 1;
    for (std::int64_t i = 0; i < -precision; ++i) scale *= 10;
    std::int64_t quotient = value / scale;
    std::int64_t remainder = value % scale;
    if (remainder < 0) {
      remainder += scale;
      --quotient;
    }
    if (remainder * 2 > scale || (remainder * 2 == scale && (quotient & 1) != 0)) ++quotient;
    return static_cast<std::int64_t>(static_cast<Wide>(quotient) * scale);
  }
  const double value = number.as_number();
  if (!std::isfinite(value)) return value;
  if (precision > 308) return value;
  if (precision >= 0) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(precision), value);
    return std::strtod(buffer, nullptr);
  }
  if (precision < -308) return std::copysign(0.0, value);
  const double scale = std::pow(10.0, static_cast<double>(-precision));
  const double scaled = value / scale;
  double rounded = std::nearbyint(scaled);
  return rounded * scale;
}

std::string python_json(const Value& value, std::int64_t indent, bool html_safe,
                        std::size_t limit) {
  std::string out;
  append_json(out, value, indent, 0, html_safe, limit);
  if (out.size() > limit) too_long(limit);
  return out;
}

std::string url_quote(std::string_view text, bool for_query) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' ||
        (!for_query && c == '/')) {
      out += static_cast<char>(c);
    } else if (for_query && c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool is_url_scheme(std::string_view text) {
  static const Regex kScheme(R"(^[\w.+-]{2,}:(/){0,2}$)");
  return kScheme.matches_whole(text);
}

std::string urlize(std::string_view source, const UrlizeOptions& options) {
  // Caseless, with the dotted and dotless i counted as i.
  static const Regex kHttp(
      R"(^((https?://|www\.)(([\w%-]+\.)+)?([a-z\x{130}\x{131}]{2,63}|xn--[\w%]{2,59})|([\w%-]{2,63}\.)+(com|net|int|edu|gov|org|info|mil)|(https?://)((([\d]{1,3})(\.[\d]{1,3}){3})|(\[([\da-f]{0,4}:){2}([\da-f]{0,4}:?){1,6}])))(?::[\d]{1,5})?(?:[/?#]\S*)?$)",
      PCRE2_CASELESS);
  static const Regex kEmail(R"(^\S+@\w[\w.-]*\.\w+$)");
  static const Regex kHead(R"(^([(<]|&lt;)+)");
  static const Regex kTail(R"(([)>.,\n]|&gt;)+$)");
  const std::string text = options.escaped ? std::string(source) : html_escape(source);
  std::set<std::string> rel_parts;
  for (const auto& part : split_blanks(options.rel, -1, false)) rel_parts.insert(part);
  if (options.nofollow) rel_parts.insert("nofollow");
  rel_parts.insert("noopener");
  std::string rel;
  for (const auto& part : rel_parts) rel += (rel.empty() ? "" : " ") + part;
  const std::string rel_attr = rel.empty() ? "" : " rel=\"" + html_escape(rel) + "\"";
  const std::string target_attr =
      options.target.empty() ? "" : " target=\"" + html_escape(options.target) + "\"";
  auto trim_url = [&](const std::string& url) {
    if (options.trim_limit < 0 || static_cast<std::int64_t>(text_length(url)) <= options.trim_limit)
      return url;
    return std::string(base::first_code_points(url, static_cast<std::size_t>(options.trim_limit))) +
           "...";
  };
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Words and blanks by whole characters: a byte of a longer character is no blank.
    auto blank_at = [&text](std::size_t position, std::size_t& next) {
      next = position;
      return is_space_code(base::next_code_point(text, next));
    };
    std::size_t end = at;
    std::size_t next = at;
    const bool blank = blank_at(at, next);
    while (end < text.size() && blank_at(end, next) == blank) end = next;
    std::string word = text.substr(at, end - at);
    at = end;
    if (blank) {
      out += word;
      continue;
    }
    std::string head;
    std::string tail;
    std::string middle = word;
    if (auto found = kHead.find(middle, 0, true)) {
      head = middle.substr(0, found->second);
      middle = middle.substr(found->second);
    }
    if (auto found = kTail.find(middle)) {
      tail = middle.substr(found->first);
      middle = middle.substr(0, found->first);
    }
    static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
        {"(", ")"}, {"<", ">"}, {"&lt;", "&gt;"}};
    for (const auto& [open, close] : kPairs) {
      auto count = [](std::string_view haystack, std::string_view needle) {
        std::size_t n = 0;
        for (std::size_t p = haystack.find(needle); p != std::string_view::npos;
             p = haystack.find(needle, p + needle.size()))
          ++n;
        return n;
      };
      const std::size_t opens = count(middle, open);
      if (opens <= count(middle, close)) continue;
      const std::size_t moves = std::min(opens, count(tail, close));
      for (std::size_t i = 0; i < moves; ++i) {
        const std::size_t cut = tail.find(close) + close.size();
        middle += tail.substr(0, cut);
        tail = tail.substr(cut);
      }
    }
    if (kHttp.matches_whole(middle)) {
      const bool has_scheme = middle.starts_with("https://") || middle.starts_with("http://");
      std::string link = "<a href=\"";
      link += has_scheme ? "" : "https://";
      link += middle;
      link += "\"";
      link += rel_attr;
      link += target_attr;
      link += ">";
      link += trim_url(middle);
      link += "</a>";
      middle = std::move(link);
    } else if (middle.starts_with("mailto:") && kEmail.matches_whole(middle.substr(7))) {
      std::string link = "<a href=\"";
      link += middle;
      link += "\">";
      link += middle.substr(7);
      link += "</a>";
      middle = std::move(link);
    } else if (base::contains(middle, "@") && !middle.starts_with("www.") &&
               !base::contains(middle, ":") && kEmail.matches_whole(middle)) {
      std::string link = "<a href=\"mailto:";
      link += middle;
      link += "\">";
      link += middle;
      link += "</a>";
      middle = std::move(link);
    } else {
      for (const auto& scheme : options.extra_schemes) {
        if (middle != scheme && middle.starts_with(scheme)) {
          std::string link = "<a href=\"";
          link += middle;
          link += "\"";
          link += rel_attr;
          link += target_attr;
          link += ">";
          link += middle;
          link += "</a>";
          middle = std::move(link);
          break;
        }
      }
    }
    out += head;
    out += middle;
    out += tail;
  }
  return out;
}

std::int64_t word_count(std::string_view text) {
  static const Regex kWord(R"(\w+)");
  std::int64_t count = 0;
  std::size_t at = 0;
  while (auto found = kWord.find(text, at)) {
    ++count;
    at = found->second;
  }
  return count;
}

std::string word_wrap(std::string_view text, const WrapOptions& options) {
  // Only ASCII blanks part words; other spaces belong to them (though a word of nothing but
  // such spaces still counts as blank at a line's ends). With hyphens, a word is also cut after
  // a hyphen between letters, and a dash of two or more hyphens stands on its own.
  static const Regex kBlanks(R"([\t\n\x0b\x0c\r ]+)");
  static const Regex kChunk(
      R"([\t\n\x0b\x0c\r ]+|(?<=[\w!"'&.,?])-{2,}(?=\w)|[^\t\n\x0b\x0c\r ]+?(?:)"
      R"(-(?:(?<=[^\d\W]{2}-)|(?<=[^\d\W]-[^\d\W]-))(?=[^\d\W]-?[^\d\W]))"
      R"(|(?=[\t\n\x0b\x0c\r ]|\z)|(?<=[\w!"'&.,?])(?=-{2,}\w)))");
  const Regex& splitter = options.break_on_hyphens ? kChunk : kBlanks;
  const auto width = static_cast<std::size_t>(options.width);
  std::vector<std::string> wrapped_lines;
  std::size_t total = 0;
  for (const auto& line : split_lines(text, false)) {
    std::vector<std::vector<char32_t>> chunks;
    std::size_t at = 0;
    while (at < line.size()) {
      // Text between two matches is a chunk as well (only blanks split without hyphens).
      const auto found = splitter.find(line, at);
      const std::size_t start = found ? found->first : line.size();
      if (start > at) chunks.push_back(code_points(std::string_view(line).substr(at, start - at)));
      if (!found) break;
      std::size_t end = found->second;
      if (end == start) base::next_code_point(line, end);  // never stall on an empty match
      chunks.push_back(code_points(std::string_view(line).substr(start, end - start)));
      at = end;
    }
    std::reverse(chunks.begin(), chunks.end());
    std::vector<std::string> lines;
    auto is_blank = [](const std::vector<char32_t>& chunk) {
      return std::all_of(chunk.begin(), chunk.end(), is_space_code);
    };
    while (!chunks.empty()) {
      std::vector<std::vector<char32_t>> current;
      std::size_t length = 0;
      if (!lines.empty() && is_blank(chunks.back())) chunks.pop_back();
      while (!chunks.empty()) {
        const std::size_t size = chunks.back().size();
        if (length + size <= width) {
          length += size;
          current.push_back(std::move(chunks.back()));
          chunks.pop_back();
        } else {
          break;
        }
      }
      if (!chunks.empty() && chunks.back().size() > width) {
        // A full line takes none of the long word: an empty piece ends it, and only that piece
        // goes as the trailing blank, so that a blank before it stays.
        const std::size_t room = width < 1 ? 1 : width - std::min(width, length);
        if (options.break_long_words) {
          auto& chunk = chunks.back();
          // With hyphens, the piece ends after the last hyphen that fits, if it has more than
          // hyphens before it.
          std::size_t cut = room;
          if (options.break_on_hyphens) {
            const auto fits = chunk.begin() + static_cast<std::ptrdiff_t>(room);
            const auto hyphen = std::find(std::make_reverse_iterator(fits), chunk.rend(), U'-');
            if (hyphen != chunk.rend()) {
              const auto before = static_cast<std::size_t>(chunk.rend() - hyphen) - 1;
              if (before > 0 &&
                  std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(before),
                              [](char32_t code) { return code != U'-'; })) {
                cut = before + 1;
              }
            }
          }
          current.emplace_back(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(cut));
          chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(cut));
        } else if (current.empty()) {
          current.push_back(std::move(chunks.back()));
          chunks.pop_back();
        }
      }
      if (!current.empty() && is_blank(current.back())) current.pop_back();
      if (!current.empty()) {
        std::string joined;
        for (const auto& chunk : current) joined += from_code_points(chunk);
        lines.push_back(std::move(joined));
      }
    }
    std::size_t size = 0;
    for (const auto& each : lines) size += each.size() + options.wrapstring.size();
    total += size;
    if (total > options.limit) too_long(options.limit);
    wrapped_lines.push_back(base::join(lines, options.wrapstring));
  }
  return base::join(wrapped_lines, options.wrapstring);
}

}  // namespace jinja
