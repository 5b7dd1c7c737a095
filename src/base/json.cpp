#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

#include "base/error.h"
#include "base/text.h"

namespace base {
namespace {

namespace json = boost::json;

// An error that the handler found itself, which Boost.JSON only learns as a failed callback.
struct Refusal {
  std::string what;
};

// Builds the Value while Boost.JSON reads: one frame for each list or map still open.
class Builder {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  explicit Builder(const JsonSyntax& syntax) : syntax_(syntax) {}

  Value take_result() { return std::move(result_); }
  const std::optional<Refusal>& refusal() const { return refusal_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code&) {
    frames_.push_back(Frame{.is_map = false});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) { return close_frame(); }
  bool on_object_begin(json::error_code&) {
    frames_.push_back(Frame{.is_map = true});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return close_frame(); }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view last, std::size_t, json::error_code&) {
    text_.append(last.data(), last.size());
    add(std::move(text_));
    text_.clear();
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view last, std::size_t, json::error_code&) {
    text_.append(last.data(), last.size());
    frames_.back().key = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view part, json::error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t number, json::string_view, json::error_code&) {
    number_.clear();
    add(number);
    return true;
  }
  bool on_uint64(std::uint64_t number, json::string_view last, json::error_code& error) {
    number_.append(last.data(), last.size());
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      number_.clear();
      add(static_cast<std::int64_t>(number));
      return true;
    }
    return add_float(error);
  }
  // Boost.JSON's own conversion may be off by a unit in the last place, so the text is read again.
  bool on_double(double, json::string_view last, json::error_code& error) {
    number_.append(last.data(), last.size());
    return add_float(error);
  }

  bool on_bool(bool flag, json::error_code&) {
    add(flag);
    return true;
  }
  bool on_null(json::error_code&) {
    add(nullptr);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    bool is_map = false;
    List list;
    Map map;
    std::string key;
  };

  void add(Value value) {
    if (frames_.empty()) {
      result_ = std::move(value);
    } else if (Frame& frame = frames_.back(); frame.is_map) {
      frame.map.set(frame.key, std::move(value));  // a repeated key keeps its place, not its value
    } else {
      frame.list.push_back(std::move(value));
    }
  }

  bool close_frame() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.is_map) {
      add(std::move(frame.map));
    } else {
      add(std::move(frame.list));
    }
    return true;
  }

  bool add_float(json::error_code& error) {
    const bool whole = number_.find_first_of(".eE") == std::string::npos;
    if (whole && syntax_.exact_integers) return refuse("integer beyond 64 bits", error);
    double number = 0;
    const auto [end, failure] =
        std::from_chars(number_.data(), number_.data() + number_.size(), number);
    if (failure != std::errc() || end != number_.data() + number_.size() ||
        !std::isfinite(number)) {
      return refuse("number out of range", error);
    }
    number_.clear();
    add(number);
    return true;
  }

  bool refuse(std::string what, json::error_code& error) {
    refusal_ = Refusal{std::move(what)};
    error = json::error::exception;
    return false;
  }

  const JsonSyntax& syntax_;
  std::vector<Frame> frames_;
  std::string text_;
  std::string number_;
  Value result_;
  std::optional<Refusal> refusal_;
};

// Writes raw control characters inside strings as escapes, which the strict reader accepts.
std::string escape_control_characters(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string && static_cast<unsigned char>(c) < 0x20) {
      result += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      continue;
    }
    result += c;
    if (c == '"') {
      in_string = !in_string;
    } else if (c == '\\' && in_string && i + 1 < text.size()) {
      result += text[++i];
    }
  }
  return result;
}

std::string describe(const json::error_code& error, std::string_view text, std::size_t offset,
                     const Builder& builder, const JsonSyntax& syntax) {
  if (builder.refusal()) return builder.refusal()->what;
  if (error == json::error::too_deep) {
    return fmt::format("nesting deeper than {} levels", syntax.max_depth);
  }
  if (error == json::error::syntax && offset < text.size() &&
      static_cast<unsigned char>(text[offset]) >= 0x80) {
    return "invalid UTF-8";
  }
  if (error == json::error::syntax && offset < text.size() &&
      static_cast<unsigned char>(text[offset]) < 0x20) {
    return "invalid control character";
  }
  if (error == json::error::syntax && offset < text.size()) {
    const char c = text[offset];
    return c > ' ' && c < 0x7F ? fmt::format("unexpected '{}'", c) : "unexpected character";
  }
  if (error == json::error::incomplete) return "unexpected end of text";
  if (error == json::error::extra_data) return "extra data after the value";
  return error.message();
}

