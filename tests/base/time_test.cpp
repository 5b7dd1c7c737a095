#include "base/time.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

struct ParseCase {
  std::string_view text;
  std::string_view iso;
};

TEST(ParseTime, ReadsIsoTextsAndTheirRelatives) {
  const ParseCase cases[] = {
      {"2026-01-31T09:30:00Z", "2026-01-31T09:30:00.000000Z"},
      {"2026-01-31", "2026-01-31T00:00:00.000000Z"},
      {"2026-01-31 09:30", "2026-01-31T09:30:00.000000Z"},
      {"2026-01-31t09:30:15z", "2026-01-31T09:30:15.000000Z"},
      {"  2026-01-31T09:30:15\n", "2026-01-31T09:30:15.000000Z"},
      {"2026-01-31T09:30:15.5", "2026-01-31T09:30:15.500000Z"},
      {"2026-01-31T09:30:15.000001Z", "2026-01-31T09:30:15.000001Z"},
      {"2026-01-31T09:30:15.123456789Z", "2026-01-31T09:30:15.123456Z"},
      {"2026-01-31T09:30:00+02:00", "2026-01-31T07:30:00.000000Z"},
      {"2026-01-31T09:30:00+0200", "2026-01-31T07:30:00.000000Z"},
      {"2026-01-31T09:30:00+05:30", "2026-01-31T04:00:00.000000Z"},
      {"2026-01-31T01:30-05", "2026-01-31T06:30:00.000000Z"},
      {"2026-01-31T23:30:00-01:00", "2026-02-01T00:30:00.000000Z"},
      {"2026-01-01T00:30:00.25+01:00", "2025-12-31T23:30:00.250000Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00.000000Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000Z"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
  };
  for (const auto& [text, iso] : cases) {
    const std::optional<Time> time = parse_time(text);
    ASSERT_TRUE(time.has_value()) << text;
    EXPECT_EQ(to_iso(*time), iso) << text;
  }
}

TEST(ParseTime, RefusesWhatIsNoTime) {
  const std::string_view cases[] = {
      "",
      "yesterday",
      "2026-1-31",
      "2026/01/31",
      "0000-01-01",
      "2026-13-01",
      "2026-02-30",
      "2023-02-29",
      "2026-01-31T",
      "2026-01-31X09:30",
      "2026-01-31T9:30",
      "2026-01-31T24:00",
      "2026-01-31T09:60",
      "2026-01-31T09:30:61",
      "2026-01-31T09:30:00.",
      "2026-01-31T09:30:00.1234567890",
      "2026-01-31T09:30:00+2",
      "2026-01-31T09:30:00+25:00",
      "2026-01-31T09:30:00+02:75",
      "2026-01-31T09:30:00+02:",
      "2026-01-31T09:30:00Z junk",
      "2026-01-31Z",
  };
  for (const std::string_view text : cases) EXPECT_EQ(parse_time(text), std::nullopt) << text;
}

TEST(ToIso, AlwaysWritesMicrosecondsAndZ) {
  EXPECT_EQ(to_iso(Time{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(to_iso(Time{} - Duration(1)), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(to_iso(from_epoch_seconds(1769851800)), "2026-01-31T09:30:00.000000Z");
}

TEST(FormatTime, FollowsTheStrftimePatternInUtc) {
  const Time time = *parse_time("2026-01-31T09:30:05.042000+01:00");
  EXPECT_EQ(format_time("%Y-%m-%d %H:%M:%S.%f", time), "2026-01-31 08:30:05.042000");
  EXPECT_EQ(format_time("%A %d/%m/%y", time), "Saturday 31/01/26");
  EXPECT_EQ(format_time("%%f is %f", time), "%f is 042000");
  EXPECT_EQ(format_time("", time), "");
}

TEST(EpochSeconds, CountWholeSecondsDownwards) {
  EXPECT_EQ(epoch_seconds(*parse_time("1970-01-01T00:00:01.9Z")), 1);
  EXPECT_EQ(epoch_seconds(*parse_time("1969-12-31T23:59:59.5Z")), -1);
  EXPECT_EQ(epoch_seconds(from_epoch_seconds(1769851800.0)), 1769851800);
}

TEST(FromEpochSeconds, KeepsMicrosecondsOfLargeTimestamps) {
  EXPECT_EQ(to_iso(from_epoch_seconds(1769851800.25)), "2026-01-31T09:30:00.250000Z");
  EXPECT_EQ(to_iso(from_epoch_seconds(-0.5)), "1969-12-31T23:59:59.500000Z");
  EXPECT_EQ(to_iso(from_epoch_seconds(-62135596800.0)), "0001-01-01T00:00:00.000000Z");
  EXPECT_EQ(to_iso(from_epoch_seconds(253402300799.0)), "9999-12-31T23:59:59.000000Z");
}

TEST(FromEpochSeconds, RefusesTimesOutsideTheYearsOneTo9999) {
  const double cases[] = {-62135596801.0, 253402300800.0, 1e300,
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
  for (const double seconds : cases) {
    try {
      from_epoch_seconds(seconds);
      ADD_FAILURE() << seconds;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), "ValueError");
    }
  }
}

TEST(Now, IsNearTheSystemClock) {
  const auto system = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(now() - system), std::chrono::seconds(5));
}

}  // namespace
}  // namespace base
