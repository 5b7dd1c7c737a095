#include "base/time.h"

#include <cmath>
#include <cstdint>

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "base/error.h"

namespace base {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;

// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kEndSecond = 253402300800;

// Reads ISO 8601 text from left to right; each read_ function consumes what it accepts.
class TimeReader {
 public:
  explicit TimeReader(std::string_view text) : text_(text) {}

  std::optional<Time> read() {
    int year = 0;
    int month = 0;
    int day = 0;
    if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') ||
        !digits(2, day)) {
      return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (year < 1 || !date.ok()) return std::nullopt;
    Time time = std::chrono::sys_days(date);
    if (at_end()) return time;

    if (!literal('T') && !literal('t') && !literal(' ')) return std::nullopt;
    const std::optional<Duration> clock = read_clock();
    if (!clock) return std::nullopt;
    time += *clock;
    if (at_end()) return time;

    const std::optional<Duration> offset = read_offset();
    if (!offset || !at_end()) return std::nullopt;
    return time - *offset;
  }

 private:
  // hh:mm[:ss[.fraction]]
  std::optional<Duration> read_clock() {
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!digits(2, hour) || !literal(':') || !digits(2, minute)) return std::nullopt;
    if (literal(':') && !digits(2, second)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    Duration clock = std::chrono::hours(hour) + std::chrono::minutes(minute) + seconds(second);
    if (literal('.') || literal(',')) {
      // Nine digits at most; those beyond the sixth are cut off.
      std::int64_t micros = 0;
      int count = 0;
      while (!at_end() && is_digit(text_[position_])) {
        if (++count > 9) return std::nullopt;
        if (count <= 6) micros = micros * 10 + (text_[position_] - '0');
        ++position_;
      }
      if (count == 0) return std::nullopt;
      for (int i = count; i < 6; ++i) micros *= 10;
      clock += Duration(micros);
    }
    return clock;
  }

  // Z, +hh:mm, +hhmm or +hh, east of UTC positive.
  std::optional<Duration> read_offset() {
    if (literal('Z') || literal('z')) return Duration::zero();
    int sign = 0;
    if (literal('+')) {
      sign = 1;
    } else if (literal('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int hours = 0;
    int minutes = 0;
    if (!digits(2, hours)) return std::nullopt;
    if (literal(':')) {
      if (!digits(2, minutes)) return std::nullopt;
    } else if (!at_end() && !digits(2, minutes)) {
      return std::nullopt;
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    return sign * (std::chrono::hours(hours) + std::chrono::minutes(minutes));
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool at_end() const { return position_ == text_.size(); }

  bool literal(char wanted) {
    if (at_end() || text_[position_] != wanted) return false;
    ++position_;
    return true;
  }

  bool digits(int count, int& number) {
    if (text_.size() - position_ < static_cast<std::size_t>(count)) return false;
    number = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[position_ + static_cast<std::size_t>(i)];
      if (!is_digit(c)) return false;
      number = number * 10 + (c - '0');
    }
    position_ += static_cast<std::size_t>(count);
    return true;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// `pattern` with %f replaced by the six digits of the microseconds; "%%" stays for strftime.
std::string with_microseconds(const std::string& pattern, Time time) {
  const auto micros = (time - floor<seconds>(time)).count();
  std::string result;
  result.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'f') {
        result += fmt::format("{:06}", micros);
        ++i;
        continue;
      }
      result += pattern[i];
      result += pattern[++i];
      continue;
    }
    result += pattern[i];
  }
  return result;
}

}  // namespace

Time now() { return floor<Duration>(std::chrono::system_clock::now()); }

std::int64_t epoch_seconds(Time time) { return floor<seconds>(time).time_since_epoch().count(); }

Time from_epoch_seconds(double seconds_since_epoch) {
  if (!std::isfinite(seconds_since_epoch) ||
      seconds_since_epoch < static_cast<double>(kFirstSecond) ||
      seconds_since_epoch >= static_cast<double>(kEndSecond)) {
    throw value_error("timestamp {} is out of range for a date in the years 1 to 9999",
                      seconds_since_epoch);
  }
  // Whole seconds apart from the fraction, which would lose precision as microseconds in a double.
  const double whole = std::floor(seconds_since_epoch);
  const auto micros = std::llround((seconds_since_epoch - whole) * 1e6);
  return Time(seconds(static_cast<std::int64_t>(whole))) + Duration(micros);
}

std::string to_iso(Time time) {
  const auto day = floor<days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string format_time(const std::string& pattern, Time time) {
  return cctz::format(with_microseconds(pattern, time), time, cctz::utc_time_zone());
}

std::optional<Time> parse_time(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\n\r");
  return TimeReader(text.substr(first, last - first + 1)).read();
}

}  // namespace base
