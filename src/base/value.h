#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/id.h"

namespace base {

class Map;
class Object;
class Value;
using List = std::vector<Value>;

// How deeply any parser or walker follows nested values before it throws RecursionError.
inline constexpr int kMaxDepth = 200;

// The data that playbooks own: arguments, results, the run environment.
//
// Lists and maps are shared handles, because steps and templates change the run environment in
// place: copying a Value copies the handle, and deep_copy() parts with the original. Asking for the
// wrong kind throws TypeError. A Value does no locking.
class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, floating, text, list, map, object };

  // NOLINTBEGIN(google-explicit-constructor): a Value is written as the literal that it holds.
  Value() = default;
  Value(std::nullptr_t) {}
  template <std::same_as<bool> B>
  Value(B flag) : data_(flag) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I number)
      : data_(static_cast<std::int64_t>(number)) {}
  Value(double number) : data_(number) {}
  Value(std::string text) : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  Value(List items);
  Value(Map entries);
  Value(const std::vector<std::string>& texts);
  template <std::derived_from<Object> O>
  Value(std::shared_ptr<O> object) : data_(std::shared_ptr<Object>(std::move(object))) {}
  template <class Tag>
  Value(Id<Tag> id) : data_(id.value) {}
  template <class T>
  Value(const std::optional<T>& maybe) : Value(maybe ? Value(*maybe) : Value()) {}
  // NOLINTEND(google-explicit-constructor)

  // A text is copied before it goes in: the variant's own copy cannot unwind from an allocation
  // that throws, and ends the process instead. What else a value holds copies without throwing.
  Value(const Value& other) : data_(copied(other.data_)) {}
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
  }
  Value& operator=(Value&&) noexcept = default;
  // The last handle on a list, map or object frees what it holds without deep recursion, however
  // deeply it nests.
  ~Value() {
    if (data_.index() >= kFirstHandle && last_handle()) release();
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_integer() const { return kind() == Kind::integer; }
  bool is_float() const { return kind() == Kind::floating; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_text() const { return kind() == Kind::text; }
  bool is_list() const { return kind() == Kind::list; }
  bool is_map() const { return kind() == Kind::map; }
  bool is_object() const { return kind() == Kind::object; }

  bool as_bool() const { return get<bool>("bool"); }
  std::int64_t as_integer() const { return get<std::int64_t>("int"); }
  // An integer or a float.
  double as_number() const {
    return is_integer() ? static_cast<double>(as_integer()) : get<double>("float");
  }
  const std::string& as_text() const { return get<std::string>("str"); }
  const List& as_list() const { return *get<std::shared_ptr<List>>("list"); }
  List& as_list() { return *get<std::shared_ptr<List>>("list"); }
  const Map& as_map() const { return *get<std::shared_ptr<Map>>("dict"); }
  Map& as_map() { return *get<std::shared_ptr<Map>>("dict"); }
  Object& as_object() const { return *get<std::shared_ptr<Object>>("object"); }

  // Lenient look-ups, for documents of unknown shape: what is no map has no entries, and what is
  // no list has no items.
  const Value& operator[](std::string_view key) const;  // null when absent
  const Value* find(std::string_view key) const;        // tells absent from null
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  Value get_or(std::string_view key, Value when_absent) const;
  const List& items() const;
  const Map& entries() const;

  // Strict access to a map: TypeError for another kind, KeyError for an absent key.
  const Value& at(std::string_view key) const;
  void set(std::string_view key, Value value);

  // False for null, false, zero and whatever is empty.
  bool truthy() const;
  // As a template prints it: a text as it is, anything else as repr().
  std::string text() const;
  // The literal form, {'a': True, 'b': None}, which parse_literal() reads back.
  std::string repr() const;
  // As templates name the kind: "str", "int", "dict", "NoneType".
  std::string_view type_name() const;
  // Booleans, floats (cut towards zero) and texts of digits convert; nothing else does.
  std::optional<std::int64_t> to_integer() const;

  // Shares nothing with the original. Objects become their plain data.
  Value deep_copy() const;

  // Strict: 1, 1.0 and true differ. The order of a map's keys does not count.
  friend bool operator==(const Value& left, const Value& right);
  friend std::ostream& operator<<(std::ostream& out, const Value& value);

 private:
  template <class T>
  const T& get(std::string_view wanted) const {
    if (const T* held = std::get_if<T>(&data_)) return *held;
    throw_wrong_kind(wanted);
  }
  [[noreturn]] void throw_wrong_kind(std::string_view wanted) const;
  using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                            std::shared_ptr<List>, std::shared_ptr<Map>, std::shared_ptr<Object>>;

  static Data copied(const Data& data) {
    if (const auto* text = std::get_if<std::string>(&data)) {
      return Data(std::in_place_type<std::string>, std::string(*text));
    }
    return data;
  }
  bool last_handle() const noexcept {
    if (const auto* list = std::get_if<std::shared_ptr<List>>(&data_)) {
      return list->use_count() == 1;
    }
    if (const auto* map = std::get_if<std::shared_ptr<Map>>(&data_)) return map->use_count() == 1;
    if (const auto* object = std::get_if<std::shared_ptr<Object>>(&data_)) {
      return object->use_count() == 1;
    }
    return false;
  }
  // Frees what the last handle holds.
  void release() noexcept;

  static constexpr std::size_t kFirstHandle = 5;  // the index of the list handle in `data_`

  Data data_;
};

// Equality as templates and conditions see it: 1, 1.0 and true are equal.
bool loosely_equal(const Value& left, const Value& right);

// Text keys to values, in insertion order. Any change invalidates pointers and iterators.
class Map {
 public:
  struct Entry {
    std::string key;
    Value value;
  };

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value& operator[](std::string_view key) const;  // null when absent

  // An existing key keeps its place.
  Value& set(std::string_view key, Value value);
  Value& set_default(std::string_view key, Value when_absent);
  void update(const Map& other);
  // Gives what was removed.
  std::optional<Value> erase(std::string_view key);
  void clear();

 private:
  void index_entry(std::size_t position);
  void rebuild_index();

  std::vector<Entry> entries_;
  // Open-addressed positions (plus one) into `entries_`; empty while a scan is faster.
  std::vector<std::uint32_t> index_;
};

// Templates may key a map by numbers, booleans, null and tuples. Such a key is held as a byte that
// no UTF-8 text contains, followed by its literal form; JSON writes it as a text.
std::string map_key(const Value& key);  // TypeError for a list or a map
// The literal form of a key that is no text; empty for a text key.
std::optional<std::string_view> key_literal(std::string_view key);

// A kind that exists only while a template runs: a tuple, a date, a macro. One that is left behind
// in the run environment is stored as its plain data.
class Object {
 public:
  virtual ~Object() = default;

  virtual std::string_view type_name() const = 0;
  virtual std::string repr() const = 0;
  virtual std::string text() const { return repr(); }
  virtual bool truthy() const { return true; }
  virtual bool equals(const Value& other) const;  // identity, unless overridden
  virtual Value plain() const { return text(); }
};

// Counts this thread's nesting in a walk over values, and throws RecursionError beyond kMaxDepth.
class DepthGuard {
 public:
  DepthGuard();
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// The shortest text that reads back as `number`: "1.0", "1e+16", "nan".
std::string float_text(double number);

}  // namespace base