// Where the reader stopped, counted as the line and column that an editor shows.
std::string locate(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return fmt::format("line {} column {} (char {})", line + 1, column, offset);
}

struct Outcome {
  std::optional<Value> value;
  std::string error;
};

Outcome read(std::string_view input, const JsonSyntax& syntax) {
  std::string escaped;
  std::string_view text = input;
  if (syntax.control_characters) {
    escaped = escape_control_characters(input);
    text = escaped;
  }
  json::parse_options options;
  options.max_depth = static_cast<std::size_t>(std::max(syntax.max_depth, 1));
  json::basic_parser<Builder> parser(options, syntax);
  json::error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (!error && used < text.size()) error = json::error::extra_data;
  if (error) {
    return {std::nullopt,
            fmt::format("{}: {}", describe(error, text, used, parser.handler(), syntax),
                        locate(text, used))};
  }
  return {parser.handler().take_result(), {}};
}

class JsonWriter {
 public:
  explicit JsonWriter(const JsonStyle& style) : style_(style) {}

  std::string take() { return std::move(out_); }

  void write(const Value& value) {
    switch (value.kind()) {
      case Value::Kind::null: out_ += "null"; return;
      case Value::Kind::boolean: out_ += value.as_bool() ? "true" : "false"; return;
      case Value::Kind::integer: out_ += std::to_string(value.as_integer()); return;
      case Value::Kind::floating: {
        const double number = value.as_number();
        out_ += std::isfinite(number) ? float_text(number) : "null";
        return;
      }
      case Value::Kind::text: write_text(value.as_text(), true); return;
      case Value::Kind::list: write_list(value.as_list()); return;
      case Value::Kind::map: write_map(value.as_map()); return;
      case Value::Kind::object: {
        const DepthGuard guard;
        write(value.as_object().plain());
        return;
      }
    }
  }

 private:
  void write_list(const List& list) {
    const DepthGuard guard;
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += comma();
      write(list[i]);
    }
    out_ += ']';
  }

  void write_map(const Map& map) {
    const DepthGuard guard;
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) out_ += comma();
      first = false;
      write_text(key_literal(key).value_or(key), true);
      out_ += style_.spaced ? ": " : ":";
      write(value);
    }
    out_ += '}';
  }

  std::string_view comma() const { return style_.spaced ? ", " : ","; }

  void write_text(std::string_view text, bool replace_nul) {
    out_ += '"';
    std::size_t position = 0;
    while (position < text.size()) {
      const auto byte = static_cast<unsigned char>(text[position]);
      if (byte >= 0x80) {
        // A bad byte also comes back as U+FFFD.
        append_utf8(out_, next_code_point(text, position));
        continue;
      }
      ++position;
      switch (byte) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          if (byte == 0 && replace_nul && style_.nul_replacement) {
            append_nul_replacement();
          } else if (byte < 0x20) {
            out_ += fmt::format("\\u{:04x}", byte);
          } else {
            out_ += static_cast<char>(byte);
          }
      }
    }
    out_ += '"';
  }

  // The replacement is text inside the same string, so it is escaped like the rest.
  void append_nul_replacement() {
    JsonWriter inner(style_);
    inner.write_text(*style_.nul_replacement, false);
    const std::string quoted = inner.take();
    out_.append(quoted, 1, quoted.size() - 2);
  }

  const JsonStyle& style_;
  std::string out_;
};

}  // namespace

Value parse_json(std::string_view text, JsonSyntax syntax) {
  Outcome outcome = read(text, syntax);
  if (!outcome.value) throw Error("JSONDecodeError", outcome.error);
  return std::move(*outcome.value);
}

std::optional<Value> try_parse_json(std::string_view text, JsonSyntax syntax) {
  return read(text, syntax).value;
}

std::string to_json(const Value& value, JsonStyle style) {
  JsonWriter writer(style);
  writer.write(value);
  return writer.take();
}

}  // namespace base
