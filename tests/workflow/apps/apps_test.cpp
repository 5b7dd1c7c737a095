#include "workflow/apps/apps.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/world.h"
#include "workflow/models/constants.h"

namespace workflow::apps {
namespace {

class StartUp : public ::testing::Test {
 protected:
  StartUp() {
    world_.cache.erase(models::WORKFLOW_LOG_CONFIG);
    world_.cache.erase(models::RECOMMENDATION_PREFERENCE);
  }

  void proxy(const char* record) { configure_proxy(world_.services, base::parse_json(record)); }
  std::optional<std::string> variable(const char* name) { return world_.proxies.get(name); }

  test::World world_;
};

TEST(ServesTheSystem, OnlyWholeArgumentsCount) {
  const struct {
    std::vector<std::string> arguments;
    bool serves;
  } cases[] = {
      {{"brimor", "web"}, true},
      {{"brimor", "worker"}, true},
      {{"brimor", "beat"}, true},
      {{"brimor", "runserver", "9191"}, true},
      {{"brimor", "runserver", "8000"}, false},
      {{"brimor", "runserver", "127.0.0.1:9191"}, false},
      {{"brimor", "migrate"}, false},
      {{"brimor", "task", "workers"}, false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(serves_the_system(each.arguments), each.serves) << each.arguments.back();
  }
}

TEST_F(StartUp, ProxiesAreSetOnlyWhenEnabledWithAValue) {
  world_.proxies.set("HTTPS_PROXY", "old");
  world_.proxies.set("FTP_PROXY", "old");
  proxy(R"({"proxies": {"HTTP_PROXY": {"value": "http://p:3128", "is_enabled": true},
                        "HTTPS_PROXY": {"value": "http://p:3128", "is_enabled": false},
                        "FTP_PROXY": {"is_enabled": true}},
            "noProxy": ["localhost", "10.0.0.1"],
            "OTHER": [{"REQUESTS_CA_BUNDLE": "/etc/ca.pem", "ignored": "x"}]})");
  EXPECT_EQ(variable("HTTP_PROXY"), "http://p:3128");
  EXPECT_EQ(variable("HTTPS_PROXY"), std::nullopt);
  EXPECT_EQ(variable("FTP_PROXY"), std::nullopt);
  EXPECT_EQ(variable("NO_PROXY"), "localhost,10.0.0.1");
  EXPECT_EQ(variable("REQUESTS_CA_BUNDLE"), "/etc/ca.pem");
  EXPECT_EQ(variable("ignored"), std::nullopt);

  proxy(R"({"noProxy": []})");
  EXPECT_EQ(variable("NO_PROXY"), "localhost,10.0.0.1");
}

TEST_F(StartUp, AProxyRecordThatBreaksOffKeepsWhatWasSet) {
  proxy(R"({"proxies": {"HTTP_PROXY": {"value": "http://p:1", "is_enabled": true}},
            "noProxy": ["a"], "OTHER": [{"FIRST": "1"}, {}]})");
  EXPECT_EQ(variable("NO_PROXY"), "a");
  EXPECT_EQ(variable("FIRST"), "1");
  EXPECT_EQ(variable("HTTP_PROXY"), std::nullopt);
}

TEST_F(StartUp, AnEmptyRecordIsFetchedFromThePlatform) {
  configure_wf_settings(world_.services);
  EXPECT_EQ(world_.cache.get(models::RECOMMENDATION_PREFERENCE), base::Value("kervoBased"));
  EXPECT_TRUE(world_.cache.get(models::WORKFLOW_LOG_CONFIG).has_value());

  // Last, since the client then goes through the fetched proxy.
  world_.standin().set_proxy(base::parse_json(
      R"({"proxies": {"HTTP_PROXY": {"value": "http://fetched:1", "is_enabled": true}}})"));
  proxy("{}");
  EXPECT_EQ(variable("HTTP_PROXY"), "http://fetched:1");
}

TEST_F(StartUp, WorkflowSettingsAreWrittenStepByStep) {
  configure_wf_settings(world_.services, base::parse_json(R"({"publicValues": {}})"));
  EXPECT_EQ(world_.cache.get(models::RECOMMENDATION_PREFERENCE), base::Value("kervoBased"));
  EXPECT_EQ(world_.cache.get(models::WORKFLOW_LOG_CONFIG), base::Value(base::Map{}));

  world_.cache.erase(models::RECOMMENDATION_PREFERENCE);
  world_.cache.erase(models::WORKFLOW_LOG_CONFIG);
  configure_wf_settings(world_.services, base::parse_json(R"({"other": 1})"));
  EXPECT_EQ(world_.cache.get(models::RECOMMENDATION_PREFERENCE), std::nullopt);
  EXPECT_EQ(world_.cache.get(models::WORKFLOW_LOG_CONFIG), std::nullopt);

  configure_wf_settings(
      world_.services,
      base::parse_json(
          R"({"publicValues": {"recommendation": 5, "workflow_log_config": {"debug": true}}})"));
  EXPECT_EQ(world_.cache.get(models::RECOMMENDATION_PREFERENCE), std::nullopt);
  EXPECT_EQ(world_.cache.get(models::WORKFLOW_LOG_CONFIG), base::parse_json(R"({"debug": true})"));
}

TEST_F(StartUp, AnUnreachablePlatformChangesNothing) {
  world_.settings.gantrel_url = "http://127.0.0.1:9";
  world_.proxies.set("HTTP_PROXY", "kept");
  ready(world_.services, {"brimor", "worker"});
  EXPECT_EQ(variable("HTTP_PROXY"), "kept");
  EXPECT_EQ(world_.cache.get(models::WORKFLOW_LOG_CONFIG), std::nullopt);
}

}  // namespace
}  // namespace workflow::apps
