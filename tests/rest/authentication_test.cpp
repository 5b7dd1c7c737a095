#include "rest/authentication.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calls.h"
#include "gantrel/signing.h"

namespace rest {
namespace {

using ::testing::ElementsAre;

base::Settings keyed() {
  base::Settings settings;
  settings.appliance_public_key = "appliance";
  settings.appliance_private_key = "secret";
  return settings;
}

// Answers with what the router learnt of the caller.
Response who(Request& request) {
  const auto& identity = *request.identity;
  base::Map body{{"auth_info", identity.auth_info},
                 {"pb_owners", identity.pb_owners},
                 {"source", identity.source}};
  if (identity.user) body.set("user", *identity.user);
  if (identity.user_email) body.set("user_email", *identity.user_email);
  return Response::json(body);
}

class AuthenticationTest : public ::testing::Test {
 protected:
  AuthenticationTest() { router_.post("/wf/workflow/start/", who); }

  // A request as a client would sign it, then `change` applied on the way.
  static io::HttpRequest signed_request(io::Headers headers = {},
                                        base::Duration clock_offset = {}) {
    io::HttpRequest request{.method = "POST",
                            .target = R"(/wf/workflow/start/?timeWindow={"type":"diff"})",
                            .headers = std::move(headers),
                            .body = R"({"name":"pb"})"};
    gantrel::sign(request, base::Map{{"user", "u-1"}}, gantrel::Keys::of(keyed()),
                  base::now() + clock_offset);
    return request;
  }

  int status(io::HttpRequest request) const { return router_.handle(std::move(request)).status; }

  Router router_{signature_authenticator(keyed())};
};

TEST_F(AuthenticationTest, ASignedRequestPassesWithItsIdentity) {
  const auto answer = testing::read(
      router_.handle(signed_request({{"X-User-Email", "a@b.c"},
                                     {"X-PB-Owners", R"(["/api/3/teams/t1","/api/3/people/p"])"},
                                     {"X-Forwarded-For", "10.1.2.3"}})));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json["auth_info"],
            base::Value(base::Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}}));
  EXPECT_EQ(answer.json["user"], base::Value("u-1"));
  EXPECT_EQ(answer.json["user_email"], base::Value("a@b.c"));
  EXPECT_EQ(answer.json["pb_owners"],
            base::Value(base::List{"/api/3/teams/t1", "/api/3/people/p"}));
  EXPECT_EQ(answer.json["source"], base::Value("10.1.2.3"));
}

TEST_F(AuthenticationTest, TheServiceItselfHasNoUserAndComesFromGantrel) {
  io::HttpRequest request{.method = "POST", .target = "/wf/workflow/start/"};
  gantrel::sign(request, base::Map{{"auth_method", "QK HMAC"}}, gantrel::Keys::of(keyed()));
  const auto answer = testing::read(router_.handle(request));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json["auth_info"], base::Value(base::Map{{"auth_method", "QK HMAC"}}));
  EXPECT_FALSE(answer.json.contains("user"));
  EXPECT_EQ(answer.json["source"], base::Value("Gantrel"));
}

TEST_F(AuthenticationTest, OwnersCountOnlyAsAJsonListOfTexts) {
  for (const auto* owners : {"not json", R"({"a":1})", R"(["a",2])", ""}) {
    const auto answer = testing::read(router_.handle(signed_request({{"X-PB-Owners", owners}})));
    ASSERT_EQ(answer.status, 200) << owners;
    EXPECT_THAT(answer.json["pb_owners"].items(), ElementsAre()) << owners;
  }
}

TEST_F(AuthenticationTest, RefusesUnsignedWronglySignedAndAlteredRequests) {
  const struct {
    const char* name;
    io::HttpRequest request;
  } cases[] = {
      {"unsigned", {.method = "POST", .target = "/wf/workflow/start/", .body = "{}"}},
      {"another key pair",
       [] {
         io::HttpRequest request{.method = "POST", .target = "/wf/workflow/start/"};
         gantrel::sign(request, {}, {.public_key = "appliance", .private_key = "guess"});
         return request;
       }()},
      {"altered body",
       [] {
         auto request = signed_request();
         request.body = R"({"name":"other"})";
         return request;
       }()},
      {"altered path",
       [] {
         auto request = signed_request();
         request.target = R"(/wf/workflow/start/?timeWindow={"type":"same"})";
         return request;
       }()},
      {"altered user",
       [] {
         auto request = signed_request();
         for (auto& header : request.headers) {
           if (header.first == "X-User") header.second = "u-2";
         }
         return request;
       }()},
      {"stale", signed_request({}, -std::chrono::seconds(310))},
      {"future", signed_request({}, std::chrono::seconds(310))},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.request), 401) << c.name;
  EXPECT_EQ(status(signed_request({}, -std::chrono::seconds(290))), 200);
}

}  // namespace
}  // namespace rest
