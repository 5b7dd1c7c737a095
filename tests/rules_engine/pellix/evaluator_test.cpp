#include "rules_engine/pellix/evaluator.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/deadline.h"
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

TEST(Conditions, ASessionsDeadlineIsCheckedBeforeEachFilter) {
  const Value condition =
      json(R"({"filters": [{"field": "status", "operator": "eq", "value": "open"}]})");
  Session late(base::Deadline::after(base::Duration::zero()));
  EXPECT_THROW(condition_holds(late, condition, new_data(), old_data()),
               base::SoftTimeLimitExceeded);
  Session ample(base::Deadline::after(std::chrono::minutes(1)));
  EXPECT_TRUE(condition_holds(ample, condition, new_data(), old_data()));
}

// A condition of `count` filters, each {"field": "status", "operator": op, "value": value}.
Value filters(std::size_t count, std::string_view op = "eq", const Value& value = "open") {
  base::List listed;
  for (std::size_t at = 0; at < count; ++at) {
    listed.emplace_back(base::Map{{"field", "status"}, {"operator", op}, {"value", value}});
  }
  return base::Map{{"logic", "OR"}, {"filters", listed}};
}

Value nested(std::size_t levels) {
  Value condition = filters(1);
  for (std::size_t level = 1; level < levels; ++level) {
    condition = base::Map{{"filters", base::List{condition}}};
  }
  return condition;
}

base::List values(std::size_t count) {
  base::List listed;
  for (std::size_t at = 0; at < count; ++at) listed.emplace_back(static_cast<int>(at));
  return listed;
}

TEST(Conditions, CapsNameWhatTheyBound) {
  const struct {
    Value condition;
    std::string_view refused;  // empty for a condition within the caps
  } cases[] = {
      {filters(Caps::kFilters), ""},
      {filters(Caps::kFilters + 1), "more than 1000 filters"},
      // Groups count as filters too, over every level.
      {base::Map{{"filters", base::List{filters(Caps::kFilters / 2), filters(Caps::kFilters / 2)}}},
       "more than 1000 filters"},
      {nested(Caps::kNesting), ""},
      {nested(Caps::kNesting + 1), "deeper than 32 levels"},
      {filters(1, "in", values(Caps::kValues)), ""},
      {filters(1, "nin_all", values(Caps::kValues + 1)), "more than 10000 items"},
      {filters(1, "like", std::string(Caps::kPatternBytes, '%')), ""},
      {filters(1, "notlike", std::string(Caps::kPatternBytes + 1, '%')), "longer than 4096 bytes"},
      {filters(1, "eq", std::string(Caps::kPatternBytes + 1, '%')), ""},
      // Shapes are the evaluation's to refuse.
      {json(R"({"filters": "none"})"), ""},
      {Value(), ""},
  };
  for (const auto& [condition, refused] : cases) {
    if (refused.empty()) {
      EXPECT_NO_THROW(check_caps(condition)) << condition.repr().substr(0, 80);
      continue;
    }
    try {
      check_caps(condition);
      ADD_FAILURE() << "not refused: " << refused;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.kind(), "ValueError");
      EXPECT_THAT(error.what(), testing::HasSubstr(refused));
    }
  }
}

}  // namespace
}  // namespace rules_engine::pellix
