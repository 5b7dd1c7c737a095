#include "workflow/models/secrets.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/value.h"

namespace workflow::models {
namespace {

using base::List;
using base::Map;
using base::Value;

TEST(StoredInput, MasksCredentialHeadersOnly) {
  const struct {
    std::string_view name;
    bool masked;
  } cases[] = {
      {"Authorization", true},
      {"proxy-authorization", true},
      {"COOKIE", true},
      {"Set-Cookie", true},
      {"X-Auth-Token", true},
      {"X-Client-Secret", true},
      {"DB-Password", true},
      {"X-API-Key", true},
      {"apikey", true},
      {"Content-Type", false},
      {"Accept", false},
      {"X-Request-Id", false},
      {"User-Agent", false},
      {"Authorisation-Hint", false},
      {"", false},
  };
  for (const auto& each : cases) {
    const Map given{{"headers", Map{{std::string(each.name), "v-4711"}}}, {"method", "POST"}};
    const Value stored = stored_input(given);
    EXPECT_EQ(stored["headers"][std::string(each.name)],
              Value(each.masked ? std::string(MASKED_VALUE) : std::string("v-4711")))
        << each.name;
    EXPECT_EQ(stored["method"], Value("POST"));
  }
  // A credential that is no text is masked all the same; headers that are no map stay as given.
  EXPECT_EQ(stored_input({{"headers", Map{{"Cookie", List{"a=1", "b=2"}}}}})["headers"]["Cookie"],
            Value(MASKED_VALUE));
  EXPECT_EQ(stored_input({{"headers", "Authorization: x"}})["headers"], Value("Authorization: x"));
}

TEST(StoredInput, MasksThePasswordOfAUrlsUserInfo) {
  const struct {
    std::string_view url;
    std::string_view stored;
  } cases[] = {
      {"https://user:pa55@host/path?q=1", "https://user:********@host/path?q=1"},
      {"http://user:p@ss:w@rd@127.0.0.1:8080", "http://user:********@127.0.0.1:8080"},
      {"https://:tok@host/", "https://:********@host/"},
      {"https://user@host/", "https://user@host/"},
      {"https://user:@host/", "https://user:@host/"},
      {"https://host:443/a@b:c", "https://host:443/a@b:c"},
      {"https://host/?next=u:p@elsewhere", "https://host/?next=u:p@elsewhere"},
      {"not a url: a@b", "not a url: a@b"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(masked_url(each.url), each.stored) << each.url;
    EXPECT_EQ(stored_input({{"url", std::string(each.url)}})["url"],
              Value(std::string(each.stored)));
  }
  // Only the URL arguments: a text elsewhere is what the playbook's author reads back.
  const std::string text = "https://user:pa55@host/";
  EXPECT_EQ(stored_input({{"body", text}})["body"], Value(text));
  EXPECT_EQ(stored_input({{"url", 5}})["url"], Value(5));
}

}  // namespace
}  // namespace workflow::models
