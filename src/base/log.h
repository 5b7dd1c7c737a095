#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/core.h>

namespace base {

enum class LogLevel : std::uint8_t { debug, info, warning, error };

std::optional<LogLevel> parse_log_level(std::string_view name);
// For the whole process. Lines go to standard error.
void set_log_level(LogLevel level);

// Writes lines under a module's dotted name. Log names and ids, never arguments or results: those
// hold passwords.
class Logger {
 public:
  constexpr explicit Logger(std::string_view name) : name_(name) {}

  template <class... Args>
  void debug(fmt::format_string<Args...> text, Args&&... args) const {
    write(LogLevel::debug, text, fmt::make_format_args(args...));
  }
  template <class... Args>
  void info(fmt::format_string<Args...> text, Args&&... args) const {
    write(LogLevel::info, text, fmt::make_format_args(args...));
  }
  template <class... Args>
  void warning(fmt::format_string<Args...> text, Args&&... args) const {
    write(LogLevel::warning, text, fmt::make_format_args(args...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> text, Args&&... args) const {
    write(LogLevel::error, text, fmt::make_format_args(args...));
  }

 private:
  void write(LogLevel level, fmt::string_view text, fmt::format_args args) const;

  std::string_view name_;
};

}  // namespace base
