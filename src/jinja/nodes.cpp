#include "jinja/nodes.h"

#include "base/deadline.h"

namespace jinja {
namespace {

// Puts a scope in place for the life of a block, however the block ends.
// Sets a field of the render for as long as it lives, and then puts back what it held.
template <class T>
class Restoring {
 public:
  Restoring(T& field, T value) : field_(field), saved_(field) { field_ = value; }
  ~Restoring() { field_ = saved_; }
  Restoring(const Restoring&) = delete;
  Restoring& operator=(const Restoring&) = delete;

 private:
  T& field_;
  T saved_;
};

// The render's scope.
class ScopeSwap : public Restoring<Scope*> {
 public:
  ScopeSwap(Render& render, Scope* scope) : Restoring(render.scope, scope) {}
};

// The stack that one rendering may take, well within a thread's usual 8 MiB.
constexpr std::size_t kStackBudget = 2 * 1024 * 1024;

class CallDepth {
 public:
  explicit CallDepth(Render& render) : render_(render) {
    // Deep expressions inside deep calls could still exhaust the thread's stack.
    const auto* here = static_cast<const char*>(__builtin_frame_address(0));
    const auto used =
        static_cast<std::size_t>(render.stack_base > here ? render.stack_base - here : 0);
    if (++render.depth > render.limits.max_call_depth || used > kStackBudget) {
      --render.depth;
      throw error("RecursionError", "maximum recursion depth exceeded");
    }
  }
  ~CallDepth() { --render_.depth; }
  CallDepth(const CallDepth&) = delete;
  CallDepth& operator=(const CallDepth&) = delete;

 private:
  Render& render_;
};

// The `loop` of a for loop.
class LoopInfo final : public Entity {
 public:
  LoopInfo(const ForStmt& statement, Scope* outer, int depth)
      : statement_(statement), outer_(outer), depth0_(depth) {}

  std::string_view type_name() const override { return "LoopContext"; }
  std::string repr() const override {
    return fmt::format("<LoopContext {}/{}>", index0 + 1, length);
  }
  bool callable() const override { return statement_.recursive; }

  std::optional<Value> attribute(Render& /*render*/, std::string_view name) const override {
    if (name == "index") return index0 + 1;
    if (name == "index0") return index0;
    if (name == "revindex") return length - index0;
    if (name == "revindex0") return length - index0 - 1;
    if (name == "first") return index0 == 0;
    if (name == "last") return index0 + 1 == length;
    if (name == "length") return length;
    if (name == "depth") return depth0_ + 1;
    if (name == "depth0") return depth0_;
    if (name == "previtem") {
      if (index0 == 0) return Value(std::make_shared<Undefined>("there is no previous item"));
      return (*items)[static_cast<std::size_t>(index0 - 1)];
    }
    if (name == "nextitem") {
      if (index0 + 1 >= static_cast<std::int64_t>(items->size())) {
        return Value(std::make_shared<Undefined>("there is no next item"));
      }
      return (*items)[static_cast<std::size_t>(index0 + 1)];
    }
    if (name == "cycle" || name == "changed") {
      return Value(std::make_shared<BoundMethod>(Value(), std::string(name)));
    }
    return std::nullopt;
  }

  std::optional<Value> method(Render& /*render*/, std::string_view name,
                              Args& args) const override {
    if (name == "cycle") {
      if (args.positional.empty()) throw error("TypeError", "no items for cycling given");
      const auto size = static_cast<std::int64_t>(args.positional.size());
      return args.positional[static_cast<std::size_t>(index0 % size)];
    }
    if (name == "changed") {
      Value now =
          args.positional.size() == 1 ? args.positional.front() : make_tuple(args.positional);
      if (has_last_ && equal(last_, now)) return false;
      last_ = std::move(now);
      has_last_ = true;
      return true;
    }
    return std::nullopt;
  }

