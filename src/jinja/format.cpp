// Python's two ways of formatting: "%5.2f" % value and "{:>5}".format(value).

#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "jinja/text_ops.h"
#include "jinja/tree.h"

namespace jinja {
namespace {

// Widths and precisions beyond this would only make huge texts.
constexpr std::int64_t kMaxWidth = 100'000;

std::int64_t bounded(std::int64_t number) {
  if (number > kMaxWidth) throw error("ValueError", "width or precision too big");
  return number;
}

std::string c_format(const char* pattern, int precision, double number) {
  char buffer[512];
  const int written = std::snprintf(buffer, sizeof buffer, pattern, precision, number);
  if (written < 0 || written >= static_cast<int>(sizeof buffer)) {
    std::string big(static_cast<std::size_t>(std::max(written, 0)) + 1, '\0');
    std::snprintf(big.data(), big.size(), pattern, precision, number);
    big.resize(static_cast<std::size_t>(std::max(written, 0)));
    return big;
  }
  return {buffer, static_cast<std::size_t>(written)};
}

// The digits of an integer in a base, without sign.
std::string digits_of(std::int64_t number, int base, bool upper) {
  UWide magnitude = number < 0 ? -static_cast<Wide>(number) : number;
  if (magnitude == 0) return "0";
  std::string digits;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (magnitude > 0) {
    digits.insert(digits.begin(),
                  alphabet[static_cast<int>(magnitude % static_cast<unsigned>(base))]);
    magnitude /= static_cast<unsigned>(base);
  }
  return digits;
}

struct Spec {
  char32_t fill = ' ';
  char align = 0;  // '<', '>', '^', '=' or none
  char sign = '-';
  bool alternate = false;
  bool zero = false;
  std::int64_t width = -1;
  char grouping = 0;
  std::int64_t precision = -1;
  char type = 0;
};

std::string group_digits(const std::string& digits, char separator) {
  std::string result;
  const std::size_t size = digits.size();
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0 && (size - i) % 3 == 0) result += separator;
    result += digits[i];
  }
  return result;
}

// Puts sign, prefix and digits together and pads them as `spec` says.
std::string finish_number(const Spec& spec, bool negative, const std::string& prefix,
                          const std::string& body) {
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (spec.sign == '+') {
    sign = "+";
  } else if (spec.sign == ' ') {
    sign = " ";
  }
  const char align = spec.align != 0 ? spec.align : (spec.zero ? '=' : '>');
  const char32_t fill = spec.align == 0 && spec.zero ? U'0' : spec.fill;
  const std::string head = sign + prefix;
  const auto length = static_cast<std::int64_t>(text_length(head) + text_length(body));
  if (spec.width <= length) return head + body;
  if (align == '=')
    return head +
           pad(body, spec.width - static_cast<std::int64_t>(text_length(head)), fill, Align::right);
  const Align where = align == '<' ? Align::left : align == '^' ? Align::middle : Align::right;
  return pad(head + body, spec.width, fill, where);
}

