#include "jinja/lexer.h"

#include <cstdlib>

#include <unicode/uchar.h>

#include "base/text.h"
#include "jinja/engine.h"

namespace jinja {
namespace {

using Type = Token::Type;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// The length of the identifier character at `at`, or 0: ASCII letters, digits and "_", and any
// letter-like character beyond ASCII that may stand in an identifier.
std::size_t name_char_at(std::string_view text, std::size_t at, bool first) {
  const char c = text[at];
  if (static_cast<unsigned char>(c) < 0x80) return (first ? is_name_start(c) : is_name_char(c));
  std::size_t next = at;
  const char32_t code = base::next_code_point(text, next);
  const auto property = first ? UCHAR_XID_START : UCHAR_XID_CONTINUE;
  return u_hasBinaryProperty(static_cast<UChar32>(code), property) != 0 ? next - at : 0;
}

[[noreturn]] void syntax_error(int line, const std::string& message) {
  throw base::Error("TemplateSyntaxError", Map{{"message", message}, {"line", line}});
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view source) : text_(read_text(source)) {}

  std::vector<Token> run() {
    try {
      scan();
    } catch (const base::Error& failure) {
      Token token;
      token.type = Type::error;
      token.value = failure.message();
      const Value& line = failure.payload()["line"];
      token.line = line.is_integer() ? static_cast<int>(line.as_integer()) : line_;
      tokens_.push_back(std::move(token));
    }
    Token end;
    end.type = Type::eof;
    end.line = line_;
    tokens_.push_back(std::move(end));
    return std::move(tokens_);
  }

 private:
  void scan() {
    bool strip_next = false;
    while (pos_ < text_.size()) {
      const std::size_t start = find_tag(pos_);
      std::string_view data(text_.data() + pos_, start - pos_);
      if (strip_next) data = ltrim(data);
      const bool strip_before = start + 2 < text_.size() && text_[start + 2] == '-';
      if (strip_before && start < text_.size()) data = rtrim(data);
      emit_data(data);
      advance_to(start);
      if (pos_ >= text_.size()) break;
      strip_next = tag();
    }
  }

  static std::string_view ltrim(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    return text.substr(i);
  }
  static std::string_view rtrim(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && is_space(text[n - 1])) --n;
    return text.substr(0, n);
  }

  std::size_t find_tag(std::size_t from) const {
    for (std::size_t i = from; i + 1 < text_.size(); ++i) {
      if (text_[i] == '{' && (text_[i + 1] == '{' || text_[i + 1] == '%' || text_[i + 1] == '#')) {
        return i;
      }
    }
    return text_.size();
  }

  void advance_to(std::size_t to) {
    for (std::size_t i = pos_; i < to && i < text_.size(); ++i) {
      if (text_[i] == '\n') ++line_;
    }
    pos_ = to;
  }

  void emit_data(std::string_view data) {
    if (data.empty()) return;
    Token token;
    token.type = Type::data;
    token.value = std::string(data);
    token.line = line_;
    tokens_.push_back(std::move(token));
  }

  void emit(Type type, std::string value, int line) {
    Token token;
    token.type = type;
    token.value = std::move(value);
    token.line = line;
    tokens_.push_back(std::move(token));
  }

  // At "{{", "{%" or "{#". Gives whether the tag ends with "-", which strips the text after it.
  bool tag() {
    const char kind = text_[pos_ + 1];
    advance_to(pos_ + 2);
    if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
    if (kind == '#') return comment();
    if (kind == '%' && raw()) return raw_end_strip_;
    emit(kind == '{' ? Type::variable_begin : Type::block_begin, "", line_);
    return expression(kind == '{' ? '}' : '%');
  }

  bool comment() {
    const std::size_t end = text_.find("#}", pos_);
    if (end == std::string::npos) syntax_error(line_, "Missing end of comment tag");
    const bool strip = end > pos_ && text_[end - 1] == '-';
    advance_to(end + 2);
    return strip;
  }