  Value call(Render& render, Args& args) const override {
    if (!statement_.recursive || !active) {
      return Entity::call(render, args);
    }
    if (args.positional.size() != 1 || !args.keywords.empty()) {
      throw error("TypeError", "loop() takes exactly one argument");
    }
    CallDepth depth(render);
    std::string output;
    {
      const Restoring<std::string*> into(render.out, &output);
      const ScopeSwap swap(render, outer_);
      statement_.loop(render, args.positional.front(), depth0_ + 1);
    }
    return output;
  }

  std::int64_t index0 = 0;
  std::int64_t length = 0;
  const List* items = nullptr;
  bool active = true;

 private:
  const ForStmt& statement_;
  Scope* outer_;
  int depth0_;
  mutable Value last_;
  mutable bool has_last_ = false;
};

// A macro, or the `caller` of a call block.
class Macro final : public Entity {
 public:
  Macro(const MacroDef& definition, std::weak_ptr<Render*> alive, const Scope* home,
        std::shared_ptr<Scope> closure, bool autoescape)
      : autoescape_(autoescape),
        definition_(definition),
        alive_(std::move(alive)),
        home_(home),
        home_serial_(home->serial),
        closure_(std::move(closure)) {}

  std::string_view type_name() const override { return "Macro"; }
  std::string repr() const override {
    return definition_.anonymous ? "<Macro anonymous>" : "<Macro '" + definition_.name + "'>";
  }
  bool callable() const override { return true; }
  Value plain() const override { return repr(); }

  std::optional<Value> attribute(Render& /*render*/, std::string_view name) const override {
    if (name == "name") return definition_.anonymous ? Value() : Value(definition_.name);
    if (name == "arguments") {
      List names;
      for (const auto& param : definition_.param_names) names.emplace_back(param);
      return make_tuple(std::move(names));
    }
    if (name == "catch_kwargs") return definition_.catch_kwargs;
    if (name == "catch_varargs") return definition_.catch_varargs;
    if (name == "caller") return definition_.catch_caller;
    return std::nullopt;
  }

  Value call(Render& render, Args& args) const override {
    const auto alive = alive_.lock();
    if (alive == nullptr || *alive != &render) {
      throw error("RuntimeError", "the macro '{}' belongs to another rendering", definition_.name);
    }
    CallDepth depth(render);
    // Names of the defining block as they are now, while it exists; as they were, after.
    const Scope* outer = render.is_live(home_serial_) ? home_ : closure_.get();
    LocalScope scope(render, outer);
    std::string text;
    {
      // The body escapes as the place where the macro was defined does.
      const Restoring<bool> escaping(render.autoescape, autoescape_);
      bind(render, scope, args);
      ScopeSwap swap(render, &scope);
      text = capture(render, definition_.body);
    }
    // Whether it comes back safe is the caller's setting.
    return captured_here(render, std::move(text));
  }

 private:
  void bind(Render& render, Scope& scope, Args& args) const {
    const auto& names = definition_.param_names;
    const std::size_t count = names.size();
    std::vector<bool> given(count, false);
    List extra;
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
      if (i < count) {
        scope.set(definition_.params[i], std::move(args.positional[i]));
        given[i] = true;
      } else if (definition_.catch_varargs) {
        extra.push_back(std::move(args.positional[i]));
      } else {
        throw error("TypeError", "macro '{}' takes not more than {} argument(s)", definition_.name,
                    count);
      }
    }
    Map keywords;
    Value caller = Value(std::make_shared<Undefined>("'caller' is undefined"));
    for (auto& [name, value] : args.keywords) {
      const auto at = std::find(names.begin(), names.end(), name);
      if (at != names.end()) {
        const auto index = static_cast<std::size_t>(at - names.begin());
        if (given[index]) {
          throw error("TypeError", "macro '{}' got multiple values for argument '{}'",
                      definition_.name, name);
        }
        scope.set(definition_.params[index], std::move(value));
        given[index] = true;
      } else if (name == "caller" && definition_.catch_caller) {
        caller = std::move(value);
      } else if (definition_.catch_kwargs) {
        keywords.set(name, std::move(value));
      } else {
        throw error("TypeError", "macro '{}' takes no keyword argument '{}'", definition_.name,
                    name);
      }
    }
    const std::size_t first_default = count - definition_.defaults.size();
    ScopeSwap swap(render, &scope);
    for (std::size_t i = 0; i < count; ++i) {
      if (given[i]) continue;
      if (i >= first_default) {
        scope.set(definition_.params[i], definition_.defaults[i - first_default]->eval(render));
      } else {
        scope.set(
            definition_.params[i],
            Value(std::make_shared<Undefined>("parameter '" + names[i] + "' was not provided")));
      }
    }
    if (definition_.catch_varargs)
      scope.set(definition_.varargs_symbol, make_tuple(std::move(extra)));
    if (definition_.catch_kwargs) scope.set(definition_.kwargs_symbol, std::move(keywords));
    if (definition_.catch_caller) scope.set(definition_.caller_symbol, std::move(caller));
  }

