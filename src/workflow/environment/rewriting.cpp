#include "workflow/environment/rewriting.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/error.h"
#include "base/text.h"
#include "jinja/jinja.h"
#include "workflow/environment/template_check.h"
#include "workflow/errors/catalogue.h"

namespace workflow::environment {
namespace {

constexpr std::string_view kStepsResult = "dqv_steps_result";
constexpr std::size_t kEnd = std::string_view::npos;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
// What a step name may hold in the dotted form: letters of any script, digits, "_" and "-".
bool is_step_name_char(char c) {
  return is_name_char(c) || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_quote(char c) { return c == '\'' || c == '"'; }

// Whether a name starting at `at` stands on its own, and is no attribute or the tail of a longer
// name.
bool starts_name(std::string_view text, std::size_t at) {
  return at == 0 || (!is_name_char(text[at - 1]) && text[at - 1] != '.');
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] == ' ') ++at;
  return at;
}

std::size_t name_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_name_char(text[at])) ++at;
  return at;
}

// The end of the quoted text that starts at `at`, past its closing quote.
std::size_t quoted_end(std::string_view text, std::size_t at) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return text.size();
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The quoted text at `at` as the template language reads it, and where it ends. Empty when it is
// not closed.
std::optional<std::pair<std::string, std::size_t>> read_quoted(std::string_view text,
                                                               std::size_t at) {
  const char quote = text[at];
  std::string value;
  std::size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == quote) return std::pair{std::move(value), i + 1};
    if (c != '\\' || i + 1 >= text.size()) {
      value += c;
      ++i;
      continue;
    }
    const char kind = text[i + 1];
    i += 2;
    switch (kind) {
      case 'n': value += '\n'; continue;
      case 't': value += '\t'; continue;
      case 'r': value += '\r'; continue;
      case 'a': value += '\a'; continue;
      case 'b': value += '\b'; continue;
      case 'f': value += '\f'; continue;
      case 'v': value += '\v'; continue;
      case '\\':
      case '\'':
      case '"': value += kind; continue;
      case '\n': continue;
      default: break;
    }
    const int width = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    char32_t code_point = 0;
    bool whole = width > 0;
    for (int k = 0; k < width; ++k) {
      const int digit = i + k < text.size() ? hex_value(text[i + k]) : -1;
      if (digit < 0) whole = false;
      code_point = code_point * 16 + static_cast<char32_t>(std::max(digit, 0));
    }
    if (whole && code_point <= 0x10FFFF) {
      base::append_utf8(value, code_point);
      i += static_cast<std::size_t>(width);
    } else {
      value += '\\';
      value += kind;
    }
  }
  return std::nullopt;
}

// `text` as a quoted text of the template language.
std::string quote_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// ---- The code of template blocks ----

std::size_t find_tag(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('{', from); at != kEnd && at + 1 < text.size();
       at = text.find('{', at + 1)) {
    const char next = text[at + 1];
    if (next == '{' || next == '%' || next == '#') return at;
  }
  return kEnd;
}

// Where the raw block that opens at `tag` ends, past its "{% endraw %}"; empty when `tag` opens
// no raw block.
std::optional<std::size_t> raw_block_end(std::string_view text, std::size_t tag) {
  std::size_t at = tag + 2;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  at = skip_blanks(text, at);
  if (text.substr(at, 3) != "raw" || (at + 3 < text.size() && is_name_char(text[at + 3]))) {
    return std::nullopt;
  }
  for (std::size_t end = text.find("{%", at); end != kEnd; end = text.find("{%", end + 2)) {
    std::size_t i = end + 2;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    i = skip_blanks(text, i);
    if (text.substr(i, 6) != "endraw") continue;
    i = skip_blanks(text, i + 6);
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (text.substr(i, 2) == "%}") return i + 2;
  }
  return text.size();
}

