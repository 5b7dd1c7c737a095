#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/value.h"
#include "flow_world.h"

namespace workflow::eval {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using test::Playbook;

const Value kHigh = base::parse_json(R"({"filters": [
    {"field": "severity", "operator": "eq", "value": "high", "type": "text"}]})");

Value record(std::string_view name, std::string_view severity) {
  return Map{{"name", name}, {"severity", severity}};
}

class ResultFilters : public test::FlowTest {
 protected:
  // The filter is the trigger, so the result it reads is the one the run starts with.
  Playbook::Stored filtered(Map env, Value query = kHigh) {
    const auto run = Playbook()
                         .step("filter", "filter_result", {{"query_obj", std::move(query)}})
                         .step("after", "no_op")
                         .step("later", "no_op")
                         .chain({"filter", "after", "later"})
                         .store(db, std::move(env));
    execute(run.run);
    return run;
  }
};

TEST_F(ResultFilters, KeepWhatTheConditionAcceptsAndSkipTheBranchWhenNothingIsKept) {
  const Value high = record("a", "high");
  const Value also_high = record("c", "high");
  const Value low = record("b", "low");
  const struct {
    const char* what;
    Map env;
    Value kept;
  } cases[] = {
      {"no result at all", {}, List{}},
      {"an empty list", {{"result", List{}}}, List{}},
      {"two of three", {{"result", List{high, low, also_high}}}, List{high, also_high}},
      {"exactly one of a list", {{"result", List{low, high}}}, high},
      {"one record that holds", {{"result", high}}, high},
      {"one record that does not", {{"result", low}}, List{}},
      {"a reference to a step's result, read as stored",
       {{"result", "dqv_steps_result.x"}},
       List{}},
  };
  for (const auto& each : cases) {
    const auto run = filtered(each.env);
    EXPECT_EQ(stored(run["filter"]).result, each.kept) << each.what;
    EXPECT_EQ(stored(run["filter"]).status, Status::finished) << each.what;
    const bool none = each.kept == Value(List{});
    EXPECT_EQ(status(run["after"]), none ? Status::skipped : Status::finished) << each.what;
    EXPECT_EQ(status(run["later"]), none ? Status::skipped : Status::finished) << each.what;
  }
}

// As docs/playbooks.md shows: an ordinary step leaves a reference as the run's result, and a
// variable named result, set after the step has ended, gives the filter the items themselves.
TEST_F(ResultFilters, AResultSetAsAVariableOfTheStepBeforeIsWhatTheFilterReads) {
  const auto run =
      Playbook()
          .step("before", "no_op", {{"step_variables", Map{{"result", "{{ vars.records }}"}}}})
          .step("filter", "filter_result", {{"query_obj", kHigh}})
          .step("after", "no_op")
          .chain({"before", "filter", "after"})
          .store(db, {{"records", List{record("a", "low"), record("b", "high")}}});
  execute(run.run);
  EXPECT_EQ(stored(run["filter"]).result, record("b", "high"));
  EXPECT_EQ(status(run["after"]), Status::finished);
}

TEST_F(ResultFilters, AConditionWithoutFiltersKeepsEvenAReferenceText) {
  const auto run = filtered({{"result", "dqv_steps_result.x"}}, Map{});
  EXPECT_EQ(stored(run["filter"]).result, Value("dqv_steps_result.x"));
  EXPECT_EQ(status(run["after"]), Status::finished);
}

TEST_F(ResultFilters, ABrokenConditionFailsTheStepAndSkipsNothing) {
  const auto run = Playbook()
                       .step("filter", "filter_result",
                             {{"query_obj", Map{{"logic", "XOR"}, {"filters", List{Map{}}}}}})
                       .step("after", "no_op")
                       .chain({"filter", "after"})
                       .store(db, {{"result", List{record("a", "high")}}});
  EXPECT_ANY_THROW(execute(run.run));
  EXPECT_EQ(status(run["after"]), Status::incipient);
}

}  // namespace
}  // namespace workflow::eval