  bool autoescape_;
  const MacroDef& definition_;
  std::weak_ptr<Render*> alive_;
  const Scope* home_;
  std::uint64_t home_serial_;
  std::shared_ptr<Scope> closure_;
};

Value undefined_or(const Value* found, const std::string& name) {
  return found != nullptr ? *found : undefined_name(name);
}

}  // namespace

// ---- Expressions ----

Value Name::eval(Render& render) const { return undefined_or(render.lookup(symbol), name); }

Value Attribute::eval(Render& render) const {
  if (const Value* held = owner->ref(render)) return get_attribute(render, *held, name);
  return get_attribute(render, owner->eval(render), name);
}

const Value* Attribute::ref(Render& render) const {
  const Value* held = owner->ref(render);
  if (held == nullptr || !held->is_map() || map_method) return nullptr;
  return held->as_map().find(name);
}

Value Item::eval(Render& render) const {
  Value subject = owner->eval(render);
  return get_item(render, subject, key->eval(render));
}

const Value* Item::ref(Render& render) const {
  const auto* constant = dynamic_cast<const Literal*>(key.get());
  if (constant == nullptr) return nullptr;
  const Value* held = owner->ref(render);
  if (held == nullptr) return nullptr;
  if (held->is_map()) {
    return constant->value.is_text() ? held->as_map().find(constant->value.as_text()) : nullptr;
  }
  if (held->is_list() && constant->value.is_integer()) {
    const auto& items = held->as_list();
    std::int64_t index = constant->value.as_integer();
    if (index < 0) index += static_cast<std::int64_t>(items.size());
    if (index < 0 || index >= static_cast<std::int64_t>(items.size())) return nullptr;
    return &items[static_cast<std::size_t>(index)];
  }
  return nullptr;
}

Value Slice::eval(Render& render) const {
  Value subject = owner->eval(render);
  auto part = [&](const ExprPtr& expr) { return expr != nullptr ? expr->eval(render) : Value(); };
  return get_slice(subject, part(start), part(stop), part(step));
}

Args CallArgs::eval(Render& render) const {
  Args args;
  args.positional.reserve(positional.size());
  for (const auto& expr : positional) args.positional.push_back(expr->eval(render));
  if (star != nullptr) {
    for (auto& item : iterate(star->eval(render))) args.positional.push_back(std::move(item));
  }
  for (const auto& [name, expr] : keywords) args.keywords.emplace_back(name, expr->eval(render));
  if (double_star != nullptr) {
    const Value extra = double_star->eval(render);
    if (!extra.is_map()) {
      throw error("TypeError", "argument after ** must be a mapping, not {}", type_name(extra));
    }
    for (const auto& entry : extra.as_map()) args.keywords.emplace_back(entry.key, entry.value);
  }
  return args;
}

