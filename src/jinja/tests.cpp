// The built-in tests: `value is name(args)`.

#include "base/text.h"
#include "jinja/tree.h"

namespace jinja {
namespace {

const Value& argument(Args& args, std::string_view test) {
  if (args.positional.empty()) {
    if (!args.keywords.empty()) return args.keywords.front().second;
    throw error("TypeError", "{}() missing 1 required positional argument", test);
  }
  return args.positional.front();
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
bool test_string(Render&, const Value& value, Args&) { return value.is_text(); }
bool test_mapping(Render&, const Value& value, Args&) { return value.is_map(); }
bool test_callable(Render&, const Value& value, Args&) { return is_callable(value); }
bool test_escaped(Render&, const Value&, Args&) { return false; }

bool test_iterable(Render&, const Value& value, Args&) {
  return value.is_text() || value.is_map() || sequence_of(value) != nullptr || is_undefined(value);
}
bool test_sequence(Render&, const Value& value, Args&) {
  return value.is_text() || value.is_map() || sequence_of(value) != nullptr || is_undefined(value);
}

// As `value % 2 == 1`, which for a text is formatting.
bool test_odd(Render& render, const Value& value, Args&) {
  return equal(arithmetic(render, Op::mod, value, Value(2)), Value(1));
}
bool test_even(Render& render, const Value& value, Args&) {
  return equal(arithmetic(render, Op::mod, value, Value(2)), Value(0));
}

bool test_divisibleby(Render& render, const Value& value, Args& args) {
  const Value& divisor = argument(args, "divisibleby");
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
  return contains(argument(args, "in"), value);
}

bool test_sameas(Render&, const Value& value, Args& args) {
  const Value& other = argument(args, "sameas");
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

constexpr std::pair<std::string_view, TestFn> kTests[] = {
    {"boolean", test_boolean},
    {"callable", test_callable},
    {"defined", test_defined},
    {"divisibleby", test_divisibleby},
    {"eq", test_eq},
    {"equalto", test_eq},
    {"escaped", test_escaped},
    {"even", test_even},
    {"false", test_false},
    {"filter", test_filter},
    {"float", test_float},
    {"ge", test_ge},
    {"gt", test_gt},
    {"greaterthan", test_gt},
    {"in", test_in},
    {"integer", test_integer},
    {"iterable", test_iterable},
    {"le", test_le},
    {"lower", test_lower},
    {"lt", test_lt},
    {"lessthan", test_lt},
    {"mapping", test_mapping},
    {"ne", test_ne},
    {"none", test_none},
    {"number", test_number},
    {"odd", test_odd},
    {"sameas", test_sameas},
    {"sequence", test_sequence},
    {"string", test_string},
    {"test", test_test},
    {"true", test_true},
    {"undefined", test_undefined},
    {"upper", test_upper},
};

}  // namespace

TestFn find_test(std::string_view name) {
  for (const auto& [known, test] : kTests) {
    if (known == name) return test;
  }
  return nullptr;
}

}  // namespace jinja
