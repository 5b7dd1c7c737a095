#include "base/log.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace base {
namespace {

constexpr std::array<std::string_view, 4> kLevelNames{"debug", "info", "warning", "error"};

// The process's one level, which every Logger reads before it formats anything.
std::atomic<LogLevel>& process_level() {
  static std::atomic<LogLevel> level{LogLevel::warning};
  return level;
}

// One sink for every Logger; spdlog's "_mt" sink locks around each line.
spdlog::logger& sink() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto made = std::make_shared<spdlog::logger>("brimor",
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc));
    made->set_level(spdlog::level::trace);
    return made;
  }();
  return *logger;
}

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Keeps each entry on one line.
void escape_line_breaks(std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) return;
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  text = std::move(escaped);
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

void set_log_level(LogLevel level) { process_level().store(level, std::memory_order_relaxed); }

void Logger::write(LogLevel level, fmt::string_view text, fmt::format_args args) const {
  if (level < process_level().load(std::memory_order_relaxed)) return;
  std::string line = fmt::format("{} ", name_);
  fmt::vformat_to(std::back_inserter(line), text, args);
  escape_line_breaks(line);
  sink().log(spdlog_level(level), line);
}

}  // namespace base
