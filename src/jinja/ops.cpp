// Values as the template language sees them: its arithmetic, comparisons, look-ups and texts.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/literal.h"
#include "base/text.h"
#include "jinja/text_ops.h"
#include "jinja/tree.h"

namespace jinja {
namespace {

using base::Object;

bool is_numeric(const Value& value) { return value.is_number() || value.is_bool(); }
bool is_whole(const Value& value) { return value.is_integer() || value.is_bool(); }
std::int64_t whole(const Value& value) {
  return value.is_bool() ? static_cast<std::int64_t>(value.as_bool()) : value.as_integer();
}
double real(const Value& value) {
  return value.is_bool() ? static_cast<double>(value.as_bool()) : value.as_number();
}

std::string_view op_text(Op op) {
  static constexpr std::string_view kTexts[] = {"+",  "-",  "*", "/",  "//", "%",  "**", "~",
                                                "==", "!=", "<", "<=", ">",  ">=", "in", "not in"};
  return kTexts[static_cast<int>(op)];
}

[[noreturn]] void unsupported(Op op, const Value& left, const Value& right) {
  throw error("TypeError", "unsupported operand type(s) for {}: '{}' and '{}'", op_text(op),
              type_name(left), type_name(right));
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// Offsets of the code points of a text, and its end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  while (at < text.size()) {
    offsets.push_back(at);
    base::next_code_point(text, at);
  }
  offsets.push_back(text.size());
  return offsets;
}

Value repeat(Render& render, const Value& sequence, std::int64_t times) {
  if (times < 0) times = 0;
  if (sequence.is_text()) {
    const std::string& text = sequence.as_text();
    if (text.empty() || times == 0) return std::string();
    if (static_cast<std::size_t>(times) > render.limits.max_output / text.size()) {
      render.check_size(std::numeric_limits<std::size_t>::max());
    }
    const std::size_t size = text.size() * static_cast<std::size_t>(times);
    render.charge(size);
    if (text.size() == 1) return std::string(size, text[0]);
    std::string result;
    result.reserve(size);
    result = text;
    // Doubling: a few large copies rather than many small ones.
    while (result.size() * 2 <= size) result += result;
    result.append(result, 0, size - result.size());
    return result;
  }
  const List& items = *sequence_of(sequence);
  if (!items.empty() && static_cast<std::size_t>(times) > render.limits.max_output / items.size()) {
    render.check_size(std::numeric_limits<std::size_t>::max());
  }
  render.charge(items.size() * static_cast<std::size_t>(times) * sizeof(Value));
  List result;
  for (std::int64_t i = 0; i < times; ++i) result.insert(result.end(), items.begin(), items.end());
  if (sequence.is_list()) return result;
  return make_tuple(std::move(result));
}

Value power(Render& render, const Value& left, const Value& right) {
  if (is_whole(left) && is_whole(right) && whole(right) >= 0) {
    Wide result = 1;
    Wide factor = whole(left);
    std::int64_t exponent = whole(right);
    while (exponent > 0) {
      if ((exponent & 1) != 0) result = checked_int(render, result * factor).as_integer();
      exponent >>= 1;
      if (exponent > 0) factor = checked_int(render, factor * factor).as_integer();
    }
    return checked_int(render, result);
  }
  const double base = real(left);
  const double exponent = real(right);
  if (base == 0 && exponent < 0) {
    throw error("ZeroDivisionError", "0.0 cannot be raised to a negative power");
  }
  const double result = std::pow(base, exponent);
  if (std::isinf(result) && std::isfinite(base) && std::isfinite(exponent)) {
    throw error("OverflowError", "(34, 'Numerical result out of range')");
  }
  return result;
}

Value divide(Op op, const Value& left, const Value& right, Render& render) {
  if (is_whole(left) && is_whole(right) && op != Op::div) {
    const std::int64_t a = whole(left);
    const std::int64_t b = whole(right);
    if (b == 0) {
      throw base::Error("ZeroDivisionError", op == Op::floordiv
                                                 ? "integer division or modulo by zero"
                                                 : "integer modulo by zero");
    }
    if (b == -1) return op == Op::floordiv ? checked_int(render, -static_cast<Wide>(a)) : 0;
    std::int64_t quotient = a / b;
    std::int64_t remainder = a % b;
    if (remainder != 0 && ((remainder < 0) != (b < 0))) {
      --quotient;
      remainder += b;
    }
    return op == Op::floordiv ? quotient : remainder;
  }
  const double a = real(left);
  const double b = real(right);
  if (b == 0) {
    if (op == Op::div && is_whole(left) && is_whole(right)) {
      throw base::Error("ZeroDivisionError", "division by zero");
    }
    throw base::Error("ZeroDivisionError", op == Op::div        ? "float division by zero"
                                           : op == Op::floordiv ? "float floor division by zero"
                                                                : "float modulo");
  }
  if (op == Op::div) return a / b;
  // As Python's float divmod.
  double remainder = std::fmod(a, b);
  double quotient = (a - remainder) / b;
  if (remainder != 0) {
    if ((b < 0) != (remainder < 0)) {
      remainder += b;
      quotient -= 1.0;
    }
  } else {
    remainder = std::copysign(0.0, b);
  }
  if (op == Op::mod) return remainder;
  double floored = 0;
  if (quotient != 0) {
    floored = std::floor(quotient);
    if (quotient - floored > 0.5) floored += 1.0;
  } else {
    floored = std::copysign(0.0, a / b);
  }
  return floored;
}

int compare_numbers(const Value& left, const Value& right) {
  if (is_whole(left) && is_whole(right)) {
    const auto a = whole(left);
    const auto b = whole(right);
    return a < b ? -1 : a > b ? 1 : 0;
  }
  const long double a = is_whole(left) ? static_cast<long double>(whole(left)) : real(left);
  const long double b = is_whole(right) ? static_cast<long double>(whole(right)) : real(right);
  return a < b ? -1 : a > b ? 1 : 0;
}

const Entity* entity_of(const Value& value) {
  return value.is_object() ? dynamic_cast<const Entity*>(&value.as_object()) : nullptr;
}

std::string object_type(const Value& value) {
  if (value.is_null()) return "None";
  return type_name(value) + " object";
}

}  // namespace

