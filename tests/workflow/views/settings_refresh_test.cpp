#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "workflow/models/constants.h"

namespace workflow::views::tests {
namespace {

using base::Value;

class SettingsRefresh : public ApiTest {
 protected:
  SettingsRefresh() {
    world_.cache.erase(models::RECOMMENDATION_PREFERENCE);
    world_.cache.erase(models::WORKFLOW_LOG_CONFIG);
  }

  // Any key stands in the path: no run is looked up.
  void posted(const char* action, std::string body) {
    const Answer answer =
        call("POST", std::string("/wf/api/workflows/no-run/") + action + "/", std::move(body));
    EXPECT_EQ(answer.status, 200) << action;
    EXPECT_TRUE(answer.json.is_null()) << action;
  }
};

TEST_F(SettingsRefresh, TheProxyRecordChangesThisProcesssProxies) {
  posted("proxy", R"({"proxies": {"HTTPS_PROXY": {"value": "http://p:3128", "is_enabled": true},
                                  "HTTP_PROXY": {"value": "http://q:3128", "is_enabled": true}},
                      "noProxy": ["localhost", "10.0.0.1"]})");
  EXPECT_EQ(world_.proxies.get("HTTPS_PROXY"), "http://p:3128");
  EXPECT_EQ(world_.proxies.get("NO_PROXY"), "localhost,10.0.0.1");

  posted("proxy", R"({"proxies": {"HTTPS_PROXY": {"value": "http://p:3128", "is_enabled": false},
                                  "HTTP_PROXY": {"value": "", "is_enabled": true}},
                      "noProxy": []})");
  EXPECT_EQ(world_.proxies.get("HTTPS_PROXY"), std::nullopt);
  EXPECT_EQ(world_.proxies.get("HTTP_PROXY"), std::nullopt);
  EXPECT_EQ(world_.proxies.get("NO_PROXY"), "localhost,10.0.0.1");
}

TEST_F(SettingsRefresh, TheSystemSettingsReachTheCacheAndAFaultyRecordLeavesIt) {
  posted("refresh_settings", R"({"publicValues": {"recommendation": {"strategy": "byTeam"},
                                                  "workflow_log_config": {"keep": 3}}})");
  EXPECT_EQ(world_.cache.get(models::RECOMMENDATION_PREFERENCE), Value("byTeam"));
  EXPECT_EQ(world_.cache.get(models::WORKFLOW_LOG_CONFIG), Value(base::Map{{"keep", 3}}));

  // No publicValues, and an empty body, which makes the stored record be fetched: the record API
  // of this test answers nothing.
  posted("refresh_settings", R"({"other": 1})");
  posted("refresh_settings", "");
  EXPECT_EQ(world_.cache.get(models::RECOMMENDATION_PREFERENCE), Value("byTeam"));
}

}  // namespace
}  // namespace workflow::views::tests
