#include "rules_engine/pellix/operators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace rules_engine::pellix {
namespace {

using base::List;
using base::Value;

Value json(std::string_view text) { return base::parse_json(text); }

// One comparison, joined by OR with a false running result unless the case says otherwise.
struct Case {
  std::string_view name;
  std::string_view op;
  std::string_view rule;
  std::string_view current;
  std::string_view previous = "null";
  bool expected = false;
  Join join = Join::any;
  bool running = false;
};

// clang-format off
const Case kCases[] = {
  // Equality compares lower-cased text forms.
  {"null equals None", "eq", R"("NONE")", "null", "null", true},
  {"null equals null", "eq", "null", "null", "null", true},
  {"true equals TRUE", "eq", R"("TRUE")", "true", "null", true},
  {"5 equals the text 5", "eq", R"("5")", "5", "null", true},
  {"5 is not 5.0", "eq", "5.0", "5", "null", false},
  {"case does not count", "eq", R"("Open")", R"("oPEN")", "null", true},
  {"a trailing blank counts", "eq", R"("open ")", R"("open")", "null", false},
  {"neq negates eq", "neq", R"("open ")", R"("open")", "null", true},
  {"a related record is its IRI", "eq", R"("/api/3/people/1")",
   R"({"@id": "/api/3/people/1", "name": "x"})", "null", true},
  // Patterns.
  {"% matches the empty text", "like", R"("%")", R"("")", "null", true},
  {"_ is one character", "like", R"("a_c")", R"("ABC")", "null", true},
  {"_ is not zero characters", "like", R"("a_c")", R"("ac")", "null", false},
  {"_ is not two characters", "like", R"("a_c")", R"("abbc")", "null", false},
  {"a whole line must match", "like", R"("abc")", R"("abcd")", "null", false},
  {"any line may match", "like", R"("b%")", "\"a\\nbc\"", "null", true},
  {"a dot is any character", "like", R"("a.c")", R"("abc")", "null", true},
  {"notlike negates like", "notlike", R"("abc")", R"("abcd")", "null", true},
  {"no text does not match", "like", R"("%")", "null", "null", false},
  {"a number does not match", "like", R"("5")", "5", "null", false},
  {"no text is not like", "notlike", R"("%")", "null", "null", true},
  // Orderings of integers, the record's value on the left.
  {"10 > 5", "gt", "5", "10", "null", true},
  {"10 >= 5", "gte", "5", "10", "null", true},
  {"10 < 5 is false", "lt", "5", "10", "null", false},
  {"10 <= 5 is false", "lte", "5", "10", "null", false},
  {"5 > 5 is false", "gt", "5", "5", "null", false},
  {"5 >= 5", "gte", "5", "5", "null", true},
  {"5 <= 5", "lte", "5", "5", "null", true},
  {"true > 0", "gt", "0", "true", "null", true},
  {"a text is no integer", "gt", "5", R"("10")", "null", false},
  {"a float is no integer", "gt", "5", "10.5", "null", false},
  {"true OR (empty > 5) stays true", "gt", "5", "null", "null", true, Join::any, true},
  {"true OR (text > 5) stays true", "gt", "5", R"("10")", "null", true, Join::any, true},
  {"true AND (empty > 5) is false", "gt", "5", "null", "null", false, Join::all, true},
  // Set membership; a single value is a list of one.
  {"in: some common", "in", R"(["a", "b"])", R"(["b", "c"])", "null", true},
  {"nin: some common", "nin", R"(["a", "b"])", R"(["b", "c"])", "null", false},
  {"in_all: not all", "in_all", R"(["a", "b"])", R"(["b", "c"])", "null", false},
  {"nin_all: not all", "nin_all", R"(["a", "b"])", R"(["b", "c"])", "null", true},
  {"in_all: order and repetition", "in_all", R"(["a", "b"])", R"(["c", "b", "a", "a"])", "null", true},
  {"case counts", "in", R"(["A"])", R"(["a"])", "null", false},
  {"1 is 1.0", "in", "[1]", "[1.0]", "null", true},
  {"1 is true", "in", "[1]", "[true]", "null", true},
  {"no rule values: in", "in", "[]", R"(["a"])", "null", false},
  {"no rule values: nin", "nin", "[]", R"(["a"])", "null", true},
  {"no rule values: in_all", "in_all", "[]", R"(["a"])", "null", true},
  {"empty current: in", "in", R"(["a"])", "null", "null", false},
  {"empty current: nin", "nin", R"(["a"])", "null", "null", true},
  {"empty current: nin_all", "nin_all", R"(["a"])", R"("")", "null", true},
  {"false is empty", "in", "[false]", "false", "null", false},
  {"a single text is one item: in", "in", R"(["abc"])", R"("abc")", "null", true},
  {"a single text is one item: in_all", "in_all", R"(["abc"])", R"("abc")", "null", true},
  {"a single text is no characters", "in_all", R"(["a"])", R"("abc")", "null", false},
  {"a single rule text is one item", "in", R"("ab")", R"(["ab"])", "null", true},
  {"a single rule text is not split", "in", R"("ab")", R"(["a", "b"])", "null", false},
  {"a single number is one item", "in", "5", "[5, 6]", "null", true},
  {"a single current number", "in_all", "[5]", "5", "null", true},
  {"maps compare by value", "in", R"([{"k": 1}])", R"([{"k": 1}])", "null", true},
  // Sets are hashed the way items compare: by value, whatever the kind of number.
  {"maps in another order", "in", R"([{"a": 1, "b": "x"}])", R"([{"b": "x", "a": 1.0}])", "null", true},
  {"maps with another value", "in", R"([{"a": 1}])", R"([{"a": 2}, {"b": 1}])", "null", false},
  {"nested lists by value", "in_all", R"([[1, "x"], 2])", R"([2.0, [true, "x"]])", "null", true},
  {"nested lists keep order", "in", R"([[1, 2]])", R"([[2, 1]])", "null", false},
  {"1 is not the text 1", "in", "[1]", R"(["1", "a"])", "null", false},
  {"null is no false", "in", "[null]", R"([false, 0, ""])", "null", false},
  {"0 is -0.0", "in", "[0]", "[-0.0]", "null", true},
  {"1.5 is itself", "in_all", "[1.5, 2]", "[2, 1.5]", "null", true},
  {"2^53 + 1 is not the float 2^53", "in", "[9007199254740993]", "[9007199254740992.0]", "null", false},
  {"repeated current items", "nin_all", R"(["a", "b"])", R"(["a", "a", "a"])", "null", true},
  {"added: 1 was there as 1.0", "added", "[1]", "[1, 2]", "[1.0]", false},
  // Null test.
  {"isnull true: null", "isnull", "true", "null", "null", true},
  {"isnull true: empty text", "isnull", "true", R"("")", "null", false},
  {"isnull \"true\"", "isnull", R"("true")", "null", "null", true},
  {"isnull TRUE never", "isnull", R"("TRUE")", "null", "null", false},
  {"isnull false: 0", "isnull", "false", "0", "null", true},
  // Change test, scalars.
  {"Open to open", "changed", "null", R"("open")", R"("Open")", false},
  {"null to empty text", "changed", "null", R"("")", "null", false},
  {"0 to null", "changed", "null", "null", "0", false},
  {"5 to the text 5", "changed", "null", R"("5")", "5", true},
  {"text to text", "changed", "null", R"("b")", R"("a")", true},
  // Change test, lists.
  {"reordered", "changed", "null", R"(["b", "a"])", R"(["a", "b"])", false},
  {"repeated", "changed", "null", R"(["a", "a"])", R"(["a"])", false},
  {"added item", "changed", "null", R"(["a", "b"])", R"(["a"])", true},
  {"null to a list", "changed", "null", R"(["a"])", "null", true},
  {"emptied", "changed", "null", "[]", R"(["a"])", true},
  {"stays empty", "changed", "null", "[]", "[]", false},
  {"null to empty list", "changed", "null", "[]", "null", false},
  {"a list and a single value", "changed", "null", R"(["a"])", R"("a")", false},
  // Added value.
  {"added x", "added", R"("x")", R"(["a", "x"])", R"(["a"])", true},
  {"x was there", "added", R"("x")", R"(["x", "y"])", R"(["x"])", false},
  {"added to nothing", "added", R"("x")", R"(["x"])", "null", true},
  {"y was there", "added", R"(["x", "y"])", R"(["x", "y"])", R"(["y"])", false},
  {"no list now", "added", R"("x")", R"("x")", "null", false},
  {"true OR (no list) stays true", "added", R"("x")", "null", "null", true, Join::any, true},
  // Joins.
  {"AND of a true outcome and false", "eq", R"("a")", R"("a")", "null", false, Join::all, false},
  {"a join that is neither", "eq", R"("a")", R"("a")", "null", false, Join::other, true},
  {"unknown operator under OR", "between", "1", "1", "null", true, Join::any, true},
  {"unknown operator under AND", "between", "1", "1", "null", false, Join::all, true},
};
// clang-format on

class Operators : public testing::TestWithParam<Case> {};

TEST_P(Operators, DecideTheComparison) {
  const Case& c = GetParam();
  OperationResolver resolver(c.op, c.join, c.running);
  resolver.set_field_expr_val(json(c.rule), "text", "status");
  resolver.set_curr_data_val(json(c.current));
  resolver.set_prev_data_val(json(c.previous));
  const Value result = resolver.operation();
  EXPECT_EQ(result.truthy(), c.expected) << result;
  EXPECT_EQ(resolver.evaluation(), result);
}

INSTANTIATE_TEST_SUITE_P(Table, Operators, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char c : info.param.name) {
    name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  }
  return name + "_" + std::to_string(info.index);
});

