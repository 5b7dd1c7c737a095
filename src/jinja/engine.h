#pragma once

// The engine's inner parts, shared by its .cpp files: the kinds that live only while a template
// runs, the state of one rendering, and the compiled tree.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/core.h>

#include "base/error.h"
#include "base/memory_budget.h"
#include "base/value.h"
#include "jinja/jinja.h"

namespace jinja {

using base::List;
using base::Map;
using base::Value;

// Room for the result of 64-bit arithmetic before it is checked.
__extension__ using Wide = __int128;
__extension__ using UWide = unsigned __int128;

struct Render;

template <class... Args>
base::Error error(std::string kind, fmt::format_string<Args...> text, Args&&... args) {
  return {std::move(kind), fmt::format(text, std::forward<Args>(args)...)};
}
// An error with the template line where it happened, unless it has one.
base::Error with_line(const base::Error& failure, int line);

// What the engine looks into beyond the plain kinds.
class Entity : public base::Object {
 public:
  virtual std::optional<Value> attribute(Render& render, std::string_view name) const;
  virtual std::optional<Value> item(Render& render, const Value& key) const;
  virtual bool callable() const { return false; }
  virtual Value call(Render& render, Args& args) const;
  // `this.name(args)`, when this has such a method.
  virtual std::optional<Value> method(Render& render, std::string_view name, Args& args) const;
  // Items when this is a sequence (a tuple).
  virtual const List* sequence() const { return nullptr; }
  // Negative, zero or positive; nullopt when the two do not compare.
  virtual std::optional<int> compare(const Value& other) const;
  // `this - other` and `this + other`, when defined.
  virtual std::optional<Value> subtract(const Value& other) const;
  virtual std::optional<Value> add(const Value& other) const;
};

// What a missing name or attribute gives: prints as nothing, is false, iterates as empty, and
// fails on anything else with the text in `hint`.
class Undefined final : public Entity {
 public:
  explicit Undefined(std::string hint) : hint_(std::move(hint)) {}
  std::string_view type_name() const override { return "Undefined"; }
  std::string repr() const override { return "Undefined"; }
  std::string text() const override { return ""; }
  bool truthy() const override { return false; }
  bool equals(const Value& other) const override;
  Value plain() const override { return {}; }
  std::optional<Value> attribute(Render& render, std::string_view name) const override;
  std::optional<Value> item(Render& render, const Value& key) const override;
  Value call(Render& render, Args& args) const override;
  [[noreturn]] void fail() const;
  const std::string& hint() const { return hint_; }

 private:
  std::string hint_;
};

Value undefined_name(std::string_view name);
Value undefined_attribute(const Value& owner, std::string_view name);
Value undefined_element(const Value& owner, const Value& key);
const Undefined* as_undefined(const Value& value);
inline bool is_undefined(const Value& value) {
  return value.is_object() && as_undefined(value) != nullptr;
}
// Throws the undefined error when `value` is undefined.
void require_defined(const Value& value);

class Tuple final : public Entity {
 public:
  explicit Tuple(List items) : items_(std::move(items)) {}
  std::string_view type_name() const override { return "tuple"; }
  std::string repr() const override;
  bool truthy() const override { return !items_.empty(); }
  bool equals(const Value& other) const override;
  Value plain() const override;
  const List* sequence() const override { return &items_; }
  std::optional<int> compare(const Value& other) const override;

 private:
  List items_;
};

Value make_tuple(List items);
// The items of a list or a tuple, else null.
const List* sequence_of(const Value& value);

// A text that is safe to put in HTML as it stands: what `escape` and `safe` give. Escaping it again
// changes nothing, and what is joined to it is escaped first. Everywhere else it is a text.
class Markup final : public Entity {
 public:
  explicit Markup(std::string text) : text_(std::move(text)) {}
  std::string_view type_name() const override { return "Markup"; }
  std::string repr() const override;
  std::string text() const override { return text_; }
  bool truthy() const override { return !text_.empty(); }
  bool equals(const Value& other) const override;
  Value plain() const override { return text_; }
  std::optional<int> compare(const Value& other) const override;
  const std::string& content() const { return text_; }

