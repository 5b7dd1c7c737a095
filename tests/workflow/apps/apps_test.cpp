#include "workflow/apps/apps.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "gantrel/record_api.h"
#include "io/cache.h"
#include "io/http_client.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "standin/standin.h"
#include "support/servers.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/models/constants.h"

namespace workflow::apps {
namespace {

class StartUp : public ::testing::Test {
 protected:
  StartUp() {
    settings_.gantrel_url = "http://127.0.0.1:" + std::to_string(platform_.port());
    cache_.erase(models::WORKFLOW_LOG_CONFIG);
    cache_.erase(models::RECOMMENDATION_PREFERENCE);
  }

  void proxy(const char* record) { configure_proxy(services_, base::parse_json(record)); }
  std::optional<std::string> variable(const char* name) { return proxies_.get(name); }

  base::Settings settings_ = test::settings();
  standin::Standin platform_{settings_};
  io::Database database_{settings_.database_url};
  io::Cache cache_{settings_.cache_url};
  io::RabbitMQPublisher publisher_{settings_.broker_url};
  voskel::Outbox outbox_{database_, publisher_};
  voskel::TaskQueue tasks_{settings_, database_, cache_, publisher_, outbox_};
  io::ProxyTable proxies_;
  io::HttpClient http_{proxies_};
  gantrel::RecordApi record_api_{settings_, http_};
  gantrel::Notifier notifier_{publisher_};
  gantrel::Audit audit_{publisher_};
  Services services_{.settings = settings_,
                     .database = database_,
                     .cache = cache_,
                     .publisher = publisher_,
                     .outbox = outbox_,
                     .tasks = tasks_,
                     .proxies = proxies_,
                     .http = http_,
                     .record_api = record_api_,
                     .notifier = notifier_,
                     .audit = audit_};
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
  proxies_.set("HTTPS_PROXY", "old");
  proxies_.set("FTP_PROXY", "old");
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
  configure_wf_settings(services_);
  EXPECT_EQ(cache_.get(models::RECOMMENDATION_PREFERENCE), base::Value("kervoBased"));
  EXPECT_TRUE(cache_.get(models::WORKFLOW_LOG_CONFIG).has_value());

  // Last, since the client then goes through the fetched proxy.
  platform_.set_proxy(base::parse_json(
      R"({"proxies": {"HTTP_PROXY": {"value": "http://fetched:1", "is_enabled": true}}})"));
  proxy("{}");
  EXPECT_EQ(variable("HTTP_PROXY"), "http://fetched:1");
}

TEST_F(StartUp, WorkflowSettingsAreWrittenStepByStep) {
  configure_wf_settings(services_, base::parse_json(R"({"publicValues": {}})"));
  EXPECT_EQ(cache_.get(models::RECOMMENDATION_PREFERENCE), base::Value("kervoBased"));
  EXPECT_EQ(cache_.get(models::WORKFLOW_LOG_CONFIG), base::Value(base::Map{}));

  cache_.erase(models::RECOMMENDATION_PREFERENCE);
  cache_.erase(models::WORKFLOW_LOG_CONFIG);
  configure_wf_settings(services_, base::parse_json(R"({"other": 1})"));
  EXPECT_EQ(cache_.get(models::RECOMMENDATION_PREFERENCE), std::nullopt);
  EXPECT_EQ(cache_.get(models::WORKFLOW_LOG_CONFIG), std::nullopt);

  configure_wf_settings(
      services_,
      base::parse_json(
          R"({"publicValues": {"recommendation": 5, "workflow_log_config": {"debug": true}}})"));
  EXPECT_EQ(cache_.get(models::RECOMMENDATION_PREFERENCE), std::nullopt);
  EXPECT_EQ(cache_.get(models::WORKFLOW_LOG_CONFIG), base::parse_json(R"({"debug": true})"));
}

TEST_F(StartUp, AnUnreachablePlatformChangesNothing) {
  settings_.gantrel_url = "http://127.0.0.1:9";
  proxies_.set("HTTP_PROXY", "kept");
  ready(services_, {"brimor", "worker"});
  EXPECT_EQ(variable("HTTP_PROXY"), "kept");
  EXPECT_EQ(cache_.get(models::WORKFLOW_LOG_CONFIG), std::nullopt);
}

}  // namespace
}  // namespace workflow::apps