TEST(Operators, JoinsGiveAnOperandUnchanged) {
  EXPECT_EQ(evaluate_operator(Join::any, 0, "x"), Value("x"));
  EXPECT_EQ(evaluate_operator(Join::all, 0, true), Value(0));
  EXPECT_EQ(evaluate_operator(Join::other, true, true), Value(false));
  OperationResolver join("AND", Join::all, "kept");
  EXPECT_TRUE(join.operation().is_null());
  EXPECT_EQ(join.evaluation(), Value("kept"));
}

TEST(Operators, InGivesTheCommonItems) {
  OperationResolver resolver("in", Join::any, false);
  resolver.set_field_expr_val(json(R"(["a", "b", "z"])"), "text", "tags");
  resolver.set_curr_data_val(json(R"(["c", "b", "a", "a"])"));
  EXPECT_EQ(resolver.operation(), json(R"(["a", "b"])"));
  // Each common item once, as the rule first gives it.
  OperationResolver repeated("in", Join::any, false);
  repeated.set_field_expr_val(json(R"([1.0, "b", 1, true, "b"])"), "text", "tags");
  repeated.set_curr_data_val(json(R"(["b", 1])"));
  EXPECT_EQ(repeated.operation(), json(R"([1.0, "b"])"));
}

TEST(Operators, ASessionReusesItsPatternsAndKeepsItsDeadline) {
  Session session;
  const auto like = [&session](std::string_view pattern, std::string_view text) {
    OperationResolver resolver("like", Join::any, false);
    resolver.set_session(session);
    resolver.set_field_expr_val(Value(pattern), "text", "name");
    resolver.set_curr_data_val(Value(text));
    return resolver.operation().truthy();
  };
  EXPECT_TRUE(like("a_c", "ABC"));
  EXPECT_FALSE(like("a_c", "abbc"));
  EXPECT_TRUE(like("a_c", "x\nabc"));
  EXPECT_TRUE(like("%", ""));

  // Catastrophic backtracking stops at the match limit.
  const base::Error costly = [&] {
    try {
      like("(a+)+", std::string(40, 'a') + "!");
    } catch (const base::Error& error) {
      return error;
    }
    return base::Error("None", "");
  }();
  EXPECT_EQ(costly.kind(), "ValueError");
  EXPECT_THAT(costly.what(), testing::HasSubstr("too costly"));

  Session late(base::Deadline::after(base::Duration::zero()));
  OperationResolver resolver("like", Join::any, false);
  resolver.set_session(late);
  resolver.set_field_expr_val("a", "text", "name");
  resolver.set_curr_data_val("a");
  EXPECT_THROW(resolver.operation(), base::SoftTimeLimitExceeded);
}

