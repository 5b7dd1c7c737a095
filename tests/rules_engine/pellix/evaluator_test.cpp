#include "rules_engine/pellix/evaluator.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace rules_engine::pellix {
namespace {

using base::Value;

Value json(std::string_view text) { return base::parse_json(text); }

Value new_data() {
  return json(R"({"status": "Open", "severity": 7, "owner": null,
                            "assignee": {"@id": "/api/3/people/1"}, "tags": ["a", "b"]})");
}
Value old_data() { return json(R"({"status": "Closed", "severity": 7, "tags": ["a"]})"); }

struct Case {
  std::string_view name;
  std::string_view condition;
  bool expected;
};

// clang-format off
const Case kCases[] = {
  {"no filters", R"({"logic": "AND", "filters": []})", true},
  {"an empty condition", R"({})", true},
  {"one comparison", R"({"filters": [{"field": "status", "operator": "eq", "value": "open"}]})", true},
  {"AND of true and false", R"({"logic": "AND", "filters": [
      {"field": "status", "operator": "eq", "value": "open"},
      {"field": "severity", "operator": "gt", "value": 9}]})", false},
  {"OR of false and true", R"({"logic": "OR", "filters": [
      {"field": "severity", "operator": "gt", "value": 9},
      {"field": "status", "operator": "changed"}]})", true},
  {"true OR a comparison of an empty field", R"({"logic": "OR", "filters": [
      {"field": "status", "operator": "eq", "value": "open"},
      {"field": "owner", "operator": "gt", "value": 5}]})", true},
  {"a nested group", R"({"logic": "AND", "filters": [
      {"field": "assignee", "operator": "eq", "value": "/api/3/people/1"},
      {"logic": "OR", "filters": [
          {"field": "severity", "operator": "lt", "value": 3},
          {"field": "tags", "operator": "added", "value": "b"}]}]})", true},
  {"a nested group that fails", R"({"logic": "and", "filters": [
      {"field": "status", "operator": "isnull", "value": false},
      {"logic": "OR", "filters": [{"field": "severity", "operator": "changed"}]}]})", false},
  {"an empty nested group", R"({"logic": "AND", "filters": [{"logic": "OR", "filters": []}]})", true},
  {"a field that neither record has", R"({"filters": [
      {"field": "missing", "operator": "isnull", "value": true}]})", true},
  {"an unknown operator", R"({"filters": [{"field": "status", "operator": "about", "value": 1}]})", false},
};
// clang-format on

class Conditions : public testing::TestWithParam<Case> {};

TEST_P(Conditions, HoldOrNot) {
  EXPECT_EQ(condition_holds(json(GetParam().condition), new_data(), old_data()),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Conditions, testing::ValuesIn(kCases),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(Conditions, RefuseWrongShapes) {
  for (const char* condition :
       {R"({"logic": "XOR", "filters": [{"field": "a", "operator": "eq"}]})",
        R"({"filters": {"field": "a"}})", R"({"filters": ["a"]})", R"([])",
        R"({"filters": [{"field": 5, "operator": "eq"}]})"}) {
    EXPECT_THROW(condition_holds(json(condition), new_data(), old_data()), base::Error)
        << condition;
  }
}

TEST(Conditions, DeepNestingIsRefused) {
  Value condition = json(R"({"filters": []})");
  for (int depth = 0; depth < base::kMaxDepth + 5; ++depth) {
    condition = base::Map{{"logic", "AND"}, {"filters", base::List{condition}}};
  }
  EXPECT_THROW(condition_holds(condition, new_data(), old_data()), base::Error);
}

}  // namespace
}  // namespace rules_engine::pellix
