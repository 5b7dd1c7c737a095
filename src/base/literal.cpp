#include "base/literal.h"

#include <charconv>
#include <cmath>

#include "base/error.h"
#include "base/text.h"

namespace base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stands for a tuple only while its key is made.
class TupleKey : public Object {
 public:
  explicit TupleKey(std::string literal) : literal_(std::move(literal)) {}
  std::string_view type_name() const override { return "tuple"; }
  std::string repr() const override { return literal_; }

 private:
  std::string literal_;
};

// A recursive descent that reports failure by its result rather than by throwing, so that trying
// it on texts that are no literals stays cheap.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : text_(text) {}

  std::optional<Value> read() {
    Value value;
    bool tuple = false;
    skip_blanks();
    if (!read_value(value, tuple)) return std::nullopt;
    skip_blanks();
    if (!at_end()) {
      fail("unexpected text after the value");
      return std::nullopt;
    }
    return value;
  }

  Error error() const {
    return {kind_, fmt::format("malformed literal at char {}: {}", failed_at_, what_)};
  }

 private:
  bool at_end() const { return position_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[position_]; }

  void skip_blanks() {
    while (!at_end() && kWhitespace.find(text_[position_]) != std::string_view::npos) ++position_;
  }

  bool fail(std::string_view what, const char* kind = "ValueError") {
    if (what_.empty()) {
      what_ = what;
      kind_ = kind;
      failed_at_ = position_;
    }
    return false;
  }

  // `tuple` tells a parenthesised list from a bracketed one, since only the first can be a key.
  bool read_value(Value& out, bool& tuple) {
    tuple = false;
    const char c = peek();
    switch (c) {
      case '[': return nested([&] { return read_sequence(out, ']'); });
      case '(': return nested([&] { return read_parenthesised(out, tuple); });
      case '{': return nested([&] { return read_dict(out); });
      case '\'':
      case '"': return read_text(out);
      case '-':
      case '+': return read_signed(out);
      default: break;
    }
    if (is_digit(c) || c == '.') return read_number(out, false);
    if (is_name_character(c)) return read_name(out);
    return fail(at_end() ? "a value is missing" : "unexpected character");
  }

  template <class Read>
  bool nested(Read read) {
    if (depth_ >= kMaxDepth) {
      return fail(fmt::format("nesting deeper than {} levels", kMaxDepth), "RecursionError");
    }
    ++depth_;
    const bool done = read();
    --depth_;
    return done;
  }

  bool read_name(Value& out) {
    const std::size_t start = position_;
    while (!at_end() && is_name_character(text_[position_])) ++position_;
    const std::string_view name = text_.substr(start, position_ - start);
    if (name == "None") {
      out = nullptr;
    } else if (name == "True") {
      out = true;
    } else if (name == "False") {
      out = false;
    } else {
      position_ = start;
      return fail("a name is no literal");
    }
    return true;
  }

  bool read_signed(Value& out) {
    const bool negative = peek() == '-';
    ++position_;
    skip_blanks();
    if (!is_digit(peek()) && peek() != '.') return fail("a sign without a number");
    return read_number(out, negative);
  }

  // Python's decimal integers and floats; no other base, no imaginary part, no inf or nan.
  bool read_number(Value& out, bool negative) {
    const std::size_t start = position_;
    std::string digits = negative ? "-" : "";
    bool is_float = false;
    const auto read_digits = [&] {
      std::size_t count = 0;
      while (!at_end()) {
        const char c = text_[position_];
        if (is_digit(c)) {
          digits += c;
          ++count;
        } else if (c == '_' && count > 0 && position_ + 1 < text_.size() &&
                   is_digit(text_[position_ + 1])) {
          // A single underscore between digits groups them.
        } else {
          break;
        }
        ++position_;
      }
      return count;
    };
    const std::size_t whole = read_digits();
    if (peek() == '.') {
      is_float = true;
      digits += '.';
      ++position_;
      if (read_digits() == 0 && whole == 0) return fail("a number without digits");
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      digits += 'e';
      ++position_;
      if (peek() == '+' || peek() == '-') {
        digits += peek();
        ++position_;
      }
      if (read_digits() == 0) return fail("an exponent without digits");
    }
    if (is_name_character(peek())) return fail("a number runs into a name");
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (is_float) {
      double number = 0;
      const auto [end, error] = std::from_chars(first, last, number);
      if (error != std::errc() || end != last || !std::isfinite(number)) {
        position_ = start;
        return fail("a float out of range");
      }
      out = number;
      return true;
    }
    const std::string_view unsigned_digits(digits.data() + (negative ? 1 : 0),
                                           digits.size() - (negative ? 1 : 0));
    if (unsigned_digits.size() > 1 && unsigned_digits.front() == '0' &&
        unsigned_digits.find_first_not_of('0') != std::string_view::npos) {
      position_ = start;
      return fail("an integer with a leading zero");
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last) {
      position_ = start;
      return fail("an integer beyond 64 bits");
    }
    out = number;
    return true;
  }

  // Adjacent quoted texts join into one, as in source code.
  bool read_text(Value& out) {
    std::string text;
    do {
      if (!read_quoted(text)) return false;
      skip_blanks();
    } while (peek() == '\'' || peek() == '"');
    out = std::move(text);
    return true;
  }

  bool read_quoted(std::string& text) {
    const char quote = text_[position_++];
    while (true) {
      if (at_end()) return fail("a text without its closing quote");
      const char c = text_[position_];
      if (c == quote) {
        ++position_;
        return true;
      }
      if (c == '\n' || c == '\r') return fail("a line break inside a text");
      ++position_;
      if (c != '\\') {
        text += c;
      } else if (!read_escape(text)) {
        return false;
      }
    }
  }

  bool read_escape(std::string& text) {
    if (at_end()) return fail("a text without its closing quote");
    const char c = text_[position_++];
    switch (c) {
      case '\n': return true;
      case '\\':
      case '\'':
      case '"': text += c; return true;
      case 'a': text += '\a'; return true;
      case 'b': text += '\b'; return true;
      case 'f': text += '\f'; return true;
      case 'n': text += '\n'; return true;
      case 'r': text += '\r'; return true;
      case 't': text += '\t'; return true;
      case 'v': text += '\v'; return true;
      case 'x': return read_hex_escape(text, 2);
      case 'u': return read_hex_escape(text, 4);
      case 'U': return read_hex_escape(text, 8);
      case 'N': return fail("named escapes are not supported");
      default: break;
    }
    if (c >= '0' && c <= '7') {
      char32_t code_point = static_cast<char32_t>(c - '0');
      for (int i = 1; i < 3 && peek() >= '0' && peek() <= '7'; ++i) {
        code_point = code_point * 8 + static_cast<char32_t>(text_[position_++] - '0');
      }
      append_utf8(text, code_point);
      return true;
    }
    // An unknown escape stays as it is written.
    text += '\\';
    text += c;
    return true;
  }

  bool read_hex_escape(std::string& text, int digits) {
    char32_t code_point = 0;
    for (int i = 0; i < digits; ++i) {
      const int digit = hex_value(peek());
      if (digit < 0) return fail("an escape without its hex digits");
      code_point = code_point * 16 + static_cast<char32_t>(digit);
      ++position_;
    }
    if (code_point > 0x10FFFF) return fail("an escape beyond U+10FFFF");
    append_utf8(text, code_point);
    return true;
  }

  // Items up to `close`, separated by commas, a comma after the last allowed. `trailing_comma`
  // tells (x,) from (x).
  bool read_items(List& items, char close, bool& trailing_comma) {
    ++position_;
    trailing_comma = false;
    while (true) {
      skip_blanks();
      if (peek() == close) {
        ++position_;
        return true;
      }
      Value item;
      bool tuple = false;
      if (!read_value(item, tuple)) return false;
      items.push_back(std::move(item));
      skip_blanks();
      trailing_comma = peek() == ',';
      if (trailing_comma) {
        ++position_;
      } else if (peek() != close) {
        return fail(fmt::format("expected ',' or '{}'", close));
      }
    }
  }

  bool read_sequence(Value& out, char close) {
    List items;
    bool trailing_comma = false;
    if (!read_items(items, close, trailing_comma)) return false;
    out = std::move(items);
    return true;
  }

  // (), (x,) and (x, y) are tuples; (x) is x.
  bool read_parenthesised(Value& out, bool& tuple) {
    List items;
    bool trailing_comma = false;
    if (!read_items(items, ')', trailing_comma)) return false;
    if (items.size() == 1 && !trailing_comma) {
      out = std::move(items.front());
      return true;
    }
    tuple = true;
    out = std::move(items);
    return true;
  }

  bool read_dict(Value& out) {
    Map map;
    ++position_;
    while (true) {
      skip_blanks();
      if (peek() == '}') {
        ++position_;
        out = std::move(map);
        return true;
      }
      std::string key;
      if (!read_key(key)) return false;
      skip_blanks();
      if (peek() != ':') return fail("expected ':'");
      ++position_;
      skip_blanks();
      Value value;
      bool tuple = false;
      if (!read_value(value, tuple)) return false;
      map.set(key, std::move(value));
      skip_blanks();
      if (peek() == ',') {
        ++position_;
      } else if (peek() != '}') {
        return fail("expected ',' or '}'");
      }
    }
  }

  bool read_key(std::string& key) {
    const std::size_t start = position_;
    Value value;
    bool tuple = false;
    if (!read_value(value, tuple)) return false;
    if (tuple) return tuple_key(value.as_list(), start, key);
    if (value.is_list() || value.is_map()) {
      position_ = start;
      return fail("a list or a dict cannot be a key");
    }
    key = map_key(value);
    return true;
  }

  // A tuple key is held in its literal form, as map_key() holds a tuple object.
  bool tuple_key(const List& items, std::size_t start, std::string& key) {
    std::string literal = "(";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].is_list() || items[i].is_map()) {
        position_ = start;
        return fail("only plain values can be parts of a key");
      }
      if (i > 0) literal += ", ";
      literal += items[i].repr();
    }
    if (items.size() == 1) literal += ',';
    literal += ')';
    key = map_key(std::make_shared<TupleKey>(std::move(literal)));
    return true;
  }

  std::string_view text_;
  std::size_t position_ = 0;
  int depth_ = 0;
  std::string what_;
  const char* kind_ = "ValueError";
  std::size_t failed_at_ = 0;
};

}  // namespace

Value parse_literal(std::string_view text) {
  LiteralReader reader(text);
  std::optional<Value> value = reader.read();
  if (!value) throw reader.error();
  return std::move(*value);
}

std::optional<Value> try_parse_literal(std::string_view text) { return LiteralReader(text).read(); }

}  // namespace base