 private:
  std::string text_;
};

Value make_markup(std::string text);
const Markup* as_markup(const Value& value);
inline bool is_markup(const Value& value) {
  return value.is_object() && as_markup(value) != nullptr;
}
// A Markup as its plain text; any other value as it is.
inline Value unmarked(const Value& value) {
  if (const Markup* markup = value.is_object() ? as_markup(value) : nullptr) {
    return markup->content();
  }
  return value;
}
// The HTML form of a value: a Markup as it is, anything else escaped into one.
Value escape_value(const Value& value);
// What a Markup operation does to a text argument: escapes it. Other values pass.
Value escape_argument(const Value& value);

// A callable written in C++: a host function, a global such as `range`.
class NativeFunction final : public Entity {
 public:
  using Body = std::function<Value(Render&, Args&)>;
  NativeFunction(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  std::string_view type_name() const override { return "function"; }
  std::string repr() const override { return "<function " + name_ + ">"; }
  bool callable() const override { return true; }
  Value call(Render& render, Args& args) const override { return body_(render, args); }

 private:
  std::string name_;
  Body body_;
};

// A method of a plain value, looked up but not yet called: `text.upper`.
class BoundMethod final : public Entity {
 public:
  BoundMethod(Value self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
  std::string_view type_name() const override { return "builtin_function_or_method"; }
  std::string repr() const override;
  bool callable() const override { return true; }
  Value call(Render& render, Args& args) const override;

 private:
  Value self_;
  std::string name_;
};

// The object of `namespace(...)`, whose attributes `set` may assign.
class Namespace final : public Entity {
 public:
  explicit Namespace(Map entries) : entries_(std::move(entries)) {}
  std::string_view type_name() const override { return "Namespace"; }
  std::string repr() const override;
  std::optional<Value> attribute(Render& render, std::string_view name) const override;
  std::optional<Value> item(Render& render, const Value& key) const override;
  Value plain() const override { return Map(entries_); }
  void assign(std::string_view name, Value value);
  const Map& entries() const { return entries_; }

 private:
  Map entries_;
};

// The object of `cycler(*items)`: next() gives the items in turn and starts again after the last,
// `current` is the item that next() gives next, and reset() goes back to the first.
class Cycler final : public Entity, public std::enable_shared_from_this<Cycler> {
 public:
  explicit Cycler(List items) : items_(std::move(items)) {}
  std::string_view type_name() const override { return "Cycler"; }
  std::string repr() const override;
  std::optional<Value> attribute(Render& render, std::string_view name) const override;
  std::optional<Value> method(Render& render, std::string_view name, Args& args) const override;
  const List& items() const { return items_; }

 private:
  List items_;
  // Moved by next() and reset(), which templates call through the const handle of a value.
  mutable std::size_t position_ = 0;
};

// The object of `joiner(sep)`: a call gives "" the first time and `sep` every time after, to put
// between the parts of a text.
class Joiner final : public Entity {
 public:
  explicit Joiner(Value separator) : separator_(std::move(separator)) {}
  std::string_view type_name() const override { return "Joiner"; }
  std::string repr() const override { return "<Joiner>"; }
  bool callable() const override { return true; }
  Value call(Render& render, Args& args) const override;
  const Value& separator() const { return separator_; }

