#include "workflow/environment/template_check.h"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <unicode/uchar.h>

#include "base/error.h"
#include "base/text.h"
#include "workflow/errors/catalogue.h"

namespace workflow::environment {
namespace {

[[noreturn]] void refuse_escape(std::size_t position, std::string_view what) {
  throw base::Error("UnicodeDecodeError",
                    fmt::format("can't decode the escape at position {}: {}", position, what));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char32_t hex_escape(std::string_view text, std::size_t& at, int digits, std::size_t start) {
  char32_t code_point = 0;
  for (int i = 0; i < digits; ++i, ++at) {
    const int digit = at < text.size() ? hex_value(text[at]) : -1;
    if (digit < 0) refuse_escape(start, "truncated escape");
    code_point = code_point * 16 + static_cast<char32_t>(digit);
  }
  if (code_point > 0x10FFFF) refuse_escape(start, "illegal Unicode character");
  return code_point;
}

char32_t named_escape(std::string_view text, std::size_t& at, std::size_t start) {
  const std::size_t close = text.find('}', at);
  if (at >= text.size() || text[at] != '{' || close == std::string_view::npos || close == at + 1) {
    refuse_escape(start, "malformed \\N character escape");
  }
  const std::string name(text.substr(at + 1, close - at - 1));
  UErrorCode status = U_ZERO_ERROR;
  UChar32 found = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    found = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
  }
  if (U_FAILURE(status) || found < 0) refuse_escape(start, "unknown Unicode character name");
  at = close + 1;
  return static_cast<char32_t>(found);
}

// The text as its backslash escapes spell it. Characters beyond ASCII stand for themselves, and
// an escape that means nothing stays as it is written.
std::string decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c != '\\') {
      out += c;
      ++at;
      continue;
    }
    const std::size_t start = at;
    if (++at >= text.size()) refuse_escape(start, "\\ at end of string");
    const char kind = text[at++];
    switch (kind) {
      case '\n': break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': base::append_utf8(out, hex_escape(text, at, 2, start)); break;
      case 'u': base::append_utf8(out, hex_escape(text, at, 4, start)); break;
      case 'U': base::append_utf8(out, hex_escape(text, at, 8, start)); break;
      case 'N': base::append_utf8(out, named_escape(text, at, start)); break;
      default:
        if (kind >= '0' && kind <= '7') {
          char32_t code_point = static_cast<char32_t>(kind - '0');
          for (int i = 1; i < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7'; ++i) {
            code_point = code_point * 8 + static_cast<char32_t>(text[at++] - '0');
          }
          base::append_utf8(out, code_point);
        } else {
          out += '\\';
          out += kind;
        }
    }
  }
  return out;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Takes out what could hide a word: blanks, a quote, plus, quote join ('for' + 'bidden'), and
// empty quotes.
std::string clean(std::string_view decoded) {
  const std::string unblanked = base::replace_all(decoded, " ", "");
  std::string joined;
  joined.reserve(unblanked.size());
  for (std::size_t i = 0; i < unblanked.size(); ++i) {
    if (i + 2 < unblanked.size() && is_quote(unblanked[i]) && unblanked[i + 1] == '+' &&
        is_quote(unblanked[i + 2])) {
      i += 2;
      continue;
    }
    joined += unblanked[i];
  }
  return base::replace_all(base::replace_all(joined, "''", ""), "\"\"", "");
}

}  // namespace

void valid_jinja_content(const base::Settings& settings, const base::Value& string,
                         bool decode_string) {
  if (!string.is_text()) return;
  if (!decode_string || string.as_text().empty()) return check_template(settings, string.as_text());
  check_template(settings, clean(decode_escapes(string.as_text())));
}

void check_template(const base::Settings& settings, std::string_view tested) {
  if (tested.empty()) return;
  std::vector<std::string> hits;
  for (const std::string& blocked : settings.block_in_template) {
    // An empty entry would refuse every template: a slip of the configuration.
    if (!blocked.empty() && base::contains(tested, blocked)) hits.push_back(blocked);
  }
  if (hits.empty()) return;
  throw base::Error("ValueError",
                    base::Map{{"message", errors::fill(errors::qk_wf_45, {base::Value(hits).repr(),
                                                                          std::string(tested)})}});
}

}  // namespace workflow::environment