  // Reads "raw -%}" and the text up to the matching "{% endraw %}".
  bool raw() {
    std::size_t i = pos_;
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (text_.compare(i, 3, "raw") != 0 || (i + 3 < text_.size() && is_name_char(text_[i + 3]))) {
      return false;
    }
    i += 3;
    while (i < text_.size() && is_space(text_[i])) ++i;
    bool strip_inside = false;
    if (i < text_.size() && (text_[i] == '-' || text_[i] == '+')) {
      strip_inside = text_[i] == '-';
      ++i;
    }
    if (text_.compare(i, 2, "%}") != 0) return false;
    i += 2;
    const int start_line = line_;
    // Find "{%", optional "-", blanks, "endraw", blanks, optional "-", "%}".
    for (std::size_t at = text_.find("{%", i); at != std::string::npos;
         at = text_.find("{%", at + 2)) {
      std::size_t j = at + 2;
      const bool strip_before = j < text_.size() && text_[j] == '-';
      if (j < text_.size() && (text_[j] == '-' || text_[j] == '+')) ++j;
      while (j < text_.size() && is_space(text_[j])) ++j;
      if (text_.compare(j, 6, "endraw") != 0) continue;
      j += 6;
      while (j < text_.size() && is_space(text_[j])) ++j;
      bool strip_after = false;
      if (j < text_.size() && (text_[j] == '-' || text_[j] == '+')) {
        strip_after = text_[j] == '-';
        ++j;
      }
      if (text_.compare(j, 2, "%}") != 0) continue;
      std::string_view data(text_.data() + i, at - i);
      if (strip_inside) data = ltrim(data);
      if (strip_before) data = rtrim(data);
      advance_to(i);
      emit_data(data);
      advance_to(j + 2);
      raw_end_strip_ = strip_after;
      return true;
    }
    syntax_error(start_line, "Missing end of raw directive");
  }

  // The tokens of one tag, up to its end; gives whether the end was "-}}" or "-%}".
  bool expression(char closer) {
    std::string open;  // the closing brackets awaited, innermost last
    const auto balance = [&] { return open.size(); };
    const Type end_type = closer == '}' ? Type::variable_end : Type::block_end;
    while (true) {
      while (pos_ < text_.size() && is_space(text_[pos_])) advance_to(pos_ + 1);
      if (pos_ >= text_.size()) return false;  // the parser reports the missing end
      const char c = text_[pos_];
      if (balance() == 0) {
        std::size_t at = pos_;
        bool strip = false;
        if ((c == '-' || (c == '+' && closer == '%')) && at + 1 < text_.size()) {
          strip = c == '-';
          ++at;
        }
        if (text_.compare(at, 2, std::string{closer, '}'}) == 0) {
          emit(end_type, "", line_);
          advance_to(at + 2);
          return strip;
        }
      }
      const int line = line_;
      if (const std::size_t first = name_char_at(text_, pos_, true); first > 0) {
        std::size_t end = pos_ + first;
        while (end < text_.size()) {
          const std::size_t more = name_char_at(text_, end, false);
          if (more == 0) break;
          end += more;
        }
        emit(Type::name, text_.substr(pos_, end - pos_), line);
        advance_to(end);
      } else if (is_digit(c)) {
        number();
      } else if (c == '\'' || c == '"') {
        string();
      } else {
        static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", ">=", "<="};
        std::string op;
        for (auto two : kTwo) {
          if (text_.compare(pos_, 2, two) == 0) op = two;
        }
        if (op.empty()) {
          if (std::string_view("+-/*%~[](){}><=.:|,;").find(c) == std::string_view::npos) {
            syntax_error(line, fmt::format("unexpected char {} at {}",
                                           Value(std::string(1, c)).repr(), pos_));
          }
          op = std::string(1, c);
        }
        if (op == "(" || op == "[" || op == "{") open += op == "(" ? ')' : op == "[" ? ']' : '}';
        if (op == ")" || op == "]" || op == "}") {
          if (open.empty()) syntax_error(line, fmt::format("unexpected '{}'", op));
          if (open.back() != op[0]) {
            syntax_error(line, fmt::format("unexpected '{}', expected '{}'", op, open.back()));
          }
          open.pop_back();
        }
        emit(Type::op, op, line);
        advance_to(pos_ + op.size());
      }
    }
  }

  // Digits with "_" between them.
  std::size_t digits(std::size_t at, int base) const {
    auto good = [&](char c) {
      const int v = hex_value(c);
      return v >= 0 && v < base;
    };
    if (at >= text_.size() || !good(text_[at])) return at;
    ++at;
    while (at < text_.size()) {
      if (good(text_[at])) {
        ++at;
      } else if (text_[at] == '_' && at + 1 < text_.size() && good(text_[at + 1])) {
        at += 2;
      } else {
        break;
      }
    }
    return at;
  }

