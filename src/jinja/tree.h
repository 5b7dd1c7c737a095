#pragma once

// The compiled form of a template: a tree of expressions and statements that render themselves.
// A tree is immutable once built, so that many threads render it at once; all state of a rendering
// lives in Render.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/engine.h"

namespace jinja {

struct Expr {
  int line = 0;
  virtual ~Expr() = default;
  virtual Value eval(Render& render) const = 0;
  // The stored value itself, without a copy, when the expression names one that exists.
  virtual const Value* ref(Render& /*render*/) const { return nullptr; }
  virtual bool is_attribute() const { return false; }
};
using ExprPtr = std::unique_ptr<Expr>;

struct Stmt {
  int line = 0;
  virtual ~Stmt() = default;
  virtual void run(Render& render) const = 0;
};
using Body = std::vector<std::unique_ptr<Stmt>>;

void run_body(Render& render, const Body& body);
// Runs `body` into a text of its own.
std::string capture(Render& render, const Body& body);

// The arguments of a call as written.
struct CallArgs {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  ExprPtr star;
  ExprPtr double_star;

  bool empty() const {
    return positional.empty() && keywords.empty() && star == nullptr && double_star == nullptr;
  }
  Args eval(Render& render) const;
};

// Where `set`, `for` and `with` put values: a name, a namespace attribute or a tuple of targets.
struct Target {
  enum class Kind : std::uint8_t { name, attribute, tuple } kind = Kind::name;
  int symbol = -1;
  std::string name;
  std::string attribute;
  std::vector<Target> items;

  void assign(Render& render, Scope& scope, Value value) const;
};

struct MacroDef {
  std::string name;
  std::vector<int> params;
  std::vector<std::string> param_names;
  // For the last params.size() - first_default parameters.
  std::vector<ExprPtr> defaults;
  Body body;
  int varargs_symbol = -1;
  int kwargs_symbol = -1;
  int caller_symbol = -1;
  bool catch_varargs = false;
  bool catch_kwargs = false;
  bool catch_caller = false;
  // The `caller` of a call block, which has no name of its own.
  bool anonymous = false;
  int line = 0;
};

class Template {
 public:
  Body body;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<MacroDef>> macros;
  int loop_symbol = -1;
  // The blocks by name, which `self` reaches.
  std::vector<std::pair<std::string, const Body*>> blocks;
  // A source that needs no rendering.
  std::string text;
  bool is_text = false;
  // The size of the last output, reserved up front the next time.
  mutable std::atomic<std::size_t> size_hint{0};
};

Value make_macro(Render& render, const MacroDef& definition);
Value make_template_reference(Render& render);

// Builds the tree; throws TemplateSyntaxError.
std::shared_ptr<Template> parse(std::string_view source, const Registry& registry,
                                const Limits& limits);

}  // namespace jinja