Value Call::eval(Render& render) const {
  if (callee->is_attribute()) {
    const auto& attribute = static_cast<const Attribute&>(*callee);
    Value owned;
    const Value* self = attribute.owner->ref(render);
    if (self == nullptr) {
      owned = attribute.owner->eval(render);
      self = &owned;
    }
    if (!attribute.name.starts_with("_")) {
      if (self->is_object()) {
        if (const auto* entity = dynamic_cast<const Entity*>(&self->as_object())) {
          if (!is_undefined(*self)) {
            Args values = args.eval(render);
            if (auto result = entity->method(render, attribute.name, values)) return *result;
            if (auto result = call_method(render, *self, attribute.name, values)) return *result;
            Value function = get_attribute(render, *self, attribute.name);
            return jinja::call(render, function, values);
          }
        }
      } else if (has_method(*self, attribute.name)) {
        Value keep = *self;  // the call may change what `self` points into
        Args values = args.eval(render);
        if (auto result = call_method(render, keep, attribute.name, values)) return *result;
      }
    }
    Value function = get_attribute(render, *self, attribute.name);
    Args values = args.eval(render);
    return jinja::call(render, function, values);
  }
  Value function = callee->eval(render);
  Args values = args.eval(render);
  return jinja::call(render, function, values);
}

Value FilterCall::eval(Render& render) const {
  Value value = subject->eval(render);
  Args values = args.eval(render);
  if (host != nullptr) {
    require_defined(value);
    return (*host)(unmarked(value), values);
  }
  if (builtin == nullptr) throw error("TemplateRuntimeError", "No filter named '{}' found.", name);
  return run_filter(render, name, builtin, value, values);
}

Value TestCall::eval(Render& render) const {
  Value value = subject->eval(render);
  Args values = args.eval(render);
  if (test == nullptr) throw error("TemplateRuntimeError", "No test named '{}' found.", name);
  return test(render, value, values) != negated;
}

Value Unary::eval(Render& render) const {
  Value value = operand->eval(render);
  if (op == '!') return !truthy(value);
  return op == '-' ? negate(value) : positive(value);
}

Value Binary::eval(Render& render) const {
  Value a = left->eval(render);
  Value b = right->eval(render);
  return arithmetic(render, op, a, b);
}

Value Logical::eval(Render& render) const {
  Value a = left->eval(render);
  if (truthy(a) != is_and) return a;
  return right->eval(render);
}

Value Compare::eval(Render& render) const {
  Value a = first->eval(render);
  for (const auto& [op, expr] : rest) {
    Value b = expr->eval(render);
    if (!truthy(arithmetic(render, op, a, b))) return false;
    a = std::move(b);
  }
  return true;
}

Value Conditional::eval(Render& render) const {
  if (truthy(test->eval(render))) return yes->eval(render);
  if (no != nullptr) return no->eval(render);
  return Value(std::make_shared<Undefined>("the inline if-expression on line " +
                                           std::to_string(line) +
                                           " evaluated to false and no else section was defined."));
}

Value ListExpr::eval(Render& render) const {
  List values;
  values.reserve(items.size());
  for (const auto& item : items) values.push_back(item->eval(render));
  if (tuple) return make_tuple(std::move(values));
  return values;
}

Value DictExpr::eval(Render& render) const {
  Map map;
  for (const auto& [key, value] : entries) {
    std::string name = key_of(key->eval(render));
    map.set(name, value->eval(render));
  }
  return map;
}

Value Placeholder::eval(Render& render) const {
  return render.placeholder != nullptr ? *render.placeholder : Value();
}

// ---- Statements ----

void run_body(Render& render, const Body& body) {
  for (const auto& statement : body) {
    try {
      statement->run(render);
    } catch (const base::SoftTimeLimitExceeded&) {
      throw;
    } catch (const base::Error& failure) {
      throw with_line(failure, statement->line);
    } catch (const base::BudgetExceeded&) {
      try {
        render.memory_exceeded();
      } catch (const base::Error& failure) {
        throw with_line(failure, statement->line);
      }
    }
    if (render.flow != Render::Flow::normal) return;
  }
}

std::string capture(Render& render, const Body& body) {
  std::string output;
  {
    const Restoring<std::string*> into(render.out, &output);
    run_body(render, body);
  }
  render.check_size(output.size());
  return output;
}

void OutputStmt::run(Render& render) const {
  std::string& out = *render.out;
  for (const auto& part : parts) {
    if (part.expr == nullptr) {
      out += part.text;
    } else {
      try {
        if (const Value* held = part.expr->ref(render)) {
          print_value(render, out, *held);
        } else {
          print_value(render, out, part.expr->eval(render));
        }
      } catch (const base::SoftTimeLimitExceeded&) {
        throw;
      } catch (const base::Error& failure) {
        throw with_line(failure, part.line);
      }
    }
    if (out.size() > render.limits.max_output) render.check_size(out.size());
  }
}