  void number() {
    const int line = line_;
    std::size_t end = pos_;
    int base = 10;
    if (text_[pos_] == '0' && pos_ + 1 < text_.size()) {
      const char marker = static_cast<char>(text_[pos_ + 1] | 0x20);
      base = marker == 'x' ? 16 : marker == 'o' ? 8 : marker == 'b' ? 2 : 10;
    }
    if (base != 10) {
      end = digits(pos_ + 2, base);
      if (end == pos_ + 2) base = 10;  // "0x" alone: the 0, then a name
    }
    if (base != 10) {
      std::string cleaned;
      for (std::size_t i = pos_ + 2; i < end; ++i) {
        if (text_[i] != '_') cleaned += text_[i];
      }
      finish_integer(cleaned, base, line, end);
      return;
    }
    end = digits(pos_, 10);
    bool is_float = false;
    std::size_t after = end;
    // Right after a dot the digits are an index, as in `rows.0.1`: never a fraction or exponent.
    const bool index = pos_ > 0 && text_[pos_ - 1] == '.';
    if (!index && after + 1 < text_.size() && text_[after] == '.' && is_digit(text_[after + 1])) {
      after = digits(after + 1, 10);
      is_float = true;
    }
    if (!index && after < text_.size() && (text_[after] | 0x20) == 'e') {
      std::size_t exponent = after + 1;
      if (exponent < text_.size() && (text_[exponent] == '+' || text_[exponent] == '-')) ++exponent;
      const std::size_t exponent_end = digits(exponent, 10);
      if (exponent_end > exponent) {
        after = exponent_end;
        is_float = true;
      }
    }
    std::string cleaned;
    for (std::size_t i = pos_; i < (is_float ? after : end); ++i) {
      if (text_[i] != '_') cleaned += text_[i];
    }
    if (is_float) {
      Token token;
      token.type = Type::floating;
      token.floating = std::strtod(cleaned.c_str(), nullptr);
      token.value = cleaned;
      token.line = line;
      tokens_.push_back(std::move(token));
      advance_to(after);
      return;
    }
    finish_integer(cleaned, 10, line, end);
  }

  void finish_integer(const std::string& digits_text, int base, int line, std::size_t end) {
    UWide value = 0;
    for (char c : digits_text) {
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(hex_value(c));
      if (value > static_cast<UWide>(INT64_MAX)) {
        syntax_error(line, "integer literal too large");
      }
    }
    Token token;
    token.type = Type::integer;
    token.integer = static_cast<std::int64_t>(value);
    token.value = digits_text;
    token.line = line;
    tokens_.push_back(std::move(token));
    advance_to(end);
  }

  void string() {
    const int line = line_;
    const char quote = text_[pos_];
    std::string value;
    std::size_t i = pos_ + 1;
    while (true) {
      if (i >= text_.size())
        syntax_error(line, fmt::format("unexpected char {} at {}",
                                       Value(std::string(1, quote)).repr(), pos_));
      const char c = text_[i];
      if (c == quote) break;
      if (c != '\\' || i + 1 >= text_.size()) {
        value += c;
        ++i;
        continue;
      }
      i = escape(i + 1, value);
    }
    Token token;
    token.type = Type::string;
    token.value = std::move(value);
    token.line = line;
    tokens_.push_back(std::move(token));
    advance_to(i + 1);
  }

  // Decodes the escape after a backslash at `i`; gives the position after it.
  std::size_t escape(std::size_t i, std::string& value) const {
    const char c = text_[i];
    switch (c) {
      case 'n': value += '\n'; return i + 1;
      case 't': value += '\t'; return i + 1;
      case 'r': value += '\r'; return i + 1;
      case 'a': value += '\a'; return i + 1;
      case 'b': value += '\b'; return i + 1;
      case 'f': value += '\f'; return i + 1;
      case 'v': value += '\v'; return i + 1;
      case '\\': value += '\\'; return i + 1;
      case '\'': value += '\''; return i + 1;
      case '"': value += '"'; return i + 1;
      case '\n': return i + 1;
      default: break;
    }
    if (c >= '0' && c <= '7') {
      int code = 0;
      std::size_t j = i;
      while (j < text_.size() && j < i + 3 && text_[j] >= '0' && text_[j] <= '7') {
        code = code * 8 + (text_[j] - '0');
        ++j;
      }
      base::append_utf8(value, static_cast<char32_t>(code));
      return j;
    }
    const int width = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (width > 0) {
      std::uint32_t code = 0;
      for (int k = 1; k <= width; ++k) {
        const int v = i + k < text_.size() ? hex_value(text_[i + k]) : -1;
        if (v < 0) {
          syntax_error(line_, fmt::format("truncated \\{}{} escape", c, std::string(width, 'X')));
        }
        code = code * 16 + static_cast<std::uint32_t>(v);
      }
      if (code > 0x10FFFF) syntax_error(line_, "illegal Unicode character");
      base::append_utf8(value, static_cast<char32_t>(code));
      return i + 1 + width;
    }
    value += '\\';
    return i;
  }

  std::string text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool raw_end_strip_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

std::string Token::describe() const {
  switch (type) {
    case Type::variable_begin: return "begin of print statement";
    case Type::variable_end: return "end of print statement";
    case Type::block_begin: return "begin of statement block";
    case Type::block_end: return "end of statement block";
    case Type::eof: return "end of template";
    case Type::data: return "template data / text";
    case Type::string: return "string";
    case Type::integer: return "integer";
    case Type::floating: return "float";
    default: return value;
  }
}

std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

}  // namespace jinja