base::Error with_line(const base::Error& failure, int line) {
  const Value& payload = failure.payload();
  if (payload.is_map() && payload.contains("line")) return failure;
  Map entries = payload.is_map() ? payload.as_map() : Map{{"message", failure.message()}};
  entries.set("line", line);
  return {failure.kind(), std::move(entries)};
}

// ---- Entity defaults ----

std::optional<Value> Entity::attribute(Render& /*render*/, std::string_view /*name*/) const {
  return std::nullopt;
}
std::optional<Value> Entity::item(Render& /*render*/, const Value& /*key*/) const {
  return std::nullopt;
}
Value Entity::call(Render& /*render*/, Args& /*args*/) const {
  throw error("TypeError", "'{}' object is not callable", type_name());
}
std::optional<Value> Entity::method(Render& /*render*/, std::string_view /*name*/,
                                    Args& /*args*/) const {
  return std::nullopt;
}
std::optional<int> Entity::compare(const Value& /*other*/) const { return std::nullopt; }
std::optional<Value> Entity::subtract(const Value& /*other*/) const { return std::nullopt; }
std::optional<Value> Entity::add(const Value& /*other*/) const { return std::nullopt; }

// ---- Undefined ----

bool Undefined::equals(const Value& other) const { return is_undefined(other); }
void Undefined::fail() const { throw base::Error("UndefinedError", hint_); }
std::optional<Value> Undefined::attribute(Render& /*render*/, std::string_view /*name*/) const {
  fail();
}
std::optional<Value> Undefined::item(Render& /*render*/, const Value& /*key*/) const { fail(); }
Value Undefined::call(Render& /*render*/, Args& /*args*/) const { fail(); }

Value undefined_name(std::string_view name) {
  return Value(std::make_shared<Undefined>(fmt::format("'{}' is undefined", name)));
}
Value undefined_attribute(const Value& owner, std::string_view name) {
  return Value(std::make_shared<Undefined>(
      fmt::format("{} has no attribute {}", Value(object_type(owner)).repr(), Value(name).repr())));
}
Value undefined_element(const Value& owner, const Value& key) {
  if (key.is_text()) return undefined_attribute(owner, key.as_text());
  return Value(std::make_shared<Undefined>(
      fmt::format("{} has no element {}", object_type(owner), to_repr(key))));
}
const Undefined* as_undefined(const Value& value) {
  return value.is_object() ? dynamic_cast<const Undefined*>(&value.as_object()) : nullptr;
}
void require_defined(const Value& value) {
  if (const Undefined* undefined = as_undefined(value)) undefined->fail();
}

// ---- Tuple ----

std::string Tuple::repr() const {
  base::DepthGuard guard;
  std::string text = "(";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) text += ", ";
    text += to_repr(items_[i]);
  }
  if (items_.size() == 1) text += ",";
  return text + ")";
}
bool Tuple::equals(const Value& other) const {
  const Entity* entity = entity_of(other);
  const List* others = entity != nullptr ? entity->sequence() : nullptr;
  if (others == nullptr || others->size() != items_.size()) return false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!equal(items_[i], (*others)[i])) return false;
  }
  return true;
}
Value Tuple::plain() const {
  List items;
  for (const auto& item : items_) items.push_back(item.deep_copy());
  return items;
}
std::optional<int> Tuple::compare(const Value& other) const {
  const Entity* entity = entity_of(other);
  const List* others = entity != nullptr ? entity->sequence() : nullptr;
  if (others == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < items_.size() && i < others->size(); ++i) {
    if (!equal(items_[i], (*others)[i])) return jinja::compare(items_[i], (*others)[i]);
  }
  return items_.size() < others->size() ? -1 : items_.size() > others->size() ? 1 : 0;
}

Value make_tuple(List items) { return Value(std::make_shared<Tuple>(std::move(items))); }

const List* sequence_of(const Value& value) {
  if (value.is_list()) return &value.as_list();
  const Entity* entity = entity_of(value);
  return entity != nullptr ? entity->sequence() : nullptr;
}

// ---- Methods and namespaces ----