void IfStmt::run(Render& render) const {
  for (const auto& [test, body] : branches) {
    if (truthy(test->eval(render))) {
      run_body(render, body);
      return;
    }
  }
  run_body(render, otherwise);
}

void ForStmt::run(Render& render) const {
  const Value items = iterable->eval(render);
  loop(render, items, 0);
}

void ForStmt::loop(Render& render, const Value& items, int depth) const {
  List owned;
  const List* list = nullptr;
  if (items.is_list() && condition == nullptr) {
    list = &items.as_list();
  } else {
    owned = iterate(items);
    list = &owned;
  }
  if (condition != nullptr) {
    List kept;
    for (auto& item : owned) {
      render.count_iteration();
      LocalScope probe(render, render.scope);
      target.assign(render, probe, item);
      ScopeSwap swap(render, &probe);
      if (truthy(condition->eval(render))) kept.push_back(std::move(item));
    }
    owned = std::move(kept);
  }
  LocalScope scope(render, render.scope);
  std::shared_ptr<LoopInfo> info;
  Value info_value;
  if (render.program.loop_symbol >= 0) {
    info = std::make_shared<LoopInfo>(*this, render.scope, depth);
    info->items = list;
    info->length = static_cast<std::int64_t>(list->size());
    info_value = Value(info);
  }
  ScopeSwap swap(render, &scope);
  if (info != nullptr) scope.vars.emplace_back(render.program.loop_symbol, info_value);
  // Names that the body sets last one iteration; the loop's own come first and stay.
  std::size_t own = 0;
  std::size_t index = 0;
  for (; index < list->size(); ++index) {
    render.count_iteration();
    if (index > 0) scope.vars.resize(own);
    if (info != nullptr) {
      info->index0 = static_cast<std::int64_t>(index);
      scope.vars.front().second = info_value;
    }
    target.assign(render, scope, (*list)[index]);
    if (index == 0) own = scope.vars.size();
    run_body(render, body);
    if (render.flow != Render::Flow::normal) {
      const bool stop = render.flow == Render::Flow::break_loop;
      render.flow = Render::Flow::normal;
      if (stop) {
        ++index;
        break;
      }
    }
  }
  if (info != nullptr) info->active = false;
  if (index == 0) {
    scope.vars.clear();
    run_body(render, otherwise);
  }
}

void Target::assign(Render& render, Scope& scope, Value value) const {
  switch (kind) {
    case Kind::name: scope.set(symbol, std::move(value)); return;
    case Kind::attribute: {
      const Value* owner = render.lookup(symbol);
      auto* space = owner != nullptr && owner->is_object()
                        ? dynamic_cast<Namespace*>(&owner->as_object())
                        : nullptr;
      if (space == nullptr) {
        throw error("TemplateRuntimeError", "cannot assign attribute on non-namespace object");
      }
      space->assign(attribute, std::move(value));
      return;
    }
    case Kind::tuple: {
      List values = iterate(value);
      if (values.size() != items.size()) {
        if (values.size() > items.size()) {
          throw error("ValueError", "too many values to unpack (expected {})", items.size());
        }
        throw error("ValueError", "not enough values to unpack (expected {}, got {})", items.size(),
                    values.size());
      }
      for (std::size_t i = 0; i < items.size(); ++i) items[i].assign(render, scope, values[i]);
      return;
    }
  }
}

void SetStmt::run(Render& render) const {
  target.assign(render, *render.scope, value->eval(render));
}

void SetBlockStmt::run(Render& render) const {
  Value text = captured_here(render, capture(render, body));
  if (filter != nullptr) {
    const Value* saved = render.placeholder;
    render.placeholder = &text;
    Value filtered = filter->eval(render);
    render.placeholder = saved;
    text = std::move(filtered);
  }
  target.assign(render, *render.scope, std::move(text));
}

