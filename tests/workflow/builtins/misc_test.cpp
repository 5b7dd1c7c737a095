#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "workflow/builtins/library.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;

class Misc : public test::OneStep {
 protected:
  Misc() { add_library_steps(table); }

  Value result(std::string_view key, Map kwargs) {
    return result_of(call(table, key, std::move(kwargs)));
  }
  // The error that the call fails with.
  base::Error failure(std::string_view key, Map kwargs) {
    try {
      call(table, key, std::move(kwargs));
    } catch (const base::Error& error) {
      return error;
    }
    ADD_FAILURE() << key << " did not fail";
    return {"None", ""};
  }

  FunctionTable table;
};

TEST_F(Misc, StepsGiveTheirResults) {
  const struct {
    std::string_view key;
    Map kwargs;
    Value result;
  } cases[] = {
      {"no_op", {{"anything", 1}}, Value()},
      {"add", {{"a", 1}, {"b", 2}}, 3},
      {"add", {{"a", 1.5}, {"b", 1}}, 2.5},
      {"add", {{"a", "ab"}, {"b", "cd"}}, "abcd"},
      {"add", {{"a", List{1}}, {"b", List{2, 3}}}, List{1, 2, 3}},
      {"add_one", {{"a", 41}}, 42},
      {"add_one", {{"a", 0.5}}, 1.5},
      {"set_result", {{"result", Map{{"x", List{1}}}}, {"other", 2}}, Map{{"x", List{1}}}},
      {"set_result", {{"result", Value()}}, Value()},
      {"set_result", {{"x", 1}, {"y", "two"}}, Map{{"x", 1}, {"y", "two"}}},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(result(each.key, each.kwargs), each.result) << each.key << " " << Value(each.kwargs);
  }
}

TEST_F(Misc, AMissingOrWrongArgumentIsNamed) {
  const struct {
    std::string_view key;
    Map kwargs;
    std::string_view named;
  } cases[] = {
      {"add", {{"a", 1}}, "'b'"},
      {"add", {{"b", 1}}, "'a'"},
      {"add", {{"a", 1}, {"b", "x"}}, "'b'"},
      {"add", {{"a", Map{}}, {"b", 1}}, "'a'"},
      {"add", {{"a", true}, {"b", 1}}, "'a'"},
      {"add_one", {}, "'a'"},
      {"add_one", {{"a", "41"}}, "'a'"},
      {"panic", {{"reason", 3}}, "'reason'"},
  };
  for (const auto& each : cases) {
    const base::Error error = failure(each.key, each.kwargs);
    EXPECT_EQ(error.kind(), "TypeError") << each.key << " " << Value(each.kwargs);
    EXPECT_THAT(error.what(), HasSubstr(each.named)) << each.key << " " << Value(each.kwargs);
  }
}

TEST_F(Misc, AddRefusesAnIntegerOverflow) {
  EXPECT_EQ(failure("add", {{"a", INT64_MAX}, {"b", 1}}).kind(), "OverflowError");
}

TEST_F(Misc, PanicAlwaysFails) {
  EXPECT_EQ(failure("panic", {}).kind(), "Panic");
  EXPECT_STREQ(failure("panic", {{"reason", "on purpose"}}).what(), "on purpose");
}

TEST_F(Misc, SetResultLeavesTheEngineKeysOut) {
  // The engine's keys (env among them) are in every call; the result holds none of them.
  EXPECT_EQ(result("set_result", {{"child_step_id", 5}, {"__bulk", false}, {"kept", 1}}),
            Value(Map{{"kept", 1}}));
}

}  // namespace
}  // namespace workflow::builtins