std::string format_float(const Spec& spec, double number, char type) {
  const bool negative = std::signbit(number) && !std::isnan(number);
  const double magnitude = std::fabs(number);
  std::string body;
  if (std::isinf(magnitude) || std::isnan(magnitude)) {
    body = std::isnan(magnitude) ? "nan" : "inf";
    if (type == 'E' || type == 'F' || type == 'G') body = base::to_upper(body);
    if (type == '%') body += "%";
    return finish_number(spec, negative, "", body);
  }
  const int precision = spec.precision >= 0 ? static_cast<int>(spec.precision) : 6;
  switch (type) {
    case 'f':
    case 'F': body = c_format(spec.alternate ? "%#.*f" : "%.*f", precision, magnitude); break;
    case 'e':
    case 'E':
      body = c_format(
          type == 'e' ? (spec.alternate ? "%#.*e" : "%.*e") : (spec.alternate ? "%#.*E" : "%.*E"),
          precision, magnitude);
      break;
    case 'g':
    case 'G':
      body = c_format(
          type == 'g' ? (spec.alternate ? "%#.*g" : "%.*g") : (spec.alternate ? "%#.*G" : "%.*G"),
          precision == 0 ? 1 : precision, magnitude);
      break;
    case '%': body = c_format("%.*f", precision, magnitude * 100) + "%"; break;
    default: {
      // No type: repr, or "g" with at least one digit after the point.
      if (spec.precision < 0) {
        body = base::float_text(magnitude);
      } else {
        body = c_format("%.*g", precision == 0 ? 1 : precision, magnitude);
        if (body.find_first_of(".e") == std::string::npos) body += ".0";
      }
    }
  }
  if (spec.grouping != 0) {
    const std::size_t point = body.find_first_of(".e%");
    const std::string whole = body.substr(0, point);
    body =
        group_digits(whole, spec.grouping) + (point == std::string::npos ? "" : body.substr(point));
  }
  return finish_number(spec, negative, "", body);
}

std::string format_integer(const Spec& spec, std::int64_t number, char type) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (type) {
    case 'b':
      base = 2;
      prefix = spec.alternate ? "0b" : "";
      break;
    case 'o':
      base = 8;
      prefix = spec.alternate ? "0o" : "";
      break;
    case 'x':
      base = 16;
      prefix = spec.alternate ? "0x" : "";
      break;
    case 'X':
      base = 16;
      upper = true;
      prefix = spec.alternate ? "0X" : "";
      break;
    default: break;
  }
  std::string digits = digits_of(number, base, upper);
  if (spec.grouping != 0) digits = group_digits(digits, spec.grouping);
  return finish_number(spec, number < 0, prefix, digits);
}

