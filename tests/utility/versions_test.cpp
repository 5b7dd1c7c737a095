#include "utility/versions.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace utility {
namespace {

TEST(CompareVersions, OrdersDottedVersionsPartByPart) {
  const base::Value none;
  const struct {
    base::Value v1;
    base::Value v2;
    int order;
  } cases[] = {
      {"1.0", "1", 0},        {"1", "1.0.0", 0},     {"1.10", "1.9", 1},  {"1.2", "1.10", -1},
      {"01.2", "1.2", 0},     {" 1 . +2", "1.2", 0}, {"2", "1.99.99", 1}, {"1.-1", "1", -1},
      {"3.4.5", "3.4.6", -1}, {none, none, -1},      {none, "0", -1},     {"0", none, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.v1, c.v2), c.order) << c.v1.repr() << " against " << c.v2.repr();
  }
}

TEST(CompareVersions, RejectsWhatIsNoVersion) {
  const auto kind_of = [](const base::Value& v1, const base::Value& v2) -> std::string {
    try {
      compare_versions(v1, v2);
    } catch (const base::Error& error) {
      return error.kind() + ": " + error.what();
    }
    return "no error";
  };
  EXPECT_EQ(kind_of("", "1"), "ValueError: The part '' of the version '' is no whole number");
  EXPECT_EQ(kind_of("1.a", "1"),
            "ValueError: The part 'a' of the version '1.a' is no whole number");
  EXPECT_EQ(kind_of("1..2", "1"),
            "ValueError: The part '' of the version '1..2' is no whole number");
  EXPECT_EQ(kind_of("1.x", "2.y"),
            "ValueError: The part 'x' of the version '1.x' is no whole number");
  EXPECT_EQ(kind_of("1", "99999999999999999999"),
            "ValueError: The part '99999999999999999999' of the version '99999999999999999999' is "
            "no whole number");
  EXPECT_EQ(kind_of(1, "1"), "TypeError: The version v1 must be a text or nothing, not int");
  EXPECT_EQ(kind_of(1, 2.5), "TypeError: The version v1 must be a text or nothing, not int");
  EXPECT_EQ(kind_of("1", base::List{}),
            "TypeError: The version v2 must be a text or nothing, not list");
}

}  // namespace
}  // namespace utility
