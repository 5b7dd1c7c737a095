#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "io/http.h"
#include "workflow/builtins/library.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using base::Map;
using base::Value;
using ::testing::HasSubstr;

class GantrelCrud : public test::OneStep {
 protected:
  GantrelCrud() { add_library_steps(table); }

  Value result(Map kwargs, bool engine_wins = true) {
    return result_of(call(table, "gantrel_crud", std::move(kwargs), {}, engine_wins));
  }

  FunctionTable table;
};

TEST_F(GantrelCrud, CreatesAndReadsRecordsAsTheRunsCaller) {
  const Value created = result(
      {{"collection", "/api/3/alerts"}, {"method", "POST"}, {"resource", Map{{"name", "A"}}}});
  ASSERT_TRUE(created["uuid"].is_text());
  EXPECT_EQ(created["name"], Value("A"));

  const Value read = result({{"collection", "api/3/alerts/" + created["uuid"].as_text()}});
  EXPECT_EQ(read["name"], Value("A"));

  for (const standin::Received& request : world.standin.requests()) {
    EXPECT_EQ(request.status / 100, 2) << request.target;
    EXPECT_EQ(io::find_header(request.headers, "X-User"), "caller-uuid") << request.target;
  }
}

TEST_F(GantrelCrud, KeepsTheRunsIdentityWhateverTheArgumentsSay) {
  result({{"collection", "/api/3/alerts"},
          {"method", "POST"},
          {"resource", Map{{"name", "B"}}},
          // What a step could pass as its own argument; the run's caller signs nonetheless.
          {"env", Map{{"auth_info", Map{{"auth_method", "QK HMAC"}, {"user", "intruder"}}}}}},
         /*engine_wins=*/false);
  ASSERT_EQ(world.standin.requests().size(), 1U);
  EXPECT_EQ(io::find_header(world.standin.requests()[0].headers, "X-User"), "caller-uuid");
}

TEST_F(GantrelCrud, FailsWithTheRecordApisAnswerAndNamesWrongArguments) {
  try {
    result({{"collection", "/api/3/alerts/no-such-uuid"}});
    ADD_FAILURE();
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "HTTPError");
    EXPECT_THAT(error.what(), HasSubstr("404"));
  }
  const struct {
    Map kwargs;
    std::string_view named;
  } cases[] = {
      {{}, "'collection'"},
      {{{"collection", 3}}, "'collection'"},
      {{{"collection", "http://elsewhere/api/3/alerts"}}, "'collection'"},
      {{{"collection", "/api/3/alerts"}, {"method", "TRACE"}}, "'method'"},
      {{{"collection", "/api/3/alerts"}, {"method", "POST"}, {"resource", "text"}}, "'resource'"},
  };
  for (const auto& each : cases) {
    try {
      result(each.kwargs);
      ADD_FAILURE() << Value(each.kwargs);
    } catch (const base::Error& error) {
      EXPECT_THAT(error.what(), HasSubstr(each.named)) << Value(each.kwargs);
    }
  }
}

}  // namespace
}  // namespace workflow::builtins