std::string BoundMethod::repr() const {
  return fmt::format("<built-in method {} of {} object>", name_, jinja::type_name(self_));
}
Value BoundMethod::call(Render& render, Args& args) const {
  if (auto result = call_method(render, self_, name_, args)) return *result;
  throw error("TypeError", "'{}' object is not callable", type_name());
}

std::string Namespace::repr() const { return "<Namespace " + Value(Map(entries_)).repr() + ">"; }
void Namespace::assign(std::string_view name, Value value) {
  refuse_cycle(this, value);
  entries_.set(name, std::move(value));
}

std::optional<Value> Namespace::attribute(Render& /*render*/, std::string_view name) const {
  if (const Value* found = entries_.find(name)) return *found;
  return std::nullopt;
}
std::optional<Value> Namespace::item(Render& render, const Value& key) const {
  return key.is_text() ? attribute(render, key.as_text()) : std::nullopt;
}

std::string Cycler::repr() const { return "<Cycler " + Value(items_).repr() + ">"; }

std::optional<Value> Cycler::attribute(Render& /*render*/, std::string_view name) const {
  if (name == "current") return items_[position_];
  if (name == "items") return make_tuple(items_);
  if (name == "next" || name == "reset") {
    // Taken as a value, the method stays bound to this cycler.
    return Value(std::make_shared<NativeFunction>(
        std::string(name),
        [self = shared_from_this(), which = std::string(name)](Render& render, Args& args) {
          return *self->method(render, which, args);
        }));
  }
  return std::nullopt;
}

std::optional<Value> Cycler::method(Render& /*render*/, std::string_view name, Args& args) const {
  if (name == "next") {
    no_arguments("next", args);
    Value current = items_[position_];
    position_ = (position_ + 1) % items_.size();
    return current;
  }
  if (name == "reset") {
    no_arguments("reset", args);
    position_ = 0;
    return Value();
  }
  return std::nullopt;
}

Value Joiner::call(Render& /*render*/, Args& args) const {
  no_arguments("joiner", args);
  if (!called_) {
    called_ = true;
    return "";
  }
  return separator_;
}

// ---- Markup ----

std::string Markup::repr() const { return "Markup(" + Value(text_).repr() + ")"; }

bool Markup::equals(const Value& other) const {
  if (other.is_text()) return other.as_text() == text_;
  const Markup* markup = as_markup(other);
  return markup != nullptr && markup->text_ == text_;
}