 private:
  Value separator_;
  // Set by the first call, which templates make through the const handle of a value.
  mutable bool called_ = false;
};

// ---- Values as the template language sees them (ops.cpp) ----

enum class Op : std::uint8_t {
  add,
  sub,
  mul,
  div,
  floordiv,
  mod,
  pow,
  concat,
  eq,
  ne,
  lt,
  le,
  gt,
  ge,
  in,
  not_in
};

// The text that `{{ value }}` prints and `~` joins.
std::string to_text(const Value& value);
void append_text(std::string& out, const Value& value);
// What `{{ value }}` writes: the text, escaped when autoescaping and the value is no Markup.
void print_value(Render& render, std::string& out, const Value& value);
// A captured body as its value: Markup when autoescaping, else the text.
Value captured(const Render& render, std::string text);
// What a macro, a caller, a block called through `self` and a block `set` give: Markup when the
// rendering autoescapes where it runs now, whichever setting their body was written under.
Value captured_here(const Render& render, std::string text);
// The literal form, as in a printed list.
std::string to_repr(const Value& value);
bool truthy(const Value& value);
bool equal(const Value& left, const Value& right);
// Negative, zero or positive; TypeError when the kinds do not compare with `<`.
int compare(const Value& left, const Value& right, std::string_view op = "<");
bool contains(const Value& container, const Value& item);
// Throws ValueError when putting `added` into `container` would make it hold itself, a cycle that
// could never be printed nor freed.
void refuse_cycle(const void* container, const Value& added);
Value arithmetic(Render& render, Op op, const Value& left, const Value& right);
Value negate(const Value& value);
Value positive(const Value& value);
// Python's name for the kind: "int", "str", "dict", "NoneType".
std::string type_name(const Value& value);
bool is_callable(const Value& value);
Value call(Render& render, const Value& callee, Args& args);

// `owner.name` and `owner[key]`, looked up the two ways round as the language does.
Value get_attribute(Render& render, const Value& owner, std::string_view name);
Value get_item(Render& render, const Value& owner, const Value& key);
Value get_slice(const Value& owner, const Value& start, const Value& stop, const Value& step);
// The key of a map entry as a value: a number, a tuple, or the text itself.
Value key_value(const std::string& key);
std::string key_of(const Value& key);
// What a for loop visits: items of a sequence, keys of a map, characters of a text.
List iterate(const Value& value);
std::size_t text_length(std::string_view text);
std::int64_t length(const Value& value);
// As Python's int() and float() of a number, a boolean or a text; TypeError or ValueError else.
std::int64_t to_int(const Value& value);
double to_float(const Value& value);
Value checked_int(Render& render, Wide number);

// ---- Calls ----

// Binds a call's arguments to named parameters, as a Python function would.
class Params {
 public:
  Params(std::string_view function, Args& args, std::initializer_list<std::string_view> names,
         std::size_t required = 0);
  bool has(std::size_t index) const { return values_[index] != nullptr; }
  const Value& get(std::size_t index) const;
  Value get_or(std::size_t index, const Value& fallback) const;
  // Positional values beyond the named ones, when the function takes them.
  List rest;

 private:
  boost::container::small_vector<const Value*, 6> values_;
};

std::int64_t int_argument(const Value& value, std::string_view what);
// For functions that take nothing: TypeError when a call passes something.
void no_arguments(std::string_view function, const Args& args);

// ---- One rendering ----

struct Scope {
  const Scope* parent = nullptr;
  std::vector<std::pair<int, Value>> vars;
  // Tells this scope from a later one at the same address; the root's is 0.
  std::uint64_t serial = 0;

  const Value* find(int symbol) const {
    for (const auto& [id, value] : vars) {
      if (id == symbol) return &value;
    }
    return parent != nullptr ? parent->find(symbol) : nullptr;
  }
  void set(int symbol, Value value) {
    for (auto& [id, held] : vars) {
      if (id == symbol) {
        held = std::move(value);
        return;
      }
    }
    vars.emplace_back(symbol, std::move(value));
  }
};

class Template;
struct Builtins;

struct Render {
  const Template& program;
  const Registry& registry;
  const Limits& limits;
  const Map& context;
  const base::Deadline& deadline;

