#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WithTextHasNoPayload) {
  const Error error = type_error("{} is not callable", "'x'");
  EXPECT_EQ(error.kind(), "TypeError");
  EXPECT_STREQ(error.what(), "'x' is not callable");
  EXPECT_EQ(error.message(), "'x' is not callable");
  EXPECT_TRUE(error.payload().is_null());
  EXPECT_EQ(error.repr(), "TypeError(" + Value("'x' is not callable").repr() + ")");
}

TEST(Error, WithPayloadShowsItsMessage) {
  const Error error("ValueError", Map{{"message", "no such step"}, {"code", 3}});
  EXPECT_EQ(error.kind(), "ValueError");
  EXPECT_EQ(error.message(), "no such step");
  EXPECT_STREQ(error.what(), "no such step");
  EXPECT_EQ(error.payload()["code"].as_integer(), 3);
  EXPECT_EQ(error.repr(), "ValueError(" + error.payload().repr() + ")");
}

TEST(Error, PayloadMessageNeedNotBeText) {
  const Error error("KeyError", Map{{"message", 42}});
  EXPECT_EQ(error.message(), "42");
  EXPECT_STREQ(error.what(), "42");
}

TEST(Error, UnavailableIsNoError) {
  try {
    throw Unavailable("database is down");
  } catch (const Error&) {
    ADD_FAILURE() << "an Error handler caught Unavailable";
  } catch (const Unavailable& unavailable) {
    EXPECT_STREQ(unavailable.what(), "database is down");
  }
}

}  // namespace
}  // namespace base
