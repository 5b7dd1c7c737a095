#include "workflow/views/api_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace workflow::views::tests {
namespace {

using base::Value;
using models::Workflow;

using Routes = ApiTest;

TEST_F(Routes, EveryRouteAnswersWithTheJsonSuffixToo) {
  const Workflow one = run({.name = "one"});
  const models::Step first = step(one, "first");
  const std::string run_id = std::to_string(one.id.value);
  const std::string step_id = std::to_string(first.id.value);

  EXPECT_EQ(get("/wf/api/workflows.json").json, get("/wf/api/workflows/").json);
  EXPECT_EQ(get("/wf/api/workflows/" + run_id + ".json").json, get(at(one.id)).json);
  EXPECT_EQ(get("/wf/api/steps.json").json, get("/wf/api/steps/").json);
  EXPECT_EQ(get("/wf/api/steps/" + step_id + ".json").json, get(at(first.id)).json);
  EXPECT_EQ(call("POST", "/wf/api/workflows/log_list.json", "{}").json,
            get("/wf/api/workflows/").json);
  EXPECT_EQ(call("POST", "/wf/api/workflows/" + run_id + "/start.json").status, 200);
  EXPECT_EQ(
      call("PATCH", "/wf/api/workflows/" + run_id + ".json", R"({"name": "two"})").json["name"],
      Value("two"));

  for (const std::string& target :
       {"/wf/api/workflows/" + run_id + ".xml", "/wf/api/workflows/" + run_id,
        std::string("/wf/api/workflows/.json")}) {
    EXPECT_EQ(get(target).status, 404) << target;
  }
}

TEST_F(Routes, AnActionOnTheListIsNeverReadAsARecordId) {
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/wf/api/workflows/log_list/", 405},
      {"DELETE", "/wf/api/workflows/log_list/", 405},
      {"GET", "/wf/api/workflows/log_list.json", 405},
      {"POST", "/wf/api/workflows/log_list/", 200},
      {"GET", "/wf/api/workflows/1/start/", 405},
      {"DELETE", "/wf/api/workflows/", 405},
      {"POST", "/wf/api/steps/1/", 405},
  };
  for (const auto& each : cases) {
    const Answer answer = call(each.method, each.target, "{}");
    EXPECT_EQ(answer.status, each.status) << each.method << " " << each.target;
  }
  const Answer refused = get("/wf/api/workflows/log_list/");
  EXPECT_EQ(refused.header("Allow"), "POST");
}

TEST_F(Routes, EveryRouteNeedsASignature) {
  const Workflow one = run({});
  for (const std::string& target :
       {std::string("/wf/api/workflows/"), at(one.id), std::string("/wf/api/steps/")}) {
    const auto answer = router_.handle({.method = "GET", .target = target});
    EXPECT_EQ(answer.status, 401) << target;
  }
  EXPECT_EQ(router_.handle({.method = "POST", .target = at(one.id) + "start/"}).status, 401);
  EXPECT_TRUE(queued().empty());
}

TEST_F(Routes, ARunsAddressTakesTheSchemeAndHostOfTheRequest) {
  rest::Request request;
  request.headers = {{"Host", "example.org:8443"}, {"X-Forwarded-Proto", "https"}};
  EXPECT_EQ(run_url(request, models::RunId{42}), "https://example.org:8443/wf/api/workflows/42/");
  request.headers = {{"Host", "10.0.0.1"}};
  EXPECT_EQ(run_url(request, models::RunId{7}), "http://10.0.0.1/wf/api/workflows/7/");
}

}  // namespace
}  // namespace workflow::views::tests