void WithStmt::run(Render& render) const {
  LocalScope scope(render, render.scope);
  // Every value is computed outside, before any name is bound.
  List values;
  for (const auto& assignment : assignments) values.push_back(assignment.second->eval(render));
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    assignments[i].first.assign(render, scope, std::move(values[i]));
  }
  ScopeSwap swap(render, &scope);
  run_body(render, body);
}

Value make_macro(Render& render, const MacroDef& definition) {
  auto closure = std::make_shared<Scope>();
  for (const Scope* scope = render.scope; scope != nullptr && scope != &render.root;
       scope = scope->parent) {
    for (const auto& [symbol, value] : scope->vars) {
      bool seen = false;
      for (const auto& [known, held] : closure->vars) seen = seen || known == symbol;
      if (!seen) closure->vars.emplace_back(symbol, value);
    }
  }
  closure->parent = &render.root;
  return Value(std::make_shared<Macro>(definition, render.alive, render.scope, std::move(closure),
                                       render.autoescape));
}

namespace {

// `self`: each block of the template as a function that renders it once more.
class TemplateReference final : public Entity {
 public:
  TemplateReference(const Template& program, std::weak_ptr<Render*> alive)
      : program_(program), alive_(std::move(alive)) {}
  std::string_view type_name() const override { return "TemplateReference"; }
  std::string repr() const override { return "<TemplateReference None>"; }

  std::optional<Value> attribute(Render& /*render*/, std::string_view name) const override {
    for (const auto& [block, body] : program_.blocks) {
      if (block != name) continue;
      return Value(std::make_shared<NativeFunction>(
          block, [body, alive = alive_, block](Render& render, Args& args) -> Value {
            const auto owner = alive.lock();
            if (owner == nullptr || *owner != &render) {
              throw error("RuntimeError", "the block '{}' belongs to another rendering", block);
            }
            no_arguments(block, args);
            CallDepth depth(render);
            LocalScope scope(render, &render.root);
            ScopeSwap swap(render, &scope);
            return captured_here(render, capture(render, *body));
          }));
    }
    return std::nullopt;
  }

 private:
  const Template& program_;
  std::weak_ptr<Render*> alive_;
};

}  // namespace

Value make_template_reference(Render& render) {
  return Value(std::make_shared<TemplateReference>(render.program, render.alive));
}

void MacroStmt::run(Render& render) const {
  render.scope->set(symbol, make_macro(render, *definition));
}

void CallBlockStmt::run(Render& render) const {
  const auto& invocation = static_cast<const Call&>(*call);
  Value function = invocation.callee->eval(render);
  Args args = invocation.args.eval(render);
  args.keywords.emplace_back("caller", make_macro(render, *caller));
  print_value(render, *render.out, jinja::call(render, function, args));
  if (render.out->size() > render.limits.max_output) render.check_size(render.out->size());
}

void AutoescapeStmt::run(Render& render) const {
  const bool on = truthy(enabled->eval(render));
  LocalScope scope(render, render.scope);
  ScopeSwap swap(render, &scope);
  const Restoring<bool> escaping(render.autoescape, on);
  const Restoring<bool> here(render.autoescape_here, on);
  run_body(render, body);
}

void FilterBlockStmt::run(Render& render) const {
  LocalScope scope(render, render.scope);
  Value text;
  {
    ScopeSwap swap(render, &scope);
    text = captured(render, capture(render, body));
  }
  Value filtered;
  {
    const Restoring<const Value*> piped(render.placeholder, &text);
    filtered = filter->eval(render);
  }
  // The filtered text goes out as it is, escaped or not; it has to be a text.
  if (filtered.is_text()) {
    *render.out += filtered.as_text();
  } else if (const Markup* markup = as_markup(filtered)) {
    *render.out += markup->content();
  } else {
    throw error("TypeError", "sequence item 0: expected str instance, {} found",
                type_name(filtered));
  }
  if (render.out->size() > render.limits.max_output) render.check_size(render.out->size());
}

void ScopeStmt::run(Render& render) const {
  LocalScope scope(render, scoped ? render.scope : &render.root);
  ScopeSwap swap(render, &scope);
  run_body(render, body);
}

}  // namespace jinja