// One "{...:spec}" of str.format().
std::string format_one(Render& render, const Value& value, const std::string& spec_text) {
  Spec spec;
  const auto codes = code_points(spec_text);
  std::size_t i = 0;
  auto is_align = [](char32_t c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  if (codes.size() >= 2 && is_align(codes[1])) {
    spec.fill = codes[0];
    spec.align = static_cast<char>(codes[1]);
    i = 2;
  } else if (!codes.empty() && is_align(codes[0])) {
    spec.align = static_cast<char>(codes[0]);
    i = 1;
  }
  if (i < codes.size() && (codes[i] == '+' || codes[i] == '-' || codes[i] == ' '))
    spec.sign = static_cast<char>(codes[i++]);
  if (i < codes.size() && codes[i] == '#') {
    spec.alternate = true;
    ++i;
  }
  if (i < codes.size() && codes[i] == '0') {
    spec.zero = true;
    ++i;
  }
  auto number = [&]() {
    std::int64_t n = -1;
    while (i < codes.size() && codes[i] >= '0' && codes[i] <= '9') {
      n = (n < 0 ? 0 : n) * 10 + static_cast<std::int64_t>(codes[i++] - '0');
      bounded(n);
    }
    return n;
  };
  spec.width = number();
  if (i < codes.size() && (codes[i] == ',' || codes[i] == '_'))
    spec.grouping = static_cast<char>(codes[i++]);
  if (i < codes.size() && codes[i] == '.') {
    ++i;
    spec.precision = number();
    if (spec.precision < 0) throw error("ValueError", "Format specifier missing precision");
  }
  if (i < codes.size()) spec.type = static_cast<char>(codes[i++]);
  if (i < codes.size()) throw error("ValueError", "Invalid format specifier");
  render.charge(static_cast<std::size_t>(std::max<std::int64_t>(spec.width, 0)));

  if (const Entity* entity =
          value.is_object() ? dynamic_cast<const Entity*>(&value.as_object()) : nullptr) {
    Args spec_args{{Value(spec_text)}, {}};
    if (auto formatted = entity->method(render, "__format__", spec_args)) {
      return to_text(*formatted);
    }
  }
  const bool whole = value.is_integer() || value.is_bool();
  if (whole && (spec.type == 0 || spec.type == 'd' || spec.type == 'n' || spec.type == 'b' ||
                spec.type == 'o' || spec.type == 'x' || spec.type == 'X' || spec.type == 'c')) {
    if (spec.type == 0 && value.is_bool() && spec_text.empty()) return to_text(value);
    const std::int64_t n = value.is_bool() ? value.as_bool() : value.as_integer();
    if (spec.type == 'c') {
      std::string character;
      base::append_utf8(character, static_cast<char32_t>(n));
      Spec text_spec = spec;
      return finish_number(text_spec, false, "", character);
    }
    return format_integer(spec, n, spec.type);
  }
  if ((whole || value.is_float()) &&
      std::string_view("eEfFgG%").find(spec.type == 0 ? 'z' : spec.type) !=
          std::string_view::npos) {
    return format_float(
        spec,
        whole ? static_cast<double>(value.is_bool() ? value.as_bool() : value.as_integer())
              : value.as_number(),
        spec.type);
  }
  if (value.is_float() && spec.type == 0) return format_float(spec, value.as_number(), 0);
  if (spec.type != 0 && spec.type != 's') {
    throw error("ValueError", "Unknown format code '{}' for object of type '{}'", spec.type,
                type_name(value));
  }
  if (!value.is_text() && spec_text.empty()) return to_text(value);
  if (!value.is_text() && !value.is_integer() && !value.is_float() && !value.is_bool() &&
      !spec_text.empty() && !is_undefined(value)) {
    throw error("TypeError", "unsupported format string passed to {}.__format__", type_name(value));
  }
  std::string text = to_text(value);
  if (spec.precision >= 0)
    text = std::string(base::first_code_points(text, static_cast<std::size_t>(spec.precision)));
  if (spec.width < 0) return text;
  const char align = spec.align != 0 ? spec.align : '<';
  if (align == '=')
    throw error("ValueError", "'=' alignment not allowed in string format specifier");
  return pad(text, spec.width, spec.fill,
             align == '<'   ? Align::left
             : align == '^' ? Align::middle
                            : Align::right);
}

}  // namespace

