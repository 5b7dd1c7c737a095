#include "gantrel/signing.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace gantrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const Keys kKeys{.public_key = "public,key=1", .private_key = "private"};
const base::Time kNow = base::from_epoch_seconds(1700000000);

io::HttpRequest signed_request(base::Time at = kNow) {
  io::HttpRequest request{.method = "POST",
                          .target = "https://platform.test:8443/api/3/alerts?$relationships=true",
                          .headers = {{"X-PB-Owners", R"(["/api/3/teams/t"])"}},
                          .body = R"({"a":1})"};
  sign(request, base::Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}}, kKeys, at);
  return request;
}

Verdict verify_as_received(const io::HttpRequest& request, const Keys& keys = kKeys) {
  return verify(request.method, target_of_url(request.target), request.headers, request.body, keys,
                kNow);
}

TEST(Signing, SignsTheSevenPartsWithHmacSha256) {
  // Worked out independently of this code, from the documented message.
  EXPECT_EQ(signature("private", {.method = "POST",
                                  .target = "/api/3/alerts?$relationships=true",
                                  .ts = 1700000000,
                                  .user = "u-1",
                                  .pb_owners = R"(["/api/3/teams/t"])",
                                  .body = R"({"a":1})"}),
            "32cf722a1059a2766843db16824547dade8b197068783d83eb5c0ada4322225e");
}

TEST(Signing, AddsTheAuthorizationAndTheCallersUser) {
  const auto request = signed_request();
  EXPECT_EQ(io::find_header(request.headers, "X-User"), "u-1");
  EXPECT_EQ(io::find_header(request.headers, "Authorization"),
            "QK-HMAC key=public,key=1,ts=1700000000,"
            "sig=32cf722a1059a2766843db16824547dade8b197068783d83eb5c0ada4322225e");
}

TEST(Signing, TheServiceItselfSendsNoUser) {
  io::HttpRequest request{.method = "GET", .target = "http://h/api/3/proxy"};
  sign(request, base::Map{{"auth_method", "QK HMAC"}}, kKeys, kNow);
  EXPECT_FALSE(io::find_header(request.headers, "X-User"));
  EXPECT_TRUE(verify_as_received(request));
}

TEST(Signing, ResigningReplacesTheHeaders) {
  auto request = signed_request(kNow - std::chrono::hours(1));
  sign(request, base::Map{{"user", "u-2"}}, kKeys, kNow);
  EXPECT_EQ(std::ranges::count(request.headers, "Authorization", &io::Headers::value_type::first),
            1);
  EXPECT_EQ(std::ranges::count(request.headers, "X-User", &io::Headers::value_type::first), 1);
  EXPECT_TRUE(verify_as_received(request));
}

TEST(Signing, TargetIsThePathAndQueryAsSent) {
  EXPECT_EQ(target_of_url("http://h:1/a/b?c={\"d\":1}#frag"), "/a/b?c={\"d\":1}");
  EXPECT_EQ(target_of_url("https://h"), "/");
  EXPECT_EQ(target_of_url("https://h?x=1"), "/?x=1");
  EXPECT_EQ(target_of_url("/already/a/target?q"), "/already/a/target?q");
}

TEST(Verifying, AcceptsASignatureWithinTheLeewayEitherWay) {
  for (const auto offset : {-300, 0, 300}) {
    const auto verdict = verify_as_received(signed_request(kNow + std::chrono::seconds(offset)));
    EXPECT_TRUE(verdict) << offset << ": " << verdict.reason;
  }
}

struct Tampering {
  const char* name;
  void (*change)(io::HttpRequest&);
  const char* reason;
};

void set(io::HttpRequest& request, const std::string& name, const std::string& value) {
  for (auto& header : request.headers) {
    if (header.first == name) header.second = value;
  }
}

TEST(Verifying, RefusesWhatTheSignatureDoesNotCover) {
  const Tampering cases[] = {
      {"no authorization",
       [](auto& r) {
         std::erase_if(r.headers, [](auto& h) { return h.first == "Authorization"; });
       },
       "no Authorization"},
      {"another scheme", [](auto& r) { set(r, "Authorization", "Bearer abc"); }, "form"},
      {"no sig", [](auto& r) { set(r, "Authorization", "QK-HMAC key=public,key=1,ts=1700000000"); },
       "form"},
      {"another key",
       [](auto& r) { set(r, "Authorization", "QK-HMAC key=other,ts=1700000000,sig=00"); },
       "unknown key"},
      {"ts not a number",
       [](auto& r) { set(r, "Authorization", "QK-HMAC key=public,key=1,ts=17e8,sig=00"); }, "ts"},
      {"body", [](auto& r) { r.body = R"({"a":2})"; }, "does not match"},
      {"path",
       [](auto& r) { r.target = "https://platform.test:8443/api/3/alerts?$relationships=false"; },
       "does not match"},
      {"method", [](auto& r) { r.method = "PUT"; }, "does not match"},
      {"X-User", [](auto& r) { set(r, "X-User", "u-2"); }, "does not match"},
      {"X-User dropped",
       [](auto& r) { std::erase_if(r.headers, [](auto& h) { return h.first == "X-User"; }); },
       "does not match"},
      {"X-User-Email added", [](auto& r) { r.headers.emplace_back("X-User-Email", "a@b.c"); },
       "does not match"},
      {"X-PB-Owners", [](auto& r) { set(r, "X-PB-Owners", "[]"); }, "does not match"},
  };
  for (const auto& tampering : cases) {
    auto request = signed_request();
    tampering.change(request);
    const auto verdict = verify_as_received(request);
    EXPECT_FALSE(verdict) << tampering.name;
    EXPECT_THAT(verdict.reason, HasSubstr(tampering.reason)) << tampering.name;
  }
}

TEST(Verifying, RefusesStaleAndFutureSignatures) {
  for (const auto offset : {-301, 301, -86400}) {
    const auto verdict = verify_as_received(signed_request(kNow + std::chrono::seconds(offset)));
    EXPECT_FALSE(verdict) << offset;
    EXPECT_THAT(verdict.reason, HasSubstr(offset < 0 ? "ago" : "ahead")) << offset;
  }
}

TEST(Verifying, RefusesAnotherPrivateKeyAndNeverQuotesSecrets) {
  const auto request = signed_request();
  const auto verdict =
      verify_as_received(request, {.public_key = kKeys.public_key, .private_key = "other"});
  EXPECT_FALSE(verdict);
  const std::string authorization(*io::find_header(request.headers, "Authorization"));
  EXPECT_THAT(verdict.reason, Not(HasSubstr("private")));
  EXPECT_THAT(verdict.reason, Not(HasSubstr(authorization.substr(authorization.rfind('=') + 1))));
}

TEST(Verifying, RefusesEverythingWithoutAKeyPair) {
  EXPECT_FALSE(verify_as_received(signed_request(), {}));
}

}  // namespace
}  // namespace gantrel
