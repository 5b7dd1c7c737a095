#pragma once

// The kinds of expressions and statements that the parser builds.

#include <string>
#include <utility>
#include <vector>

#include "jinja/tree.h"

namespace jinja {

// ---- Expressions ----

struct Literal final : Expr {
  Value value;
  Value eval(Render& /*render*/) const override { return value; }
  const Value* ref(Render& /*render*/) const override { return &value; }
};

struct Name final : Expr {
  int symbol = -1;
  std::string name;
  Value eval(Render& render) const override;
  const Value* ref(Render& render) const override { return render.lookup(symbol); }
};

struct Attribute final : Expr {
  ExprPtr owner;
  std::string name;
  // Whether `name` is a method of maps, which the look-up finds before any key.
  bool map_method = false;
  Value eval(Render& render) const override;
  const Value* ref(Render& render) const override;
  bool is_attribute() const override { return true; }
};

struct Item final : Expr {
  ExprPtr owner;
  ExprPtr key;
  Value eval(Render& render) const override;
  const Value* ref(Render& render) const override;
};

struct Slice final : Expr {
  ExprPtr owner;
  ExprPtr start, stop, step;
  Value eval(Render& render) const override;
};

struct Call final : Expr {
  ExprPtr callee;
  CallArgs args;
  Value eval(Render& render) const override;
};

struct FilterCall final : Expr {
  ExprPtr subject;
  std::string name;
  FilterFn builtin = nullptr;
  const Filter* host = nullptr;
  CallArgs args;
  Value eval(Render& render) const override;
};

struct TestCall final : Expr {
  ExprPtr subject;
  std::string name;
  TestFn test = nullptr;
  CallArgs args;
  bool negated = false;
  Value eval(Render& render) const override;
};

struct Unary final : Expr {
  char op = '-';  // '-', '+' or '!' for not
  ExprPtr operand;
  Value eval(Render& render) const override;
};

struct Binary final : Expr {
  Op op = Op::add;
  ExprPtr left, right;
  Value eval(Render& render) const override;
};

struct Logical final : Expr {
  bool is_and = true;
  ExprPtr left, right;
  Value eval(Render& render) const override;
};

struct Compare final : Expr {
  ExprPtr first;
  std::vector<std::pair<Op, ExprPtr>> rest;
  Value eval(Render& render) const override;
};

struct Conditional final : Expr {
  ExprPtr test, yes, no;
  Value eval(Render& render) const override;
};

struct ListExpr final : Expr {
  std::vector<ExprPtr> items;
  bool tuple = false;
  Value eval(Render& render) const override;
};

struct DictExpr final : Expr {
  std::vector<std::pair<ExprPtr, ExprPtr>> entries;
  Value eval(Render& render) const override;
};

// The value that a filter block filters.
struct Placeholder final : Expr {
  Value eval(Render& render) const override;
};

// ---- Statements ----

// A run of text and `{{ ... }}` blocks with no statement between them.
struct OutputStmt final : Stmt {
  struct Part {
    std::string text;
    ExprPtr expr;  // null for text
    int line = 0;
  };
  std::vector<Part> parts;
  void run(Render& render) const override;
};

struct IfStmt final : Stmt {
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
  void run(Render& render) const override;
};

struct ForStmt final : Stmt {
  Target target;
  ExprPtr iterable;
  ExprPtr condition;
  Body body;
  Body otherwise;
  bool recursive = false;
  void run(Render& render) const override;
  // One pass over `items`; gives whether the body ran.
  void loop(Render& render, const Value& items, int depth) const;
};

struct SetStmt final : Stmt {
  Target target;
  ExprPtr value;
  void run(Render& render) const override;
};

struct SetBlockStmt final : Stmt {
  Target target;
  Body body;
  ExprPtr filter;  // over a Placeholder, or null
  void run(Render& render) const override;
};

struct DoStmt final : Stmt {
  ExprPtr expr;
  void run(Render& render) const override { expr->eval(render); }
};

struct WithStmt final : Stmt {
  std::vector<std::pair<Target, ExprPtr>> assignments;
  Body body;
  void run(Render& render) const override;
};

struct MacroStmt final : Stmt {
  const MacroDef* definition = nullptr;
  int symbol = -1;
  void run(Render& render) const override;
};

struct CallBlockStmt final : Stmt {
  ExprPtr call;  // a Call
  const MacroDef* caller = nullptr;
  void run(Render& render) const override;
};

// `{% autoescape on %}`: escapes what the body prints, unless it is Markup.
struct AutoescapeStmt final : Stmt {
  ExprPtr enabled;
  Body body;
  void run(Render& render) const override;
};

struct FilterBlockStmt final : Stmt {
  Body body;
  ExprPtr filter;  // over a Placeholder
  void run(Render& render) const override;
};

// `{% block %}`: renders in place, seeing the template's top-level names (and, when `scoped`,
// those around it too).
struct ScopeStmt final : Stmt {
  Body body;
  bool scoped = false;
  void run(Render& render) const override;
};

struct FlowStmt final : Stmt {
  Render::Flow flow = Render::Flow::break_loop;
  void run(Render& render) const override { render.flow = flow; }
};

}  // namespace jinja
