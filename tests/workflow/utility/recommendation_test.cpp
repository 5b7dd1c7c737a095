#include "workflow/utility/recommendation.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "io/cache.h"
#include "io/http_client.h"
#include "standin/standin.h"
#include "support/servers.h"

namespace workflow::utility {
namespace {

using base::List;
using base::Map;
using base::Value;

class Recommendation : public ::testing::Test {
 protected:
  Recommendation() { settings.gantrel_url = standin.url(); }

  std::optional<Value> fetch(std::string_view name) {
    return fetch_es_recommendation_criteria_from_cache(cache, api, name);
  }
  // The module's detail view answers this configuration.
  void configure(const std::string& name, const Value& detail) {
    standin.answer("GET", "/api/views/1/modules-" + name + "-detail",
                   {.status = 200, .body = base::to_json(detail)});
  }

  base::Settings settings = test::settings();
  standin::Standin standin{settings};
  io::Cache cache{settings.cache_url};
  io::ProxyTable proxies;
  io::HttpClient http{proxies};
  gantrel::RecordApi api{settings, http};
  const std::string module = "m" + base::random_uuid().substr(0, 8);
};

const Map kFields{{"fields", List{Map{{"name", "severity"}, {"weight", 3}, {"other", 1}},
                                  Map{{"name", "source"}}}}};

TEST_F(Recommendation, ReadsTheCriteriaOnceAndKeepsThem) {
  configure(module, Map{{"config", Map{{"workspace", Map{{"predictions", kFields}}}}}});
  const Value criteria(
      List{Map{{"name", "severity"}, {"weight", 3}}, Map{{"name", "source"}, {"weight", nullptr}}});
  EXPECT_EQ(fetch(module), criteria);
  EXPECT_EQ(fetch(module), criteria);
  EXPECT_EQ(standin.requests().size(), 1U);
  EXPECT_EQ(cache.get(module), criteria);
}

TEST_F(Recommendation, TheSourceOfTheCriteriaFollowsTheConfiguration) {
  struct Case {
    const char* what;
    Value detail;
    Value criteria;
  };
  const std::vector<Case> cases = {
      {"similar records beside the predictions",
       Map{{"config", Map{{"workspace",
                           Map{{"predictions", Map{{"useSimilarCriteria", true},
                                                   {"fields", List{Map{{"name", "p"}}}}}},
                               {"similarRecords", Map{{"fields", List{Map{{"name", "s"}}}}}}}}}}},
       List{Map{{"name", "s"}, {"weight", nullptr}}}},
      {"similar records asked for but missing",
       Map{{"config",
            Map{{"workspace", Map{{"predictions", Map{{"useSimilarCriteria", true},
                                                      {"fields", List{Map{{"name", "p"}}}}}}}}}}},
       List{}},
      {"no configuration at all", Map{}, List{}},
  };
  for (const Case& each : cases) {
    const std::string name = module + std::to_string(&each - cases.data());
    configure(name, each.detail);
    EXPECT_EQ(fetch(name), each.criteria) << each.what;
    // An empty list is read again at every fetch.
    EXPECT_EQ(fetch(name), each.criteria) << each.what;
  }
  EXPECT_EQ(standin.requests().size(), 5U);
}

TEST_F(Recommendation, AFailedReadGivesNoneAndCachesNothing) {
  standin.answer("GET", "/api/views/1/modules-" + module + "-detail",
                 {.status = 503, .body = "down"});
  cache.set("other " + module, List{Map{{"name", "kept"}}});
  EXPECT_EQ(fetch(module), std::nullopt);
  EXPECT_EQ(cache.get(module), std::nullopt);
  EXPECT_EQ(cache.get("other " + module), Value(List{Map{{"name", "kept"}}}));

  configure(module + "x", Map{{"config", Map{{"workspace", List{}}}}});
  EXPECT_THROW(fetch(module + "x"), base::Error);
}

TEST_F(Recommendation, TheModuleNameStaysOneSegmentOfThePath) {
  EXPECT_EQ(fetch("../../users/1?x=#"), std::nullopt);
  ASSERT_EQ(standin.requests().size(), 1U);
  EXPECT_EQ(standin.requests()[0].target,
            "/api/views/1/modules-..%2F..%2Fusers%2F1%3Fx%3D%23-detail");
}

}  // namespace
}  // namespace workflow::utility