std::optional<int> Markup::compare(const Value& other) const {
  const Value text = unmarked(other);
  if (!text.is_text()) return std::nullopt;
  const int order = text_.compare(text.as_text());
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

Value make_markup(std::string text) { return Value(std::make_shared<Markup>(std::move(text))); }

const Markup* as_markup(const Value& value) {
  return value.is_object() ? dynamic_cast<const Markup*>(&value.as_object()) : nullptr;
}

Value escape_value(const Value& value) {
  if (is_markup(value)) return value;
  return make_markup(html_escape(to_text(value)));
}

Value escape_argument(const Value& value) {
  if (value.is_text()) return make_markup(html_escape(value.as_text()));
  return value;
}

void print_value(Render& render, std::string& out, const Value& value) {
  if (!render.autoescape) {
    append_text(out, value);
  } else if (const Markup* markup = as_markup(value)) {
    out += markup->content();
  } else if (value.is_integer() || value.is_float() || value.is_bool()) {
    append_text(out, value);
  } else {
    out += html_escape(to_text(value));
  }
}

Value captured(const Render& render, std::string text) {
  if (render.autoescape) return make_markup(std::move(text));
  return text;
}

Value captured_here(const Render& render, std::string text) {
  if (render.autoescape_here) return make_markup(std::move(text));
  return text;
}

// ---- Texts and truth ----

std::string to_text(const Value& value) { return value.text(); }

void append_text(std::string& out, const Value& value) {
  if (value.is_text()) {
    out += value.as_text();
  } else if (value.is_integer()) {
    const fmt::format_int digits(value.as_integer());
    out.append(digits.data(), digits.size());
  } else {
    out += value.text();
  }
}

std::string to_repr(const Value& value) { return value.repr(); }
bool truthy(const Value& value) { return value.truthy(); }
std::string type_name(const Value& value) { return std::string(value.type_name()); }

bool equal(const Value& left, const Value& right) {
  if (is_numeric(left) && is_numeric(right)) return compare_numbers(left, right) == 0;
  if (left.is_object()) return left.as_object().equals(right);
  if (right.is_object()) return right.as_object().equals(left);
  if (left.kind() != right.kind()) return false;
  switch (left.kind()) {
    case Value::Kind::null: return true;
    case Value::Kind::text: return left.as_text() == right.as_text();
    case Value::Kind::list: {
      const List& a = left.as_list();
      const List& b = right.as_list();
      if (&a == &b) return true;
      if (a.size() != b.size()) return false;
      base::DepthGuard guard;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::Kind::map: {
      const Map& a = left.as_map();
      const Map& b = right.as_map();
      if (&a == &b) return true;
      if (a.size() != b.size()) return false;
      base::DepthGuard guard;
      for (const auto& entry : a) {
        const Value* other = b.find(entry.key);
        if (other == nullptr || !equal(entry.value, *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

int compare(const Value& left, const Value& right, std::string_view op) {
  if (is_markup(left) || is_markup(right)) return compare(unmarked(left), unmarked(right), op);
  require_defined(left);
  require_defined(right);
  if (is_numeric(left) && is_numeric(right)) {
    if ((left.is_float() && std::isnan(left.as_number())) ||
        (right.is_float() && std::isnan(right.as_number()))) {
      return 2;  // no order holds
    }
    return compare_numbers(left, right);
  }
  if (left.is_text() && right.is_text()) {
    const int order = left.as_text().compare(right.as_text());
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }
  if (left.is_list() && right.is_list()) {
    const List& a = left.as_list();
    const List& b = right.as_list();
    base::DepthGuard guard;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (!equal(a[i], b[i])) return compare(a[i], b[i], op);
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  if (const Entity* entity = entity_of(left)) {
    if (auto order = entity->compare(right)) return *order;
  }
  if (const Entity* entity = entity_of(right)) {
    if (auto order = entity->compare(left)) return -*order;
  }
  throw error("TypeError", "'{}' not supported between instances of '{}' and '{}'", op,
              type_name(left), type_name(right));
}

bool contains(const Value& container, const Value& item) {
  if (is_markup(container) || is_markup(item)) {
    return contains(unmarked(container), unmarked(item));
  }
  if (container.is_text()) {
    if (!item.is_text()) {
      throw error("TypeError", "'in <string>' requires string as left operand, not {}",
                  type_name(item));
    }
    return container.as_text().find(item.as_text()) != std::string::npos;
  }
  if (container.is_map()) {
    if (is_undefined(item)) return false;
    return container.as_map().contains(key_of(item));
  }
  if (const List* items = sequence_of(container)) {
    return std::any_of(items->begin(), items->end(),
                       [&](const Value& held) { return equal(held, item); });
  }
  if (is_undefined(container)) return false;
  throw error("TypeError", "argument of type '{}' is not iterable", type_name(container));
}

namespace {

bool reaches(const Value& value, const void* target) {
  switch (value.kind()) {
    case Value::Kind::list: {
      if (&value.as_list() == target) return true;
      base::DepthGuard guard;
      return std::any_of(value.as_list().begin(), value.as_list().end(),
                         [&](const Value& item) { return reaches(item, target); });
    }
    case Value::Kind::map: {
      if (&value.as_map() == target) return true;
      base::DepthGuard guard;
      return std::any_of(value.as_map().begin(), value.as_map().end(),
                         [&](const auto& entry) { return reaches(entry.value, target); });
    }
    case Value::Kind::object: {
      const Object* object = &value.as_object();
      if (object == target) return true;
      base::DepthGuard guard;
      if (const auto* space = dynamic_cast<const Namespace*>(object)) {
        return std::any_of(space->entries().begin(), space->entries().end(),
                           [&](const auto& entry) { return reaches(entry.value, target); });
      }
      if (const auto* cycler = dynamic_cast<const Cycler*>(object)) {
        return std::any_of(cycler->items().begin(), cycler->items().end(),
                           [&](const Value& item) { return reaches(item, target); });
      }
      if (const auto* joiner = dynamic_cast<const Joiner*>(object)) {
        return reaches(joiner->separator(), target);
      }
      if (const List* items = sequence_of(value)) {
        return std::any_of(items->begin(), items->end(),
                           [&](const Value& item) { return reaches(item, target); });
      }
      return false;
    }
    default: return false;
  }
}

}  // namespace

void refuse_cycle(const void* container, const Value& added) {
  if (reaches(added, container)) {
    throw error("ValueError", "a value cannot be put inside itself");
  }
}

Value checked_int(Render& /*render*/, Wide number) {
  if (number > std::numeric_limits<std::int64_t>::max() ||
      number < std::numeric_limits<std::int64_t>::min()) {
    throw error("OverflowError", "integer overflow: the result does not fit in 64 bits");
  }
  return static_cast<std::int64_t>(number);
}

// `+`, `*` and `%` with a Markup: the other texts are escaped and the result is Markup, while
// `~` gives Markup only when autoescaping.
std::optional<Value> markup_arithmetic(Render& render, Op op, const Value& left,
                                       const Value& right) {
  const bool left_markup = is_markup(left);
  const bool right_markup = is_markup(right);
  if (!left_markup && !right_markup) return std::nullopt;
  switch (op) {
    case Op::add: {
      const Value a = unmarked(left);
      const Value b = unmarked(right);
      if (!a.is_text() || !b.is_text()) return arithmetic(render, op, a, b);
      return make_markup(to_text(escape_value(left)) + to_text(escape_value(right)));
    }
    case Op::concat: {
      if (!render.autoescape) return std::nullopt;
      return make_markup(to_text(escape_value(left)) + to_text(escape_value(right)));
    }
    case Op::mul: {
      const Value product = arithmetic(render, op, unmarked(left), unmarked(right));
      return product.is_text() ? make_markup(product.as_text()) : product;
    }
    case Op::mod: {
      if (!left_markup) return std::nullopt;
      Value values = right;
      if (const List* items = sequence_of(right); items != nullptr && !right.is_list()) {
        List escaped;
        for (const auto& item : *items) escaped.push_back(escape_argument(item));
        values = make_tuple(std::move(escaped));
      } else if (right.is_map()) {
        Map escaped;
        for (const auto& entry : right.as_map()) {
          escaped.set(entry.key, escape_argument(entry.value));
        }
        values = std::move(escaped);
      } else {
        values = escape_argument(right);
      }
      return make_markup(percent_format(render, as_markup(left)->content(), values));
    }
    default: return std::nullopt;
  }
}

Value arithmetic(Render& render, Op op, const Value& left, const Value& right) {
  if (op != Op::eq && op != Op::ne && (left.is_object() || right.is_object())) {
    if (auto result = markup_arithmetic(render, op, left, right)) return *result;
    if (is_markup(left) || is_markup(right)) {
      return arithmetic(render, op, unmarked(left), unmarked(right));
    }
  }
  switch (op) {
    case Op::eq: return equal(left, right);
    case Op::ne: return !equal(left, right);
    case Op::lt: {
      const int order = compare(left, right, "<");
      return order == -1;
    }
    case Op::le: {
      const int order = compare(left, right, "<=");
      return order == -1 || order == 0;
    }
    case Op::gt: {
      const int order = compare(left, right, ">");
      return order == 1;
    }
    case Op::ge: {
      const int order = compare(left, right, ">=");
      return order == 1 || order == 0;
    }
    case Op::in: return contains(right, left);
    case Op::not_in: return !contains(right, left);
    case Op::concat: {
      std::string text = to_text(left);
      append_text(text, right);
      render.check_size(text.size());
      return text;
    }
    default: break;
  }
  if (op == Op::mod && left.is_text()) return percent_format(render, left.as_text(), right);
  require_defined(left);
  require_defined(right);
  const bool numbers = is_numeric(left) && is_numeric(right);
  switch (op) {
    case Op::add:
      if (numbers) {
        if (is_whole(left) && is_whole(right)) {
          return checked_int(render, static_cast<Wide>(whole(left)) + whole(right));
        }
        return real(left) + real(right);
      }
      if (left.is_text()) {
        if (!right.is_text()) {
          throw error("TypeError", "can only concatenate str (not \"{}\") to str",
                      type_name(right));
        }
        render.charge(left.as_text().size() + right.as_text().size());
        return left.as_text() + right.as_text();
      }
      if (const List* a = sequence_of(left)) {
        const List* b = sequence_of(right);
        if (b == nullptr || left.is_list() != right.is_list()) {
          throw error("TypeError", "can only concatenate {} (not \"{}\") to {}", type_name(left),
                      type_name(right), type_name(left));
        }
        render.charge((a->size() + b->size()) * sizeof(Value));
        List joined = *a;
        joined.insert(joined.end(), b->begin(), b->end());
        if (left.is_list()) return joined;
        return make_tuple(std::move(joined));
      }
      if (const Entity* entity = entity_of(left)) {
        if (auto sum = entity->add(right)) return *sum;
      }
      if (const Entity* entity = entity_of(right)) {
        if (auto sum = entity->add(left)) return *sum;
      }
      unsupported(op, left, right);
    case Op::sub:
      if (numbers) {
        if (is_whole(left) && is_whole(right)) {
          return checked_int(render, static_cast<Wide>(whole(left)) - whole(right));
        }
        return real(left) - real(right);
      }
      if (const Entity* entity = entity_of(left)) {
        if (auto difference = entity->subtract(right)) return *difference;
      }
      unsupported(op, left, right);
    case Op::mul:
      if (numbers) {
        if (is_whole(left) && is_whole(right)) {
          return checked_int(render, static_cast<Wide>(whole(left)) * whole(right));
        }
        return real(left) * real(right);
      }
      if ((left.is_text() || sequence_of(left) != nullptr) && is_whole(right)) {
        return repeat(render, left, whole(right));
      }
      if ((right.is_text() || sequence_of(right) != nullptr) && is_whole(left)) {
        return repeat(render, right, whole(left));
      }
      if (left.is_text() || right.is_text() || sequence_of(left) || sequence_of(right)) {
        const Value& other = left.is_text() || sequence_of(left) ? right : left;
        throw error("TypeError", "can't multiply sequence by non-int of type '{}'",
                    type_name(other));
      }
      unsupported(op, left, right);
    case Op::div:
    case Op::floordiv:
      if (numbers) return divide(op, left, right, render);
      unsupported(op, left, right);
    case Op::mod:
      if (left.is_text()) return percent_format(render, left.as_text(), right);
      if (numbers) return divide(op, left, right, render);
      unsupported(op, left, right);
    case Op::pow:
      if (numbers) return power(render, left, right);
      throw error("TypeError", "unsupported operand type(s) for ** or pow(): '{}' and '{}'",
                  type_name(left), type_name(right));
    default: unsupported(op, left, right);
  }
}

Value negate(const Value& value) {
  require_defined(value);
  if (is_whole(value)) {
    const std::int64_t number = whole(value);
    if (number == std::numeric_limits<std::int64_t>::min()) {
      throw error("OverflowError", "integer overflow: the result does not fit in 64 bits");
    }
    return -number;
  }
  if (value.is_float()) return -value.as_number();
  throw error("TypeError", "bad operand type for unary -: '{}'", type_name(value));
}

Value positive(const Value& value) {
  require_defined(value);
  if (is_whole(value)) return whole(value);
  if (value.is_float()) return value;
  throw error("TypeError", "bad operand type for unary +: '{}'", type_name(value));
}

bool is_callable(const Value& value) {
  const Entity* entity = entity_of(value);
  return entity != nullptr && entity->callable();
}

Value call(Render& render, const Value& callee, Args& args) {
  if (const Entity* entity = entity_of(callee)) {
    if (entity->callable() || is_undefined(callee)) return entity->call(render, args);
  }
  throw error("TypeError", "'{}' object is not callable", type_name(callee));
}

// ---- Look-ups ----

Value get_attribute(Render& render, const Value& owner, std::string_view name) {
  require_defined(owner);
  if (name.starts_with("_")) return undefined_attribute(owner, name);
  if (is_markup(owner) && has_method(owner, name)) {
    return Value(std::make_shared<BoundMethod>(owner, std::string(name)));
  }
  if (owner.is_object()) {
    if (const Entity* entity = entity_of(owner)) {
      if (auto found = entity->attribute(render, name)) return *found;
      if (auto found = entity->item(render, Value(name))) return *found;
    }
    return undefined_attribute(owner, name);
  }
  if (has_method(owner, name))
    return Value(std::make_shared<BoundMethod>(owner, std::string(name)));
  if (owner.is_map()) {
    if (const Value* found = owner.as_map().find(name)) return *found;
  }
  return undefined_attribute(owner, name);
}

Value get_item(Render& render, const Value& owner, const Value& key) {
  if (is_markup(owner) || is_markup(key)) {
    Value found = get_item(render, unmarked(owner), unmarked(key));
    return is_markup(owner) && found.is_text() ? make_markup(found.as_text()) : found;
  }
  require_defined(owner);
  require_defined(key);
  if (owner.is_map()) {
    if (key.is_text()) {
      if (const Value* found = owner.as_map().find(key.as_text())) return *found;
    } else if (!key.is_list() && !key.is_map()) {
      if (const Value* found = owner.as_map().find(key_of(key))) return *found;
    }
  } else if (const List* items = sequence_of(owner)) {
    if (is_whole(key)) {
      std::int64_t index = whole(key);
      const auto size = static_cast<std::int64_t>(items->size());
      if (index < 0) index += size;
      if (index >= 0 && index < size) return (*items)[static_cast<std::size_t>(index)];
      return undefined_element(owner, key);
    }
  } else if (owner.is_text()) {
    if (is_whole(key)) {
      const std::string& text = owner.as_text();
      std::int64_t index = whole(key);
      if (is_ascii(text)) {
        const auto size = static_cast<std::int64_t>(text.size());
        if (index < 0) index += size;
        if (index >= 0 && index < size)
          return std::string(1, text[static_cast<std::size_t>(index)]);
      } else {
        const auto offsets = code_point_offsets(text);
        const auto size = static_cast<std::int64_t>(offsets.size() - 1);
        if (index < 0) index += size;
        if (index >= 0 && index < size) {
          const auto at = static_cast<std::size_t>(index);
          return text.substr(offsets[at], offsets[at + 1] - offsets[at]);
        }
      }
      return undefined_element(owner, key);
    }
  } else if (const Entity* entity = entity_of(owner)) {
    if (auto found = entity->item(render, key)) return *found;
    if (key.is_text() && !key.as_text().starts_with("_")) {
      if (auto found = entity->attribute(render, key.as_text())) return *found;
    }
    return undefined_element(owner, key);
  }
  if (key.is_text()) return get_attribute(render, owner, key.as_text());
  return undefined_element(owner, key);
}

Value get_slice(const Value& owner, const Value& start, const Value& stop, const Value& step) {
  if (const Markup* markup = as_markup(owner)) {
    return make_markup(get_slice(Value(markup->content()), start, stop, step).as_text());
  }
  require_defined(owner);
  auto bound = [](const Value& value) -> std::optional<std::int64_t> {
    if (value.is_null()) return std::nullopt;
    if (!is_whole(value)) {
      throw error("TypeError",
                  "slice indices must be integers or None or have an __index__ method");
    }
    return whole(value);
  };
  const auto first = bound(start);
  const auto last = bound(stop);
  const std::int64_t stride = bound(step).value_or(1);
  if (stride == 0) throw error("ValueError", "slice step cannot be zero");
  std::vector<std::size_t> offsets;
  std::int64_t size = 0;
  const List* items = sequence_of(owner);
  if (items != nullptr) {
    size = static_cast<std::int64_t>(items->size());
  } else if (owner.is_text()) {
    offsets = code_point_offsets(owner.as_text());
    size = static_cast<std::int64_t>(offsets.size() - 1);
  } else {
    throw error("TypeError", "'{}' object is not subscriptable", type_name(owner));
  }
  auto clamp = [&](std::optional<std::int64_t> index, std::int64_t fallback) {
    if (!index) return fallback;
    std::int64_t at = *index;
    if (at < 0) at += size;
    if (stride > 0) return std::clamp<std::int64_t>(at, 0, size);
    return std::clamp<std::int64_t>(at, -1, size - 1);
  };
  const std::int64_t from = clamp(first, stride > 0 ? 0 : size - 1);
  const std::int64_t to = clamp(last, stride > 0 ? size : -1);
  std::vector<std::int64_t> picked;
  for (std::int64_t i = from; stride > 0 ? i < to : i > to; i += stride) picked.push_back(i);
  if (items != nullptr) {
    List result;
    for (auto i : picked) result.push_back((*items)[static_cast<std::size_t>(i)]);
    if (owner.is_list()) return result;
    return make_tuple(std::move(result));
  }
  const std::string& text = owner.as_text();
  std::string result;
  if (stride == 1 && !picked.empty()) {
    return text.substr(
        offsets[static_cast<std::size_t>(from)],
        offsets[static_cast<std::size_t>(to)] - offsets[static_cast<std::size_t>(from)]);
  }
  for (auto i : picked) {
    const auto at = static_cast<std::size_t>(i);
    result.append(text, offsets[at], offsets[at + 1] - offsets[at]);
  }
  return result;
}

Value key_value(const std::string& key) {
  if (auto literal = base::key_literal(key)) return base::parse_literal(*literal);
  return key;
}

std::string key_of(const Value& key) {
  if (const Markup* markup = as_markup(key)) return base::map_key(Value(markup->content()));
  if (key.is_list() || key.is_map()) {
    throw error("TypeError", "unhashable type: '{}'", type_name(key));
  }
  if (is_undefined(key)) return "";
  if (key.is_object()) {
    if (const List* items = sequence_of(key)) {
      for (const auto& item : *items) key_of(item);
      return base::map_key(Value(key.as_object().repr()));
    }
  }
  return base::map_key(key);
}

List iterate(const Value& value) {
  if (const Markup* markup = as_markup(value)) return iterate(Value(markup->content()));
  if (const List* items = sequence_of(value)) return *items;
  if (value.is_map()) {
    List keys;
    keys.reserve(value.as_map().size());
    for (const auto& entry : value.as_map()) keys.push_back(key_value(entry.key));
    return keys;
  }
  if (value.is_text()) {
    List result;
    for (std::string& character : characters(value.as_text())) {
      result.emplace_back(std::move(character));
    }
    return result;
  }
  if (is_undefined(value)) return {};
  throw error("TypeError", "'{}' object is not iterable", type_name(value));
}

std::size_t text_length(std::string_view text) { return base::count_code_points(text); }

std::int64_t length(const Value& value) {
  if (const Markup* markup = as_markup(value)) return length(Value(markup->content()));
  if (value.is_text()) return static_cast<std::int64_t>(text_length(value.as_text()));
  if (value.is_map()) return static_cast<std::int64_t>(value.as_map().size());
  if (const List* items = sequence_of(value)) return static_cast<std::int64_t>(items->size());
  if (is_undefined(value)) return 0;
  throw error("TypeError", "object of type '{}' has no len()", type_name(value));
}

std::int64_t to_int(const Value& value) {
  if (const Markup* markup = as_markup(value)) return to_int(Value(markup->content()));
  require_defined(value);
  if (is_whole(value)) return whole(value);
  if (value.is_float()) {
    const double number = value.as_number();
    if (std::isnan(number)) throw error("ValueError", "cannot convert float NaN to integer");
    if (std::isinf(number))
      throw error("OverflowError", "cannot convert float infinity to integer");
    if (number >= 9.2233720368547758e18 || number < -9.2233720368547758e18) {
      throw error("OverflowError", "integer overflow: the result does not fit in 64 bits");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_text()) {
    std::string_view text = base::trim(value.as_text());
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_' && i > 0 && i + 1 < text.size() &&
          std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        continue;
      }
      digits += text[i];
    }
    std::size_t at = 0;
    bool negative = false;
    if (at < digits.size() && (digits[at] == '+' || digits[at] == '-'))
      negative = digits[at++] == '-';
    if (at == digits.size()) {
      throw error("ValueError", "invalid literal for int() with base 10: {}", value.repr());
    }
    Wide number = 0;
    for (; at < digits.size(); ++at) {
      if (!std::isdigit(static_cast<unsigned char>(digits[at]))) {
        throw error("ValueError", "invalid literal for int() with base 10: {}", value.repr());
      }
      number = number * 10 + (digits[at] - '0');
      if (number > (static_cast<Wide>(1) << 64)) {
        throw error("OverflowError", "integer overflow: the result does not fit in 64 bits");
      }
    }
    if (negative) number = -number;
    if (number > std::numeric_limits<std::int64_t>::max() ||
        number < std::numeric_limits<std::int64_t>::min()) {
      throw error("OverflowError", "integer overflow: the result does not fit in 64 bits");
    }
    return static_cast<std::int64_t>(number);
  }
  throw error("TypeError",
              "int() argument must be a string, a bytes-like object or a real number, not '{}'",
              type_name(value));
}

double to_float(const Value& value) {
  if (const Markup* markup = as_markup(value)) return to_float(Value(markup->content()));
  require_defined(value);
  if (is_numeric(value)) return real(value);
  if (value.is_text()) {
    std::string text(base::trim(value.as_text()));
    std::string lowered = base::to_lower(text);
    std::string_view unsigned_text = lowered;
    if (!unsigned_text.empty() && (unsigned_text[0] == '+' || unsigned_text[0] == '-')) {
      unsigned_text.remove_prefix(1);
    }
    if (unsigned_text == "inf" || unsigned_text == "infinity" || unsigned_text == "nan") {
      const double special = unsigned_text == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                                    : std::numeric_limits<double>::infinity();
      return lowered[0] == '-' ? -special : special;
    }
    bool digits_seen = false;
    bool good = !text.empty();
    for (std::size_t i = 0; i < text.size() && good; ++i) {
      const char c = text[i];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        digits_seen = true;
      } else if (c == '_') {
        good = i > 0 && i + 1 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
               std::isdigit(static_cast<unsigned char>(text[i + 1]));
      } else if (!(c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
        good = false;
      }
    }
    std::string cleaned;
    for (char c : text) {
      if (c != '_') cleaned += c;
    }
    char* end = nullptr;
    const double number = good && digits_seen ? std::strtod(cleaned.c_str(), &end) : 0;
    if (!good || !digits_seen || end != cleaned.c_str() + cleaned.size()) {
      throw error("ValueError", "could not convert string to float: {}", value.repr());
    }
    return number;
  }
  throw error("TypeError", "float() argument must be a string or a real number, not '{}'",
              type_name(value));
}

// ---- Calls ----

const Value* Args::keyword(std::string_view name) const {
  for (const auto& [key, value] : keywords) {
    if (key == name) return &value;
  }
  return nullptr;
}

Params::Params(std::string_view function, Args& args, std::initializer_list<std::string_view> names,
               std::size_t required)
    : values_(names.size(), nullptr) {
  std::size_t index = 0;
  for (auto& value : args.positional) {
    if (index < values_.size()) {
      values_[index++] = &value;
    } else {
      rest.push_back(value);
    }
  }
  // Only a function without named parameters (cycler) takes any number of values.
  if (!rest.empty() && names.size() > 0) {
    throw error("TypeError", "{}() takes at most {} positional arguments ({} given)", function,
                names.size(), args.positional.size());
  }
  for (const auto& [key, value] : args.keywords) {
    const auto at = std::find(names.begin(), names.end(), key);
    if (at == names.end()) {
      throw error("TypeError", "{}() got an unexpected keyword argument '{}'", function, key);
    }
    const auto position = static_cast<std::size_t>(at - names.begin());
    if (values_[position] != nullptr) {
      throw error("TypeError", "{}() got multiple values for argument '{}'", function, key);
    }
    values_[position] = &value;
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (values_[i] == nullptr) {
      throw error("TypeError", "{}() missing required argument: '{}'", function,
                  *(names.begin() + static_cast<std::ptrdiff_t>(i)));
    }
  }
}

const Value& Params::get(std::size_t index) const {
  static const Value kNone;
  return values_[index] != nullptr ? *values_[index] : kNone;
}

Value Params::get_or(std::size_t index, const Value& fallback) const {
  return values_[index] != nullptr ? *values_[index] : fallback;
}

void no_arguments(std::string_view function, const Args& args) {
  const std::size_t given = args.positional.size() + args.keywords.size();
  if (given > 0) throw error("TypeError", "{}() takes no arguments ({} given)", function, given);
}

std::int64_t int_argument(const Value& value, std::string_view what) {
  require_defined(value);
  if (is_whole(value)) return whole(value);
  throw error("TypeError", "{} must be an integer, not '{}'", what, type_name(value));
}

// ---- Rendering ----

const Value* Render::lookup(int symbol) const {
  if (const Value* found = scope->find(symbol)) return found;
  const std::string& name = program.names[static_cast<std::size_t>(symbol)];
  if (const Value* found = context.find(name)) return found;
  const auto global = registry.globals.find(name);
  if (global != registry.globals.end()) return &global->second;
  if (name == "self") {
    // Made on first use, since few templates name it.
    if (self_reference.is_null())
      self_reference = make_template_reference(const_cast<Render&>(*this));
    return &self_reference;
  }
  return nullptr;
}

void Render::charge(std::size_t bytes) const {
  check_size(bytes);
  if (!budget->fits(bytes)) memory_exceeded();
}

void Render::memory_exceeded() const {
  // "limit" lets the caller name the setting that configured it beside the message.
  throw base::Error(
      "MemoryError",
      base::Map{{"message", fmt::format("the template would hold more than {} bytes of values",
                                        limits.max_memory)},
                {"limit", "memory"}});
}

void Render::check_size(std::size_t size) const {
  if (size > limits.max_output) {
    throw error("MemoryError", "the output would pass the limit of {} bytes", limits.max_output);
  }
}

}  // namespace jinja
