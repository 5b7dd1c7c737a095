#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Microseconds, as PostgreSQL keeps them.
using Duration = std::chrono::microseconds;
using Time = std::chrono::sys_time<Duration>;

Time now();

std::int64_t epoch_seconds(Time time);
// Throws ValueError outside the years 1 to 9999.
Time from_epoch_seconds(double seconds);

// "2026-01-31T09:30:00.000000Z"
std::string to_iso(Time time);
// In UTC, by a strftime pattern.
std::string format_time(const std::string& pattern, Time time);
// ISO 8601 and its usual relatives: a date alone, a blank for the "T", optional seconds, fraction
// and offset. A time without an offset is UTC.
std::optional<Time> parse_time(std::string_view text);

}  // namespace base
