#include "base/value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <ostream>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/text.h"

namespace base {
namespace {

// Marks a map key that holds the literal form of a key which is no text.
constexpr char kLiteralKeyMark = '\xFF';
// Up to this many entries a map finds its keys by scanning, which beats hashing.
constexpr std::size_t kScanLimit = 8;

const Value& null_value() {
  static const Value null;
  return null;
}

const List& empty_list() {
  static const List empty;
  return empty;
}

const Map& empty_map() {
  static const Map empty;
  return empty;
}

std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

void append_escape(std::string& out, char32_t code_point) {
  static constexpr char kHex[] = "0123456789abcdef";
  int digits = 8;
  if (code_point < 0x100) {
    out += "\\x";
    digits = 2;
  } else if (code_point < 0x10000) {
    out += "\\u";
    digits = 4;
  } else {
    out += "\\U";
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(code_point >> shift) & 0xF];
}

// Quoted as the template engine's host language quotes a text: single quotes, unless the text
// holds a single quote and no double quote.
void append_text_repr(std::string& out, std::string_view text) {
  const bool double_quoted = contains(text, "'") && !contains(text, "\"");
  const char quote = double_quoted ? '"' : '\'';
  out += quote;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t start = position;
    const char32_t code_point = next_code_point(text, position);
    switch (code_point) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (code_point == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (!is_printable(code_point)) {
      append_escape(out, code_point);
    } else if (code_point == 0xFFFD) {
      out += "\xEF\xBF\xBD";  // also in place of bytes that are no UTF-8
    } else {
      out.append(text.substr(start, position - start));
    }
  }
  out += quote;
}

void append_key_repr(std::string& out, std::string_view key) {
  if (const auto literal = key_literal(key)) {
    out += *literal;
  } else {
    append_text_repr(out, key);
  }
}

void append_repr(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: out += "None"; return;
    case Value::Kind::boolean: out += value.as_bool() ? "True" : "False"; return;
    case Value::Kind::integer: out += std::to_string(value.as_integer()); return;
    case Value::Kind::floating: out += float_text(value.as_number()); return;
    case Value::Kind::text: append_text_repr(out, value.as_text()); return;
    case Value::Kind::object: out += value.as_object().repr(); return;
    case Value::Kind::list: {
      const DepthGuard guard;
      out += '[';
      bool first = true;
      for (const Value& item : value.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::map: {
      const DepthGuard guard;
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_key_repr(out, key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
  }
}

// Exactly, as the host language compares an int with a float.
bool same_number(std::int64_t integer, double number) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(number >= -kLimit && number < kLimit) || number != std::trunc(number)) return false;
  return static_cast<std::int64_t>(number) == integer;
}

bool loosely_equal_numbers(const Value& left, const Value& right) {
  const auto integer_of = [](const Value& value) {
    return value.is_bool() ? std::int64_t{value.as_bool()} : value.as_integer();
  };
  const bool left_float = left.is_float();
  const bool right_float = right.is_float();
  if (left_float && right_float) return left.as_number() == right.as_number();
  if (left_float) return same_number(integer_of(right), left.as_number());
  if (right_float) return same_number(integer_of(left), right.as_number());
  return integer_of(left) == integer_of(right);
}

// Both maps have the same keys, and `same` holds for the values of each.
template <class Same>
bool same_entries(const Map& left, const Map& right, Same same) {
  if (left.size() != right.size()) return false;
  for (const auto& [key, value] : left) {
    const Value* other = right.find(key);
    if (other == nullptr || !same(value, *other)) return false;
  }
  return true;
}

template <class Same>
bool same_items(const List& left, const List& right, Same same) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(), same);
}

// Python's int() on a text: blanks around, a sign, digits with single underscores between them.
std::optional<std::int64_t> integer_of_text(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string digits = negative ? "-" : "";
  bool after_digit = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits += c;
      after_digit = true;
    } else if (c == '_' && after_digit) {
      after_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!after_digit) return std::nullopt;
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return result;
}

thread_local int walk_depth = 0;

// How many levels of nested values this thread is freeing inside one another's destructors: a
// shallow value is freed in place, and below this depth the rest goes by a list.
constexpr int kFreedInPlace = 64;
thread_local int freeing_depth = 0;

// The values whose last handle this thread is releasing below that depth, while it releases them:
// a nested value whose last handle goes joins the list instead of being freed inside its parent's
// destructor.
thread_local List* releasing = nullptr;

}  // namespace

void Value::release() noexcept {
  static_assert(
      std::is_same_v<std::variant_alternative_t<kFirstHandle, Data>, std::shared_ptr<List>>);
  if (releasing != nullptr) {
    // Without room on the list it is freed here after all, one level deeper.
    try {
      releasing->push_back(std::move(*this));
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
    return;
  }
  if (freeing_depth < kFreedInPlace) {
    ++freeing_depth;
    data_.emplace<std::monostate>();
    --freeing_depth;
    return;
  }
  List pending;
  releasing = &pending;
  try {
    pending.push_back(std::move(*this));
  } catch (...) {
    releasing = nullptr;
    return;
  }
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    next.data_.emplace<std::monostate>();
  }
  releasing = nullptr;
}