TEST(Operators, DateTimeRuleValuesBecomeEpochSeconds) {
  const auto stored = [](const Value& value, std::string_view type, std::string_view op = "gt") {
    OperationResolver resolver(op, Join::any, false);
    resolver.set_field_expr_val(value, type, "dueDate");
    return resolver.field_expr_val();
  };
  EXPECT_EQ(stored(86400, "datetime"), Value(86400));
  EXPECT_EQ(stored(86400.9, "datetime"), Value(86400));
  EXPECT_EQ(stored("86400", "datetime"), Value(86400));
  EXPECT_EQ(stored("1970-01-02T00:00:00", "datetime"), Value(86400));
  EXPECT_EQ(stored("1970-01-02T00:00:00", "DateTime"), Value("1970-01-02T00:00:00"));
  EXPECT_EQ(stored("1970-01-02T00:00:00", "datetime", "changed"), Value("1970-01-02T00:00:00"));

  OperationResolver unreadable("gt", Join::any, false);
  EXPECT_THROW(unreadable.set_field_expr_val("next week", "datetime", "dueDate"), base::Error);
  EXPECT_TRUE(unreadable.field_expr_val().is_null());
}

TEST(Operators, DateTimeRuleValuesAreExpandedFirst) {
  OperationResolver resolver("lt", Join::any, false);
  const Expander expand = [](const Value& value) {
    return value == Value("{{ tomorrow }}") ? Value("1970-01-02") : value;
  };
  resolver.set_field_expr_val("{{ tomorrow }}", "datetime", "dueDate", expand);
  EXPECT_EQ(resolver.field_expr_val(), Value(86400));
  resolver.set_curr_data_val(3600);
  EXPECT_TRUE(resolver.operation().truthy());
}

