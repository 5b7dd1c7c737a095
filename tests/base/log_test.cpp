#include "base/log.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/threads.h"

BRIMOR_CONCURRENT_TESTS("Logger.WritesOneLinePerEntryAtOrAboveTheLevel");

namespace base {
namespace {

TEST(ParseLogLevel, KnowsTheFourNames) {
  EXPECT_EQ(parse_log_level("debug"), LogLevel::debug);
  EXPECT_EQ(parse_log_level("info"), LogLevel::info);
  EXPECT_EQ(parse_log_level("warning"), LogLevel::warning);
  EXPECT_EQ(parse_log_level("error"), LogLevel::error);
  for (const std::string_view name : {"", "warn", "INFO", "critical"}) {
    EXPECT_EQ(parse_log_level(name), std::nullopt) << name;
  }
}

TEST(Logger, WritesOneLinePerEntryAtOrAboveTheLevel) {
  constexpr Logger logger("workflow.eval");
  set_log_level(LogLevel::info);
  testing::internal::CaptureStderr();
  logger.debug("hidden {}", 1);
  logger.info("run {} started", 7);
  logger.error("two\nlines");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) logger.warning("thread line {}", j);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string written = testing::internal::GetCapturedStderr();
  set_log_level(LogLevel::warning);

  EXPECT_THAT(written, testing::Not(testing::HasSubstr("hidden")));
  EXPECT_THAT(written, testing::ContainsRegex(
                           "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                           "info workflow\\.eval run 7 started\n"));
  EXPECT_THAT(written, testing::HasSubstr(" error workflow.eval two\\nlines\n"));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2 + 100);
}

}  // namespace
}  // namespace base
