#include "gantrel/record_api.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "io/http_client.h"
#include "standin/standin.h"
#include "support/servers.h"

namespace gantrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RecordApiTest : public ::testing::Test {
 protected:
  RecordApiTest() { settings_.gantrel_url = standin_.url(); }

  base::Settings settings_ = test::settings();
  standin::Standin standin_{settings_};
  io::ProxyTable proxies_;
  io::HttpClient http_{proxies_};
  RecordApi api_{settings_, http_};
  const Caller as_user_{.auth_info = base::Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}}};
};

TEST_F(RecordApiTest, CreatesReadsAndListsRecords) {
  const auto created =
      api_.make_request("/api/3/alerts", "POST", base::Map{{"name", "a"}, {"severity", 3}});
  ASSERT_TRUE(created["uuid"].is_text());
  EXPECT_EQ(created["@id"], base::Value("/api/3/alerts/" + created["uuid"].as_text()));
  api_.make_request("/api/3/alerts", "POST", base::Map{{"name", "b"}, {"severity", 4}});

  EXPECT_EQ(api_.make_request(created["@id"].as_text(), "GET")["name"], base::Value("a"));
  const auto page = api_.make_request("/api/3/alerts?severity=4", "GET");
  EXPECT_EQ(page["hydra:totalItems"], base::Value(1));
  EXPECT_EQ(page["hydra:member"].items().at(0)["name"], base::Value("b"));
}

TEST_F(RecordApiTest, SendsTheBodyAsJsonAndTheCallerAsXUser) {
  api_.make_request("/api/3/comments", "POST", base::Map{{"content", "hi"}}, as_user_);
  api_.make_request("/api/3/proxy", "GET");
  const auto requests = standin_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].body, R"({"content":"hi"})");
  EXPECT_EQ(io::find_header(requests[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(io::find_header(requests[0].headers, "X-User"), "u-1");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(io::find_header(requests[1].headers, "X-User"));
  EXPECT_EQ(requests[1].status, 200);
}

TEST_F(RecordApiTest, ChangesAndDeletesRecords) {
  const auto iri =
      api_.make_request("/api/3/alerts", "POST", base::Map{{"name", "a"}, {"x", 1}})["@id"]
          .as_text();
  EXPECT_EQ(api_.make_request(iri, "PATCH", base::Map{{"name", "b"}})["x"], base::Value(1));
  EXPECT_FALSE(api_.make_request(iri, "PUT", base::Map{{"name", "c"}}).contains("x"));
  EXPECT_TRUE(api_.make_request(iri, "DELETE").is_null());
  EXPECT_THAT(standin_.records("alerts"), ElementsAre());
}

TEST_F(RecordApiTest, ServesTheSeededSettings) {
  const auto settings = api_.make_request(
      fmt::format("/api/3/system_settings/{}", standin::kSystemSettingsUuid), "GET");
  EXPECT_EQ(settings["publicValues"]["recommendation"]["strategy"], base::Value("kervoBased"));
  EXPECT_EQ(settings["publicValues"]["workflow_log_config"]["failed_workflow"], base::Value(true));
  EXPECT_EQ(api_.make_request("/api/3/proxy", "GET")["proxies"], base::Value(base::Map{}));
}

TEST_F(RecordApiTest, AnErrorStatusIsAStatusError) {
  try {
    api_.make_request("/api/3/alerts/8c0b9d4e-3b1a-4c57-9b53-2a9f4c1d7e00", "GET");
    FAIL() << "no error";
  } catch (const StatusError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.kind(), "HTTPError");
    EXPECT_THAT(error.what(), HasSubstr("Not found."));
  }
}

TEST_F(RecordApiTest, AnAnswerThatIsNoJsonIsAJsonDecodeError) {
  standin_.answer("GET", "/api/3/broken", {.status = 200, .body = "<html>oops</html>"});
  standin_.answer("POST", "/api/3/empty", {.status = 204});
  try {
    api_.make_request("/api/3/broken", "GET");
    FAIL() << "no error";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "JSONDecodeError");
  }
  EXPECT_TRUE(api_.make_request("/api/3/empty", "POST", base::Map{}).is_null());
}

TEST_F(RecordApiTest, TheStandinRefusesAnotherKeyPair) {
  auto wrong = settings_;
  wrong.appliance_private_key = "not the one";
  RecordApi api(wrong, http_);
  try {
    api.make_request("/api/3/proxy", "GET");
    FAIL() << "no error";
  } catch (const StatusError& error) {
    EXPECT_EQ(error.status(), 401);
  }
  EXPECT_EQ(standin_.requests().at(0).status, 401);
}

TEST_F(RecordApiTest, AClosedPortIsAConnectionError) {
  auto closed = settings_;
  {
    const standin::Standin gone(settings_);
    closed.gantrel_url = gone.url();
  }
  RecordApi api(closed, http_);
  try {
    api.make_request("/api/3/proxy", "GET");
    FAIL() << "no error";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "ConnectionError");
  }
}

}  // namespace
}  // namespace gantrel