std::string percent_format(Render& render, std::string_view format, const Value& values) {
  List positional;
  const Map* named = nullptr;
  if (values.is_map()) {
    named = &values.as_map();
    positional.push_back(values);
  } else if (const auto* tuple =
                 values.is_object() ? dynamic_cast<const Tuple*>(&values.as_object()) : nullptr) {
    positional = *tuple->sequence();
  } else {
    positional.push_back(values);
  }
  // Undefined and lists answer to item look-ups, so Python takes them for a mapping that may go
  // unused.
  const bool mapping_like = named != nullptr || is_undefined(values) || values.is_list();
  std::size_t next = 0;
  bool used_names = false;
  auto take = [&]() -> const Value& {
    if (next >= positional.size())
      throw error("TypeError", "not enough arguments for format string");
    return positional[next++];
  };
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    ++i;
    if (i >= format.size()) throw error("ValueError", "incomplete format");
    const std::size_t spec_begin = i;
    const Value* argument = nullptr;
    if (format[i] == '(') {
      const std::size_t close = format.find(')', i);
      if (close == std::string_view::npos) throw error("ValueError", "incomplete format key");
      require_defined(values);
      if (named == nullptr) throw error("TypeError", "format requires a mapping");
      const std::string key(format.substr(i + 1, close - i - 1));
      argument = named->find(key);
      if (argument == nullptr) throw error("KeyError", "{}", Value(key).repr());
      used_names = true;
      i = close + 1;
    }
    Spec spec;
    spec.sign = 0;
    bool left = false;
    for (; i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos;
         ++i) {
      switch (format[i]) {
        case '-': left = true; break;
        case '+': spec.sign = '+'; break;
        case ' ':
          if (spec.sign != '+') spec.sign = ' ';
          break;
        case '#': spec.alternate = true; break;
        default: spec.zero = true;
      }
    }
    auto read_number = [&]() -> std::int64_t {
      if (i < format.size() && format[i] == '*') {
        ++i;
        return bounded(int_argument(take(), "* wants int"));
      }
      std::int64_t n = -1;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        n = (n < 0 ? 0 : n) * 10 + (format[i++] - '0');
        bounded(n);
      }
      return n;
    };
    spec.width = read_number();
    if (spec.width < -1) {
      left = true;
      spec.width = -spec.width;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = std::max<std::int64_t>(read_number(), 0);
    }
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;
    if (i >= format.size()) throw error("ValueError", "incomplete format");
    const char type = format[i];
    if (type == '%') {
      if (i == spec_begin) {
        out += '%';
        continue;
      }
      // "%5%" is a conversion like any other, which takes a value and then has no such type.
      if (argument == nullptr) take();
      throw error("ValueError", "unsupported format character '%' (0x25) at index {}", i);
    }
    if (argument == nullptr) argument = &take();
    const Value& value = *argument;
    if (spec.zero && !left) {
      spec.align = '=';
      spec.fill = '0';
    }
    spec.align = left ? '<' : (spec.align != 0 ? spec.align : '>');
    if (spec.sign == 0) spec.sign = '-';
    render.charge(static_cast<std::size_t>(std::max<std::int64_t>(spec.width, 0)));
    std::string piece;
    switch (type) {
      case 's':
      case 'r':
      case 'a': {
        std::string text = type == 's' ? to_text(value) : to_repr(value);
        if (spec.precision >= 0)
          text =
              std::string(base::first_code_points(text, static_cast<std::size_t>(spec.precision)));
        piece =
            spec.width > 0 ? pad(text, spec.width, ' ', left ? Align::left : Align::right) : text;
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        require_defined(value);
        if (!value.is_number() && !value.is_bool()) {
          throw error("TypeError", "%{} format: {} is required, not {}", type,
                      type == 'o' || type == 'x' || type == 'X' ? "an integer" : "a real number",
                      type_name(value));
        }
        if ((type == 'o' || type == 'x' || type == 'X') && value.is_float()) {
          throw error("TypeError", "%{} format: an integer is required, not float", type);
        }
        const std::int64_t n = to_int(value);
        Spec copy = spec;
        copy.alternate = spec.alternate;
        std::string formatted = format_integer(copy, n,
                                               type == 'o'   ? 'o'
                                               : type == 'x' ? 'x'
                                               : type == 'X' ? 'X'
                                                             : 'd');
        if (spec.precision > 0) {
          // Precision pads the digits with zeros.
          std::string digits = digits_of(n,
                                         type == 'o'                    ? 8
                                         : (type == 'x' || type == 'X') ? 16
                                                                        : 10,
                                         type == 'X');
          while (static_cast<std::int64_t>(digits.size()) < spec.precision)
            digits.insert(digits.begin(), '0');
          formatted = finish_number(copy, n < 0, "", digits);
        }
        piece = formatted;
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        require_defined(value);
        if (!value.is_number() && !value.is_bool()) {
          throw error("TypeError", "must be real number, not {}", type_name(value));
        }
        piece = format_float(spec, to_float(value), type);
        break;
      }
      case 'c': {
        if (value.is_text() && text_length(value.as_text()) == 1) {
          piece = value.as_text();
        } else if (value.is_integer() || value.is_bool()) {
          // A boolean is the number 0 or 1 here.
          const std::int64_t code = to_int(value);
          if (code < 0 || code > 0x10FFFF) {
            throw error("OverflowError", "%c arg not in range(0x110000)");
          }
          base::append_utf8(piece, static_cast<char32_t>(code));
        } else {
          throw error("TypeError", "%c requires int or char");
        }
        piece =
            spec.width > 0 ? pad(piece, spec.width, ' ', left ? Align::left : Align::right) : piece;
        break;
      }
      default:
        throw error("ValueError", "unsupported format character '{}' (0x{:x}) at index {}", type,
                    static_cast<unsigned char>(type), i);
    }
    out += piece;
    render.check_size(out.size());
  }
  if (!used_names && !mapping_like && next < positional.size()) {
    throw error("TypeError", "not all arguments converted during string formatting");
  }
  return out;
}