// Copies `text`, handing each piece of code (inside "{{ }}" and "{% %}", between quoted texts) to
// `rewrite`, which appends it as it should read.
template <class Rewrite>
std::string rewrite_code(std::string_view text, const Rewrite& rewrite) {
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t tag = find_tag(text, pos);
    if (tag == kEnd) break;
    out.append(text.substr(pos, tag - pos));
    const char kind = text[tag + 1];
    std::optional<std::size_t> passed;
    if (kind == '#') {
      const std::size_t close = text.find("#}", tag + 2);
      passed = close == kEnd ? text.size() : close + 2;
    } else if (kind == '%') {
      passed = raw_block_end(text, tag);
    }
    if (passed) {
      out.append(text.substr(tag, *passed - tag));
      pos = *passed;
      continue;
    }
    out.append(text.substr(tag, 2));
    const char closer = kind == '{' ? '}' : '%';
    std::size_t code = tag + 2;
    std::size_t at = code;
    int balance = 0;
    pos = text.size();
    while (at < text.size()) {
      const char c = text[at];
      if (is_quote(c)) {
        rewrite(text.substr(code, at - code), out);
        const std::size_t end = quoted_end(text, at);
        out.append(text.substr(at, end - at));
        at = code = end;
        continue;
      }
      if (balance == 0) {
        const std::size_t close = (c == '-' || c == '+') ? at + 1 : at;
        if (close + 1 < text.size() && text[close] == closer && text[close + 1] == '}') {
          rewrite(text.substr(code, at - code), out);
          out.append(text.substr(at, close + 2 - at));
          code = pos = close + 2;
          break;
        }
      }
      if (c == '(' || c == '[' || c == '{') ++balance;
      if ((c == ')' || c == ']' || c == '}') && balance > 0) --balance;
      ++at;
    }
    if (code < pos) rewrite(text.substr(code, pos - code), out);
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The short forms of one piece of code, each only where it stands as a whole name.
void rewrite_names(std::string_view code, const std::string* last_result, std::string& out) {
  std::size_t at = 0;
  while (at < code.size()) {
    const char c = code[at];
    if (c == '@' && at + 1 < code.size() && is_name_start(code[at + 1])) {
      out += "globalVars.";
      ++at;
      continue;
    }
    if (!is_name_char(c)) {
      out += c;
      ++at;
      continue;
    }
    const std::size_t end = name_end(code, at);
    if (code.substr(at, end - at) == "vars" && starts_name(code, at) && end < code.size() &&
        code[end] == '.') {
      const std::size_t member_end = name_end(code, end + 1);
      const std::string_view member = code.substr(end + 1, member_end - end - 1);
      const bool steps_follow =
          member_end < code.size() && (code[member_end] == '.' || code[member_end] == '[');
      if (member == "result" && last_result != nullptr) {
        out += *last_result;
        at = member_end;
        continue;
      }
      if (member == "item") {
        out += "dqv_loop_item";
        at = member_end;
        continue;
      }
      if (member == "steps" && steps_follow) {
        out += kStepsResult;
        at = member_end;
        continue;
      }
    }
    out.append(code.substr(at, end - at));
    at = end;
  }
}

// The subscript reference to the step that ran last, which the environment's "result" names as
// "dqv_steps_result.<name>". A "result" of any other kind or form is the playbook's own value.
std::optional<std::string> last_result_reference(const base::Value& env) {
  const base::Value& result = env["result"];
  if (!result.is_text()) return std::nullopt;
  const std::string& text = result.as_text();
  if (!text.starts_with(kStepsResult) || text.size() == kStepsResult.size() ||
      text[kStepsResult.size()] != '.') {
    return std::nullopt;
  }
  return fmt::format("{}[{}]", kStepsResult, quote_literal(text.substr(kStepsResult.size() + 1)));
}

// A converted block: the last ".timestamp" behind a ")" reads ".int_timestamp", when the block
// begins with arrow.get( or arrow.utcnow( and the ".timestamp" is not called.
std::optional<std::string> int_timestamp_block(std::string_view block) {
  std::size_t at = 0;
  while (at < block.size() && (block[at] == ' ' || block[at] == '|' || block[at] == '{')) ++at;
  if (block.substr(at, 6) != "arrow.") return std::nullopt;
  at += 6;
  for (const std::string_view call : {"get(", "utcnow("}) {
    if (block.substr(at, call.size()) == call) {
      at += call.size();
      constexpr std::string_view kOld = ").timestamp";
      for (std::size_t found = block.rfind(kOld); found != kEnd && found + 1 >= at;
           found = found == 0 ? kEnd : block.rfind(kOld, found - 1)) {
        const std::size_t after = found + kOld.size();
        if (after < block.size() && (is_name_char(block[after]) || block[after] == '(')) continue;
        std::string converted(block.substr(0, found + 1));
        converted += ".int_timestamp";
        converted += block.substr(after);
        return converted;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The end of the template block that opens at `at` ("{", blanks, one of "{|%", the fewest
// characters of one line, one of "%|}", blanks, "}"), if one does.
std::optional<std::size_t> block_end(std::string_view text, std::size_t at) {
  std::size_t i = skip_blanks(text, at + 1);
  if (i >= text.size() || (text[i] != '{' && text[i] != '|' && text[i] != '%')) return std::nullopt;
  for (++i; i < text.size() && text[i] != '\n'; ++i) {
    if (text[i] != '%' && text[i] != '|' && text[i] != '}') continue;
    const std::size_t close = skip_blanks(text, i + 1);
    if (close < text.size() && text[close] == '}') return close + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string validate_and_format_string(const base::Settings& settings, const base::Value& env,
                                       std::string_view string) {
  check_template(settings, string);
  return format_string(env, string);
}

std::string format_string(const base::Value& env, std::string_view string) {
  if (!jinja::is_template(string)) return std::string(string);
  const std::optional<std::string> last_result = last_result_reference(env);
  std::string text = rewrite_code(string, [&](std::string_view code, std::string& out) {
    rewrite_names(code, last_result ? &*last_result : nullptr, out);
  });
  if (base::contains(text, "arrow.") && base::contains(text, ".timestamp")) {
    text = handle_arrow_timestamp(text);
  }
  return text;
}

std::string handle_arrow_timestamp(std::string_view string) {
  std::string out;
  out.reserve(string.size() + 16);
  std::size_t copied = 0;
  for (std::size_t at = string.find('{'); at != kEnd; at = string.find('{', at)) {
    const std::optional<std::size_t> end = block_end(string, at);
    if (!end) {
      ++at;
      continue;
    }
    if (auto converted = int_timestamp_block(string.substr(at, *end - at))) {
      out.append(string.substr(copied, at - copied));
      out += *converted;
      copied = *end;
    }
    at = *end;
  }
  out.append(string.substr(copied));
  return out;
}

StepReferences step_references(std::string_view string) {
  StepReferences found;
  for (std::size_t at = string.find(kStepsResult); at != kEnd;
       at = string.find(kStepsResult, at + 1)) {
    if (!starts_name(string, at)) continue;
    std::size_t i = at + kStepsResult.size();
    if (i < string.size() && string[i] == '.') {
      std::size_t end = i + 1;
      while (end < string.size() && is_step_name_char(string[end])) ++end;
      if (end > i + 1) found.dotted.emplace_back(string.substr(i + 1, end - i - 1));
      continue;
    }
    i = skip_blanks(string, i);
    if (i >= string.size() || string[i] != '[') continue;
    i = skip_blanks(string, i + 1);
    if (i >= string.size() || !is_quote(string[i])) continue;
    auto quoted = read_quoted(string, i);
    if (!quoted) continue;
    i = skip_blanks(string, quoted->second);
    if (i < string.size() && string[i] == ']') found.subscript.push_back(std::move(quoted->first));
  }
  return found;
}

base::Map steps_result(const StepReferences& references, const models::Run& run) {
  base::Map results;
  std::string underscored;
  for (const models::Step* step : run.steps()) {
    underscored = step->name;
    std::replace(underscored.begin(), underscored.end(), ' ', '_');
    if (base::is_one_of(underscored, references.dotted)) results.set(underscored, step->result);
    if (base::is_one_of(step->name, references.subscript)) results.set(step->name, step->result);
  }
  return results;
}

std::vector<std::string> macro_references(std::string_view string) {
  std::vector<std::string> names;
  const auto add = [&](std::string name) {
    if (!name.empty() && !base::is_one_of(name, names)) names.push_back(std::move(name));
  };
  for (std::size_t at = 0; at < string.size(); ++at) {
    if (!is_name_start(string[at]) || !starts_name(string, at)) continue;
    const std::size_t end = name_end(string, at);
    const std::string_view name = string.substr(at, end - at);
    at = end - 1;
    if ((name != "macro" && name != "globalVars") || end >= string.size()) continue;
    if (string[end] == '.') {
      if (end + 1 < string.size() && is_name_start(string[end + 1])) {
        add(std::string(string.substr(end + 1, name_end(string, end + 1) - end - 1)));
      }
      continue;
    }
    std::size_t i = skip_blanks(string, end);
    if (i >= string.size() || string[i] != '[') continue;
    i = skip_blanks(string, i + 1);
    if (i >= string.size() || !is_quote(string[i])) continue;
    if (auto quoted = read_quoted(string, i)) {
      i = skip_blanks(string, quoted->second);
      if (i < string.size() && string[i] == ']') add(std::move(quoted->first));
    }
  }
  return names;
}

std::optional<PicklistReference> picklist_reference(std::string_view string) {
  constexpr std::string_view kPicklist = "picklist";
  for (std::size_t at = string.find("{{"); at != kEnd; at = string.find("{{", at + 2)) {
    std::size_t i = skip_blanks(string, at + 2);
    if (string.substr(i, kPicklist.size()) != kPicklist) continue;
    i = skip_blanks(string, i + kPicklist.size());
    if (i >= string.size() || string[i] != '.') continue;
    i = skip_blanks(string, i + 1);
    if (i >= string.size() || !is_name_start(string[i])) continue;
    const std::size_t list_end = name_end(string, i);
    PicklistReference found{.list = std::string(string.substr(i, list_end - i)), .item = {}};
    i = skip_blanks(string, list_end);
    // A number picks an item of the list by its place, which the template does itself.
    if (i < string.size() && string[i] == '.') {
      const std::size_t start = skip_blanks(string, i + 1);
      if (start < string.size() && is_name_start(string[start])) {
        found.item = std::string(string.substr(start, name_end(string, start) - start));
      }
    } else if (i < string.size() && string[i] == '[') {
      const std::size_t start = skip_blanks(string, i + 1);
      if (start < string.size() && is_quote(string[start])) {
        if (auto quoted = read_quoted(string, start)) {
          const std::size_t close = skip_blanks(string, quoted->second);
          if (close < string.size() && string[close] == ']') found.item = std::move(quoted->first);
        }
      }
    }
    return found;
  }
  return std::nullopt;
}

void validate_step(std::string_view string, const std::vector<std::string>& steps) {
  constexpr std::string_view kSteps = "vars.steps.";
  for (std::size_t at = string.find(kSteps); at != kEnd; at = string.find(kSteps, at + 1)) {
    if (!starts_name(string, at)) continue;
    std::size_t end = at + kSteps.size();
    while (end < string.size() && is_step_name_char(string[end])) ++end;
    const std::string name(string.substr(at + kSteps.size(), end - at - kSteps.size()));
    if (name.empty() || base::is_one_of(name, steps)) continue;
    throw base::Error("MissingStep",
                      base::Map{{"message", errors::fill(errors::qk_wf_4, {name, string})}});
  }
}

}  // namespace workflow::environment
