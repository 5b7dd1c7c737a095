#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "flow_world.h"

namespace workflow::eval {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;

Map caller() { return {{"auth_method", "QK HMAC"}, {"user", "caller-uuid"}}; }

class Variables : public test::OneStep {
 protected:
  Variables() { add_flow_steps(table); }

  Value env() const { return run->workflow().env; }
  Value result(std::string_view key, Map kwargs) {
    return result_of(call(table, key, std::move(kwargs)));
  }

  builtins::FunctionTable table;
};

TEST_F(Variables, SetMultipleMergesMapsOneLevelDeepAndReplacesTheRest) {
  const struct {
    Value before;
    Value given;
    Value after;
  } cases[] = {
      {Value(), 1, 1},
      {Map{{"x", 1}, {"y", 2}}, Map{{"y", 3}, {"z", 4}}, Map{{"x", 1}, {"y", 3}, {"z", 4}}},
      {Map{{"n", Map{{"p", 1}}}}, Map{{"n", Map{{"q", 2}}}}, Map{{"n", Map{{"q", 2}}}}},
      {List{1, 2}, List{3}, List{3}},
      {Map{{"x", 1}}, 5, 5},
      {5, Map{{"y", 1}}, Map{{"y", 1}}},
      {"text", Value(), Value()},
  };
  for (const auto& each : cases) {
    if (each.before.is_null()) {
      env().as_map().erase("m");
    } else {
      env().as_map().set("m", each.before.deep_copy());
    }
    EXPECT_EQ(result("set_multiple", {{"m", each.given}}), Value(Map{{"m", each.given}}));
    EXPECT_EQ(env()["m"], each.after) << each.before << " + " << each.given;
  }
}

TEST_F(Variables, SetMultipleTakesArgListOrElseItsKeywords) {
  EXPECT_EQ(result("set_multiple", {{"a", 1}, {"b", "x"}}), Value(Map{{"a", 1}, {"b", "x"}}));
  EXPECT_EQ(env()["b"], Value("x"));

  EXPECT_EQ(result("set_multiple", {{"arg_list", Map{{"k", 1}}}, {"other", 2}}),
            Value(Map{{"k", 1}}));
  EXPECT_EQ(env()["k"], Value(1));
  EXPECT_FALSE(env().contains("other"));

  EXPECT_EQ(result("set_multiple", {{"arg_list", Map{}}, {"c", 3}}), Value(Map{{"c", 3}}));
  EXPECT_EQ(result("set_multiple", {}), Value(Map{}));

  try {
    result("set_multiple", {{"arg_list", List{1}}});
    ADD_FAILURE();
  } catch (const base::Error& error) {
    EXPECT_THAT(error.what(), HasSubstr("'arg_list'"));
  }
}

TEST_F(Variables, TheEnginesNamesAreNeverSet) {
  const Map arg_list{{"auth_info", Map{{"user", "intruder"}}}, {"kept", 1}};
  const Value given = arg_list;
  EXPECT_EQ(result("set_multiple", {{"arg_list", given}}), Value(Map{{"kept", 1}}));
  EXPECT_FALSE(given.contains("auth_info"));

  EXPECT_EQ(result("set_multiple", {{"auth_info", "x"}, {"resources", 1}, {"child_step_id", 2}}),
            Value(Map{}));
  for (std::string_view name : {"auth_info", "env", "step_id", "wf_id"}) {
    result("set", {{"name", name}, {"value", "intruder"}});
  }
  EXPECT_EQ(env()["auth_info"], Value(caller()));
  for (std::string_view name : {"env", "step_id", "wf_id", "resources", "child_step_id"}) {
    EXPECT_FALSE(env().contains(name)) << name;
  }
}

TEST_F(Variables, SetReplacesWholeAndGivesTheValue) {
  env().as_map().set("m", Map{{"x", 1}});
  EXPECT_EQ(result("set", {{"name", "m"}, {"value", Map{{"y", 3}}}}), Value(Map{{"y", 3}}));
  EXPECT_EQ(env()["m"], Value(Map{{"y", 3}}));
  EXPECT_EQ(result("set", {{"name", "n"}, {"value", Value()}}), Value());
  EXPECT_TRUE(env().contains("n"));

  const struct {
    Map kwargs;
    std::string_view named;
  } refused[] = {
      {{{"value", 1}}, "'name'"},
      {{{"name", "m"}}, "'value'"},
      {{{"name", 3}, {"value", 1}}, "'name'"},
  };
  for (const auto& each : refused) {
    try {
      result("set", each.kwargs);
      ADD_FAILURE() << Value(each.kwargs);
    } catch (const base::Error& error) {
      EXPECT_THAT(error.what(), HasSubstr(each.named));
    }
  }
}

TEST_F(Variables, PauseAndResumeAreMarkers) {
  EXPECT_EQ(result("pause", {{"timeout", "2026-01-01T00:00:00Z"}}), Value());
  EXPECT_EQ(result("resume", {{"condition", false}}), Value());
  EXPECT_THROW(result("resume", {}), base::Error);
  EXPECT_EQ(run->workflow().status, models::Status::active);
}

}  // namespace
}  // namespace workflow::eval