  std::string* out = nullptr;
  Scope root;
  Scope* scope = &root;
  // The value that a filter block filters.
  const Value* placeholder = nullptr;
  int depth = 0;
  int line = 0;
  std::int64_t iterations = 0;
  // Inside `{% autoescape true %}`: printed values are escaped unless they are Markup. A macro
  // body runs under the setting of the place where the macro was defined.
  bool autoescape = false;
  // The setting of the innermost `{% autoescape %}` that the rendering is in now, which a macro
  // call leaves as it is: see captured_here.
  bool autoescape_here = false;
  enum class Flow : std::uint8_t { normal, break_loop, continue_loop } flow = Flow::normal;
  // Alive while the rendering runs; macros that outlive it refuse to run.
  std::shared_ptr<Render*> alive;
  // Where the rendering's stack began, to bound how much of it calls take.
  const char* stack_base = nullptr;
  // The serials of the scopes that exist, oldest first: scopes come and go as a stack.
  std::vector<std::uint64_t> live;
  std::uint64_t next_serial = 0;

  bool is_live(std::uint64_t serial) const {
    return serial == 0 || std::binary_search(live.begin(), live.end(), serial);
  }

  void count_iteration() {
    if (++iterations > limits.max_iterations) {
      throw error("RuntimeError", "the template ran more than {} loop iterations",
                  limits.max_iterations);
    }
    if ((iterations & 63) == 0) {
      deadline.check();
      if (budget->exceeded()) memory_exceeded();
    }
  }
  void check_size(std::size_t size) const;
  // Refuses to make a value of `bytes` that would not fit in the rendering's memory budget, before
  // it is made. What is made counts against the budget by itself.
  void charge(std::size_t bytes) const;
  [[noreturn]] void memory_exceeded() const;
  // Counts every allocation of the rendering's thread, against max_memory.
  const base::MemoryBudget* budget = nullptr;
  void write(std::string_view text) {
    out->append(text);
    if (out->size() > limits.max_output) check_size(out->size());
  }
  // Looks a name up in the scopes, the context and the globals.
  const Value* lookup(int symbol) const;
  mutable Value self_reference;
};

// A scope that lives on the stack for one block, known to the rendering while it exists.
struct LocalScope : Scope {
  LocalScope(Render& render, const Scope* outer) : render_(render) {
    parent = outer;
    serial = ++render.next_serial;
    render.live.push_back(serial);
  }
  ~LocalScope() { render_.live.pop_back(); }
  LocalScope(const LocalScope&) = delete;
  LocalScope& operator=(const LocalScope&) = delete;

 private:
  Render& render_;
};

// Name, then the host's registrations.
struct Registry {
  std::unordered_map<std::string, Value> globals;
  std::unordered_map<std::string, Filter> filters;
};

using FilterFn = Value (*)(Render&, const Value&, Args&);
using TestFn = bool (*)(Render&, const Value&, Args&);
FilterFn find_filter(std::string_view name);
// Calls a built-in filter, carrying the safe mark of a Markup as the filter does.
Value run_filter(Render& render, std::string_view name, FilterFn filter, const Value& value,
                 Args& args);
TestFn find_test(std::string_view name);
// A built-in global function or object: range, dict, namespace, cycler, joiner, arrow, toDict.
std::optional<Value> find_builtin_global(std::string_view name);
// A method of a plain value: "abc".upper(), list.append(x), dict.items().
std::optional<Value> call_method(Render& render, const Value& self, std::string_view name,
                                 Args& args);
bool has_method(const Value& self, std::string_view name);

// Python's `text % values` and `text.format(...)`.
std::string percent_format(Render& render, std::string_view format, const Value& values);
std::string brace_format(Render& render, std::string_view format, Args& args);

// A template's text as the engine reads it, line breaks normalised (see normalise_line_breaks).
std::string read_text(std::string_view source);

// Turns a text into a structured value: JSON, else the literal form. Other values pass.
Value to_dict(const Value& value);

// Dates (dates.cpp).
Value arrow_module();

}  // namespace jinja
