#include "workflow/utility/record_keys.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/servers.h"

namespace workflow::utility {
namespace {

TEST(RecordKeys, AKeyOpensOnlyForItsTableAndSecret) {
  base::Settings settings = test::settings();
  const std::string key = encrypt(settings, KeyOf::schedule, 42);
  EXPECT_EQ(decrypt(settings, KeyOf::schedule, key), 42);
  EXPECT_EQ(encrypt(settings, KeyOf::schedule, 42), key);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(encrypt(settings, KeyOf::run, 42), key);

  EXPECT_THROW(decrypt(settings, KeyOf::run, key), base::Error);
  std::string altered = key;
  altered.back() = altered.back() == '0' ? '1' : '0';
  for (const std::string& bad : {altered, std::string("42"), std::string(), key + "00"}) {
    EXPECT_THROW(decrypt(settings, KeyOf::schedule, bad), base::Error) << bad;
  }
  settings.secret_key = "another secret";
  EXPECT_THROW(decrypt(settings, KeyOf::schedule, key), base::Error);
}

}  // namespace
}  // namespace workflow::utility