Value::Value(List items) : data_(std::make_shared<List>(std::move(items))) {}

Value::Value(Map entries) : data_(std::make_shared<Map>(std::move(entries))) {}

Value::Value(const std::vector<std::string>& texts) : Value(List(texts.begin(), texts.end())) {}

const Value& Value::operator[](std::string_view key) const {
  const Value* found = find(key);
  return found != nullptr ? *found : null_value();
}

const Value* Value::find(std::string_view key) const {
  return is_map() ? as_map().find(key) : nullptr;
}

Value Value::get_or(std::string_view key, Value when_absent) const {
  if (const Value* found = find(key)) return *found;
  return when_absent;
}

const List& Value::items() const { return is_list() ? as_list() : empty_list(); }

const Map& Value::entries() const { return is_map() ? as_map() : empty_map(); }

const Value& Value::at(std::string_view key) const {
  const Value* found = as_map().find(key);
  if (found == nullptr) {
    std::string quoted;
    append_key_repr(quoted, key);
    throw Error("KeyError", quoted);
  }
  return *found;
}

void Value::set(std::string_view key, Value value) { as_map().set(key, std::move(value)); }

bool Value::truthy() const {
  switch (kind()) {
    case Kind::null: return false;
    case Kind::boolean: return as_bool();
    case Kind::integer: return as_integer() != 0;
    case Kind::floating: return as_number() != 0.0;
    case Kind::text: return !as_text().empty();
    case Kind::list: return !as_list().empty();
    case Kind::map: return !as_map().empty();
    case Kind::object: return as_object().truthy();
  }
  return false;
}

std::string Value::text() const {
  if (is_text()) return as_text();
  if (is_object()) return as_object().text();
  return repr();
}

std::string Value::repr() const {
  std::string out;
  append_repr(out, *this);
  return out;
}

std::string_view Value::type_name() const {
  switch (kind()) {
    case Kind::null: return "NoneType";
    case Kind::boolean: return "bool";
    case Kind::integer: return "int";
    case Kind::floating: return "float";
    case Kind::text: return "str";
    case Kind::list: return "list";
    case Kind::map: return "dict";
    case Kind::object: return as_object().type_name();
  }
  return "object";
}

std::optional<std::int64_t> Value::to_integer() const {
  switch (kind()) {
    case Kind::boolean: return as_bool() ? 1 : 0;
    case Kind::integer: return as_integer();
    case Kind::floating: {
      const double number = std::trunc(as_number());
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      if (!(number >= -kLimit && number < kLimit)) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    case Kind::text: return integer_of_text(as_text());
    default: return std::nullopt;
  }
}

Value Value::deep_copy() const {
  switch (kind()) {
    case Kind::list: {
      const DepthGuard guard;
      List copy;
      copy.reserve(as_list().size());
      for (const Value& item : as_list()) copy.push_back(item.deep_copy());
      return copy;
    }
    case Kind::map: {
      const DepthGuard guard;
      Map copy;
      for (const auto& [key, item] : as_map()) copy.set(key, item.deep_copy());
      return copy;
    }
    case Kind::object: {
      const DepthGuard guard;
      return as_object().plain().deep_copy();
    }
    default: return *this;
  }
}

bool operator==(const Value& left, const Value& right) {
  using Kind = Value::Kind;
  if (left.kind() != right.kind()) return false;
  switch (left.kind()) {
    case Kind::null: return true;
    case Kind::boolean: return left.as_bool() == right.as_bool();
    case Kind::integer: return left.as_integer() == right.as_integer();
    case Kind::floating: return left.as_number() == right.as_number();
    case Kind::text: return left.as_text() == right.as_text();
    case Kind::object: return left.as_object().equals(right);
    case Kind::list: {
      if (&left.as_list() == &right.as_list()) return true;
      const DepthGuard guard;
      return same_items(left.as_list(), right.as_list(),
                        [](const Value& a, const Value& b) { return a == b; });
    }
    case Kind::map: {
      if (&left.as_map() == &right.as_map()) return true;
      const DepthGuard guard;
      return same_entries(left.as_map(), right.as_map(),
                          [](const Value& a, const Value& b) { return a == b; });
    }
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << value.repr(); }

void Value::throw_wrong_kind(std::string_view wanted) const {
  throw type_error("expected {}, got {}", wanted, type_name());
}

bool loosely_equal(const Value& left, const Value& right) {
  if (left.is_object()) return left.as_object().equals(right);
  if (right.is_object()) return right.as_object().equals(left);
  const auto numeric = [](const Value& value) { return value.is_number() || value.is_bool(); };
  if (numeric(left) && numeric(right)) return loosely_equal_numbers(left, right);
  if (left.kind() != right.kind()) return false;
  if (left.is_list()) {
    const DepthGuard guard;
    return same_items(left.as_list(), right.as_list(), loosely_equal);
  }
  if (left.is_map()) {
    const DepthGuard guard;
    return same_entries(left.as_map(), right.as_map(), loosely_equal);
  }
  return left == right;
}

Map::Map(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) set(entry.key, entry.value);
}

const Value* Map::find(std::string_view key) const {
  if (index_.empty()) {
    for (const Entry& entry : entries_) {
      if (entry.key == key) return &entry.value;
    }
    return nullptr;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash_of(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = index_[slot];
    if (held == 0) return nullptr;
    const Entry& entry = entries_[held - 1];
    if (entry.key == key) return &entry.value;
  }
}

Value* Map::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Map&>(*this).find(key));
}