TEST(Operators, TagRuleValuesKeepTheNameAfterTheLastSlash) {
  OperationResolver resolver("in", Join::any, false);
  resolver.set_field_expr_val(json(R"(["/api/3/tags/urgent", "plain", "a/"])"), "text",
                              "recordTags");
  EXPECT_EQ(resolver.field_expr_val(), json(R"(["urgent", "plain", ""])"));
  resolver.set_field_expr_val("/api/3/tags/urgent", "text", "recordTags");
  EXPECT_EQ(resolver.field_expr_val(), json(R"(["urgent"])"));
}

TEST(Operators, RecordValuesBecomeIris) {
  OperationResolver resolver("eq", Join::any, false);
  resolver.set_curr_data_val(json(R"([{"@id": "/api/3/people/1"}, "text", {"name": "x"}])"));
  EXPECT_EQ(resolver.curr_data_val(), json(R"(["/api/3/people/1", "text", {"name": "x"}])"));
  resolver.set_prev_data_val(json(R"({"@id": "", "name": "x"})"));
  EXPECT_EQ(resolver.prev_data_val(), json(R"({"@id": "", "name": "x"})"));
}

TEST(Operators, BrokenPatternsAreRefused) {
  OperationResolver resolver("like", Join::any, false);
  resolver.set_field_expr_val("[abc", "text", "name");
  resolver.set_curr_data_val("abc");
  EXPECT_THROW(resolver.operation(), base::Error);
  EXPECT_EQ(resolver.evaluation(), Value(false));
}

TEST(Operators, TheNullTestRewritesABooleanRuleValue) {
  OperationResolver resolver("isnull", Join::any, false);
  resolver.set_field_expr_val(false, "text", "owner");
  resolver.set_curr_data_val(0);
  EXPECT_TRUE(resolver.operation().truthy());
  EXPECT_EQ(resolver.field_expr_val(), Value("false"));
}

TEST(Operators, LongListsCountAsChanged) {
  const auto changed = [](std::size_t current, std::size_t previous) {
    List now;
    List before;
    for (std::size_t i = 0; i < current; ++i) now.emplace_back(static_cast<int>(i));
    for (std::size_t i = 0; i < previous; ++i) before.emplace_back(static_cast<int>(i));
    OperationResolver resolver("changed", Join::any, false);
    resolver.set_curr_data_val(now);
    resolver.set_prev_data_val(before);
    return resolver.operation().truthy();
  };
  EXPECT_TRUE(changed(100, 100));
  EXPECT_TRUE(changed(99, 100));
  EXPECT_FALSE(changed(99, 99));
}

}  // namespace
}  // namespace rules_engine::pellix