std::string brace_format(Render& render, std::string_view format, Args& args) {
  std::string out;
  std::size_t automatic = 0;
  bool manual = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw error("ValueError", "Single '}}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // The field runs to the matching "}", nested braces in its format included.
    int depth = 1;
    std::size_t end = i + 1;
    for (; end < format.size() && depth > 0; ++end) {
      if (format[end] == '{') ++depth;
      if (format[end] == '}') --depth;
    }
    if (depth != 0) throw error("ValueError", "expected '}}' before end of string");
    std::string field(format.substr(i + 1, end - i - 2));
    i = end - 1;
    std::string spec;
    char conversion = 0;
    if (const auto colon = field.find(':'); colon != std::string::npos) {
      spec = field.substr(colon + 1);
      field.resize(colon);
    }
    if (const auto bang = field.find('!'); bang != std::string::npos) {
      if (bang + 2 != field.size())
        throw error("ValueError", "expected ':' after conversion specifier");
      conversion = field[bang + 1];
      field.resize(bang);
    }
    if (base::contains(field, "{")) throw error("ValueError", "unexpected '{{' in field name");
    if (base::contains(spec, "{")) spec = brace_format(render, spec, args);
    // The first part names an argument; then .attribute and [key] parts follow.
    std::size_t part_end = field.find_first_of(".[");
    const std::string head = field.substr(0, part_end);
    Value value;
    if (head.empty()) {
      if (manual)
        throw error("ValueError",
                    "cannot switch from manual field specification to automatic field numbering");
      if (automatic >= args.positional.size()) {
        throw error("IndexError", "Replacement index {} out of range for positional args tuple",
                    automatic);
      }
      value = args.positional[automatic++];
    } else if (std::all_of(head.begin(), head.end(),
                           [](char d) { return std::isdigit(static_cast<unsigned char>(d)); })) {
      manual = true;
      const std::size_t index = std::stoul(head);
      if (index >= args.positional.size()) {
        throw error("IndexError", "Replacement index {} out of range for positional args tuple",
                    index);
      }
      value = args.positional[index];
    } else {
      const Value* found = args.keyword(head);
      if (found == nullptr) throw error("KeyError", "{}", Value(head).repr());
      value = *found;
    }
    while (part_end != std::string::npos && part_end < field.size()) {
      if (field[part_end] == '.') {
        const std::size_t next = field.find_first_of(".[", part_end + 1);
        value = get_attribute(render, value, field.substr(part_end + 1, next - part_end - 1));
        part_end = next;
      } else {
        const std::size_t close = field.find(']', part_end);
        if (close == std::string::npos) throw error("ValueError", "Missing ']' in format string");
        const std::string key = field.substr(part_end + 1, close - part_end - 1);
        const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char d) {
          return std::isdigit(static_cast<unsigned char>(d));
        });
        value = get_item(render, value, digits ? Value(std::stoll(key)) : Value(key));
        part_end = close + 1 < field.size() ? close + 1 : std::string::npos;
      }
    }
    require_defined(value);
    if (conversion == 'r' || conversion == 'a') {
      value = to_repr(value);
    } else if (conversion == 's') {
      value = to_text(value);
    } else if (conversion != 0) {
      throw error("ValueError", "Unknown conversion specifier {}", conversion);
    }
    out += format_one(render, value, spec);
    render.check_size(out.size());
  }
  return out;
}

}  // namespace jinja