const Value& Map::operator[](std::string_view key) const {
  const Value* found = find(key);
  return found != nullptr ? *found : null_value();
}

Value& Map::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.push_back({std::string(key), std::move(value)});
  index_entry(entries_.size() - 1);
  return entries_.back().value;
}

Value& Map::set_default(std::string_view key, Value when_absent) {
  if (Value* existing = find(key)) return *existing;
  return set(key, std::move(when_absent));
}

void Map::update(const Map& other) {
  if (&other == this) return;
  for (const Entry& entry : other) set(entry.key, entry.value);
}

std::optional<Value> Map::erase(std::string_view key) {
  std::size_t position = 0;
  if (index_.empty()) {
    while (position < entries_.size() && entries_[position].key != key) ++position;
    if (position == entries_.size()) return std::nullopt;
  } else {
    // Backward-shift deletion: later members of the probe run move up into the hole, so that no
    // search stops early at it.
    const std::size_t mask = index_.size() - 1;
    std::size_t hole = hash_of(key) & mask;
    while (true) {
      if (index_[hole] == 0) return std::nullopt;
      if (entries_[index_[hole] - 1].key == key) break;
      hole = (hole + 1) & mask;
    }
    position = index_[hole] - 1;
    index_[hole] = 0;
    for (std::size_t slot = (hole + 1) & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
      const std::size_t home = hash_of(entries_[index_[slot] - 1].key) & mask;
      // The entry stays when its home lies cyclically after the hole, up to its own slot.
      const bool stays =
          hole < slot ? (home > hole && home <= slot) : (home > hole || home <= slot);
      if (stays) continue;
      index_[hole] = index_[slot];
      index_[slot] = 0;
      hole = slot;
    }
    for (std::uint32_t& held : index_) {
      if (held > position + 1) --held;
    }
  }
  std::optional<Value> removed = std::move(entries_[position].value);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  if (entries_.size() <= kScanLimit) index_.clear();
  return removed;
}

void Map::clear() {
  entries_.clear();
  index_.clear();
}

void Map::index_entry(std::size_t position) {
  if (entries_.size() <= kScanLimit) return;
  if (index_.empty() || entries_.size() * 2 > index_.size()) {
    rebuild_index();
    return;
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash_of(entries_[position].key) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(position + 1);
}

void Map::rebuild_index() {
  index_.clear();
  if (entries_.size() <= kScanLimit) return;
  index_.assign(std::bit_ceil(entries_.size() * 2), 0);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t position = 0; position < entries_.size(); ++position) {
    std::size_t slot = hash_of(entries_[position].key) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(position + 1);
  }
}

std::string map_key(const Value& key) {
  if (key.is_text()) return key.as_text();
  if (key.is_list() || key.is_map()) throw type_error("unhashable type: '{}'", key.type_name());
  std::string held(1, kLiteralKeyMark);
  append_repr(held, key);
  return held;
}

std::optional<std::string_view> key_literal(std::string_view key) {
  if (key.empty() || key.front() != kLiteralKeyMark) return std::nullopt;
  return key.substr(1);
}

bool Object::equals(const Value& other) const {
  return other.is_object() && &other.as_object() == this;
}

DepthGuard::DepthGuard() {
  if (walk_depth >= kMaxDepth) {
    throw Error("RecursionError", fmt::format("values nest deeper than {} levels", kMaxDepth));
  }
  ++walk_depth;
}

DepthGuard::~DepthGuard() { --walk_depth; }

std::string float_text(double number) {
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  // The shortest digits that read back, as d.ddde±x, rearranged as the host language writes them:
  // positional from 1e-4 up to 1e16, else with an exponent of at least two digits.
  char buffer[40];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::string out;
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific.front());
  if (e > 1) digits.append(scientific.substr(2, e - 2));
  const bool negative_exponent = scientific[e + 1] == '-';
  int exponent = 0;
  std::from_chars(scientific.data() + e + 2, scientific.data() + scientific.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  const auto length = static_cast<int>(digits.size());
  if (exponent < -4 || exponent >= 16) {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (length <= exponent + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
    out += ".0";
  } else {
    const std::size_t point = static_cast<std::size_t>(exponent) + 1;
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
  return out;
}

}  // namespace base
