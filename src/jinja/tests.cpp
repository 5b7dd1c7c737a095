// The built-in tests: `value is name(args)`.

#include "base/text.h"
#include "jinja/tree.h"

namespace jinja {
namespace {

// The one argument of a test, by position or, when it has a name (`parameter`), by that name.
const Value& argument(Args& args, std::string_view test, std::string_view parameter = {}) {
  const std::size_t given = args.positional.size() + args.keywords.size();
  for (const auto& [name, value] : args.keywords) {
    if (parameter.empty()) throw error("TypeError", "{}() takes no keyword arguments", test);
    if (name != parameter) {
      throw error("TypeError", "{}() got an unexpected keyword argument '{}'", test, name);
    }
  }
  if (given > 1) throw error("TypeError", "{}() takes 2 positional arguments", test);
  if (given == 0) throw error("TypeError", "{}() missing 1 required positional argument", test);
  return args.positional.empty() ? args.keywords.front().second : args.positional.front();
}

bool is_int(const Value& value) { return value.is_integer(); }

bool compare_test(Render& render, const Value& value, Args& args, Op op, std::string_view name) {
  return truthy(arithmetic(render, op, value, argument(args, name)));
}

bool test_defined(Render&, const Value& value, Args&) { return !is_undefined(value); }
bool test_undefined(Render&, const Value& value, Args&) { return is_undefined(value); }
bool test_none(Render&, const Value& value, Args&) { return value.is_null(); }
bool test_boolean(Render&, const Value& value, Args&) { return value.is_bool(); }
bool test_true(Render&, const Value& value, Args&) { return value.is_bool() && value.as_bool(); }
bool test_false(Render&, const Value& value, Args&) { return value.is_bool() && !value.as_bool(); }
bool test_integer(Render&, const Value& value, Args&) { return is_int(value); }
bool test_float(Render&, const Value& value, Args&) { return value.is_float(); }
bool test_number(Render&, const Value& value, Args&) {
  return value.is_number() || value.is_bool();
}
bool test_string(Render&, const Value& value, Args&) { return value.is_text() || is_markup(value); }
bool test_mapping(Render&, const Value& value, Args&) { return value.is_map(); }
// An undefined value may be called (it fails when it is), as the language has it.
bool test_callable(Render&, const Value& value, Args&) {
  return is_callable(value) || is_undefined(value);
}
bool test_escaped(Render&, const Value& value, Args&) { return is_markup(value); }

bool test_iterable(Render&, const Value& value, Args&) {
  return value.is_text() || is_markup(value) || value.is_map() || sequence_of(value) != nullptr ||
         is_undefined(value);
}
bool test_sequence(Render& render, const Value& value, Args& args) {
  return test_iterable(render, value, args);
}

// As `value % 2 == 1`, which for a text is formatting.
bool test_odd(Render& render, const Value& value, Args&) {
  return equal(arithmetic(render, Op::mod, value, Value(2)), Value(1));
}
bool test_even(Render& render, const Value& value, Args&) {
  return equal(arithmetic(render, Op::mod, value, Value(2)), Value(0));
}

bool test_divisibleby(Render& render, const Value& value, Args& args) {
  const Value& divisor = argument(args, "divisibleby", "num");
  const Value remainder = arithmetic(render, Op::mod, value, divisor);
  return equal(remainder, Value(0));
}

bool test_lower(Render&, const Value& value, Args&) {
  const std::string text = to_text(value);
  return base::to_lower(text) == text && base::to_upper(text) != text;
}
bool test_upper(Render&, const Value& value, Args&) {
  const std::string text = to_text(value);
  return base::to_upper(text) == text && base::to_lower(text) != text;
}

bool test_in(Render&, const Value& value, Args& args) {
  return contains(argument(args, "in", "seq"), value);
}

bool test_sameas(Render&, const Value& value, Args& args) {
  const Value& other = argument(args, "sameas", "other");
  if (value.kind() != other.kind()) return false;
  switch (value.kind()) {
    case Value::Kind::list: return &value.as_list() == &other.as_list();
    case Value::Kind::map: return &value.as_map() == &other.as_map();
    case Value::Kind::object: return &value.as_object() == &other.as_object();
    default: return value == other;
  }
}

bool test_filter(Render& render, const Value& value, Args&) {
  return value.is_text() && (find_filter(value.as_text()) != nullptr ||
                             render.registry.filters.contains(value.as_text()));
}
bool test_test(Render&, const Value& value, Args&) {
  return value.is_text() && find_test(value.as_text()) != nullptr;
}

bool test_eq(Render& render, const Value& value, Args& args) {
  return compare_test(render, value, args, Op::eq, "eq");
}
bool test_ne(Render& render, const Value& value, Args& args) {
  return compare_test(render, value, args, Op::ne, "ne");
}
bool test_lt(Render& render, const Value& value, Args& args) {
  return compare_test(render, value, args, Op::lt, "lt");
}
bool test_le(Render& render, const Value& value, Args& args) {
  return compare_test(render, value, args, Op::le, "le");
}
bool test_gt(Render& render, const Value& value, Args& args) {
  return compare_test(render, value, args, Op::gt, "gt");
}
bool test_ge(Render& render, const Value& value, Args& args) {
  return compare_test(render, value, args, Op::ge, "ge");
}

// A test that takes nothing but the value.
template <TestFn test>
bool without_arguments(Render& render, const Value& value, Args& args) {
  if (!args.positional.empty() || !args.keywords.empty()) {
    throw error("TypeError", "the test takes no arguments but the value");
  }
  return test(render, value, args);
}

constexpr std::pair<std::string_view, TestFn> kTests[] = {
    {"!=", test_ne},
    {"<", test_lt},
    {"<=", test_le},
    {"==", test_eq},
    {">", test_gt},
    {">=", test_ge},
    {"boolean", without_arguments<test_boolean>},
    {"callable", without_arguments<test_callable>},
    {"defined", without_arguments<test_defined>},
    {"divisibleby", test_divisibleby},
    {"eq", test_eq},
    {"equalto", test_eq},
    {"escaped", without_arguments<test_escaped>},
    {"even", without_arguments<test_even>},
    {"false", without_arguments<test_false>},
    {"filter", without_arguments<test_filter>},
    {"float", without_arguments<test_float>},
    {"ge", test_ge},
    {"gt", test_gt},
    {"greaterthan", test_gt},
    {"in", test_in},
    {"integer", without_arguments<test_integer>},
    {"iterable", without_arguments<test_iterable>},
    {"le", test_le},
    {"lower", without_arguments<test_lower>},
    {"lt", test_lt},
    {"lessthan", test_lt},
    {"mapping", without_arguments<test_mapping>},
    {"ne", test_ne},
    {"none", without_arguments<test_none>},
    {"number", without_arguments<test_number>},
    {"odd", without_arguments<test_odd>},
    {"sameas", test_sameas},
    {"sequence", without_arguments<test_sequence>},
    {"string", without_arguments<test_string>},
    {"test", without_arguments<test_test>},
    {"true", without_arguments<test_true>},
    {"undefined", without_arguments<test_undefined>},
    {"upper", without_arguments<test_upper>},
};

}  // namespace

TestFn find_test(std::string_view name) {
  for (const auto& [known, test] : kTests) {
    if (known == name) return test;
  }
  return nullptr;
}

}  // namespace jinja
