// The global `arrow`: dates that templates make, shift, convert, compare and format, printed
// as ISO 8601 with their offset.

#include <chrono>
#include <cmath>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "base/text.h"
#include "base/time.h"
#include "jinja/text_ops.h"
#include "jinja/tree.h"

namespace jinja {
namespace {

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

constexpr std::int64_t kMicro = 1'000'000;
constexpr std::int64_t kDay = 86'400 * kMicro;
// The instants of years 1 and 9999, as Python's datetime bounds them.
constexpr std::int64_t kMinSeconds = -62'135'596'800;
constexpr std::int64_t kMaxSeconds = 253'402'300'799;

[[noreturn]] void out_of_range() { throw error("OverflowError", "date value out of range"); }

// Sums of instants and durations, which templates may make as large as they like.
std::int64_t checked_sum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) out_of_range();
  return sum;
}

std::int64_t checked_difference(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) out_of_range();
  return difference;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A time zone with the name that printing and ZZZ show.
struct Zone {
  cctz::time_zone tz = cctz::utc_time_zone();
  std::string name = "UTC";
};

Zone parse_zone(std::string_view text) {
  Zone zone;
  const std::string name(base::trim(text));
  std::string lowered = base::to_lower(name);
  if (lowered == "utc" || lowered == "z" || lowered == "gmt" || lowered == "zulu") return zone;
  if (lowered == "local") {
    zone.tz = cctz::local_time_zone();
    zone.name = zone.tz.name();
    return zone;
  }
  if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
    std::string digits;
    for (char c : name.substr(1)) {
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    }
    if (digits.size() == 2 || digits.size() == 4) {
      const int hours = std::stoi(digits.substr(0, 2));
      const int minutes = digits.size() == 4 ? std::stoi(digits.substr(2, 2)) : 0;
      const int sign = name[0] == '-' ? -1 : 1;
      // Minutes past 59 carry into the hours, but the whole offset stays within a day.
      const int seconds = hours * 3600 + minutes * 60;
      if (seconds >= 86'400) {
        throw error("ValueError",
                    "offset must be a timedelta strictly between -timedelta(hours=24) and "
                    "timedelta(hours=24).");
      }
      zone.tz = cctz::fixed_time_zone(std::chrono::seconds(sign * seconds));
      zone.name = name;
      return zone;
    }
  }
  if (name.find("..") != std::string::npos || name.starts_with("/") ||
      !cctz::load_time_zone(name, &zone.tz)) {
    throw error("ParserError", "unknown timezone: {}", Value(name).repr());
  }
  zone.name = name;
  return zone;
}

std::string offset_text(int seconds, bool colon) {
  const char sign = seconds < 0 ? '-' : '+';
  seconds = std::abs(seconds);
  return fmt::format("{}{:02}{}{:02}", sign, seconds / 3600, colon ? ":" : "", seconds / 60 % 60);
}

class Duration final : public Entity {
 public:
  explicit Duration(std::int64_t micros) : micros_(micros) {}
  std::string_view type_name() const override { return "timedelta"; }
  std::int64_t micros() const { return micros_; }
  std::int64_t days() const { return floor_div(micros_, kDay); }
  std::int64_t seconds() const { return (micros_ - days() * kDay) / kMicro; }
  std::int64_t microseconds() const { return (micros_ - days() * kDay) % kMicro; }

  std::string text() const override {
    std::string out;
    const std::int64_t day_count = days();
    if (day_count != 0)
      out = fmt::format("{} day{}, ", day_count, std::abs(day_count) == 1 ? "" : "s");
    const std::int64_t rest = seconds();
    out += fmt::format("{}:{:02}:{:02}", rest / 3600, rest / 60 % 60, rest % 60);
    if (microseconds() != 0) out += fmt::format(".{:06}", microseconds());
    return out;
  }
  std::string repr() const override {
    return fmt::format("datetime.timedelta(days={}, seconds={}, microseconds={})", days(),
                       seconds(), microseconds());
  }
  bool truthy() const override { return micros_ != 0; }
  bool equals(const Value& other) const override {
    const auto* duration = as_duration(other);
    return duration != nullptr && duration->micros_ == micros_;
  }
  Value plain() const override { return static_cast<double>(micros_) / kMicro; }
  std::optional<Value> attribute(Render& /*render*/, std::string_view name) const override {
    if (name == "days") return days();
    if (name == "seconds") return seconds();
    if (name == "microseconds") return microseconds();
    if (name == "total_seconds")
      return Value(std::make_shared<BoundMethod>(Value(), "total_seconds"));
    return std::nullopt;
  }
  std::optional<Value> method(Render& /*render*/, std::string_view name,
                              Args& args) const override {
    if (name != "total_seconds") return std::nullopt;
    no_arguments("total_seconds", args);
    return static_cast<double>(micros_) / kMicro;
  }
  std::optional<int> compare(const Value& other) const override {
    const auto* duration = as_duration(other);
    if (duration == nullptr) return std::nullopt;
    return micros_ < duration->micros_ ? -1 : micros_ > duration->micros_ ? 1 : 0;
  }
  std::optional<Value> add(const Value& other) const override {
    if (const auto* duration = as_duration(other)) {
      return make(checked_sum(micros_, duration->micros_));
    }
    return std::nullopt;
  }
  std::optional<Value> subtract(const Value& other) const override {
    if (const auto* duration = as_duration(other)) {
      return make(checked_difference(micros_, duration->micros_));
    }
    return std::nullopt;
  }

  static const Duration* as_duration(const Value& value) {
    return value.is_object() ? dynamic_cast<const Duration*>(&value.as_object()) : nullptr;
  }
  static Value make(std::int64_t micros) { return Value(std::make_shared<Duration>(micros)); }

 private:
  std::int64_t micros_;
};

class Date;
Value make_date(std::int64_t micros, Zone zone);

// Local fields of an instant.
struct Fields {
  cctz::civil_second civil;
  int offset = 0;
  std::string abbreviation;
  std::int64_t micro = 0;
};

class Date final : public Entity {
 public:
  Date(std::int64_t micros, Zone zone) : micros_(micros), zone_(std::move(zone)) {
    const std::int64_t seconds = floor_div(micros_, kMicro);
    if (seconds < kMinSeconds || seconds > kMaxSeconds) {
      throw error("ValueError", "year is out of range");
    }
    const auto lookup = zone_.tz.lookup(Seconds(std::chrono::seconds(seconds)));
    fields_.civil = lookup.cs;
    fields_.offset = lookup.offset;
    fields_.abbreviation = lookup.abbr;
    fields_.micro = micros_ - seconds * kMicro;
  }

  std::string_view type_name() const override { return "Arrow"; }
  std::string text() const override { return isoformat("T"); }
  std::string repr() const override { return "<Arrow [" + isoformat("T") + "]>"; }
  Value plain() const override { return text(); }
  bool equals(const Value& other) const override {
    const auto* date = as_date(other);
    return date != nullptr && date->micros_ == micros_;
  }
  std::optional<int> compare(const Value& other) const override {
    const auto* date = as_date(other);
    if (date == nullptr) return std::nullopt;
    return micros_ < date->micros_ ? -1 : micros_ > date->micros_ ? 1 : 0;
  }
  std::optional<Value> subtract(const Value& other) const override {
    if (const auto* date = as_date(other)) return Duration::make(micros_ - date->micros_);
    if (const auto* duration = Duration::as_duration(other)) {
      return make_date(checked_difference(micros_, duration->micros()), zone_);
    }
    return std::nullopt;
  }
  std::optional<Value> add(const Value& other) const override {
    if (const auto* duration = Duration::as_duration(other)) {
      return make_date(checked_sum(micros_, duration->micros()), zone_);
    }
    return std::nullopt;
  }

  std::optional<Value> attribute(Render& /*render*/, std::string_view name) const override {
    const auto& c = fields_.civil;
    if (name == "year") return static_cast<std::int64_t>(c.year());
    if (name == "month") return c.month();
    if (name == "day") return c.day();
    if (name == "hour") return c.hour();
    if (name == "minute") return c.minute();
    if (name == "second") return c.second();
    if (name == "microsecond") return fields_.micro;
    if (name == "int_timestamp") return floor_div(micros_, kMicro);
    if (name == "float_timestamp") return timestamp();
    if (name == "tzinfo") return zone_.name;
    if (is_method(name)) return Value(std::make_shared<BoundMethod>(Value(), std::string(name)));
    return std::nullopt;
  }

  std::optional<Value> method(Render& /*render*/, std::string_view name,
                              Args& args) const override {
    if (name == "timestamp") return (no_arguments("timestamp", args), Value(timestamp()));
    if (name == "weekday") return (no_arguments("weekday", args), Value(weekday()));
    if (name == "isoweekday") return (no_arguments("isoweekday", args), Value(weekday() + 1));
    if (name == "isoformat") {
      Params params("isoformat", args, {"sep"});
      return isoformat(params.has(0) ? to_text(params.get(0)) : "T");
    }
    if (name == "format" || name == "__format__") {
      Params params("format", args, {"fmt", "locale"});
      const std::string pattern = params.has(0) ? to_text(params.get(0)) : "";
      if (name == "__format__" && pattern.empty()) return text();
      return format(pattern.empty() && name == "format" ? "YYYY-MM-DD HH:mm:ssZZ" : pattern);
    }
    if (name == "strftime") {
      Params params("strftime", args, {"format"}, 1);
      return strftime(to_text(params.get(0)));
    }
    if (name == "to") {
      Params params("to", args, {"tz"}, 1);
      return make_date(micros_, parse_zone(to_text(params.get(0))));
    }
    if (name == "shift") return shift(args);
    if (name == "replace") return replace(args);
    if (name == "floor" || name == "ceil") {
      Params params(name, args, {"frame"}, 1);
      const std::int64_t start = floor_micros(to_text(params.get(0)));
      if (name == "floor") return make_date(start, zone_);
      return make_date(end_micros(to_text(params.get(0)), start), zone_);
    }
    if (name == "date") return (no_arguments("date", args), Value(format("YYYY-MM-DD")));
    if (name == "utcoffset") {
      no_arguments("utcoffset", args);
      return Duration::make(static_cast<std::int64_t>(fields_.offset) * kMicro);
    }
    return std::nullopt;
  }

  static const Date* as_date(const Value& value) {
    return value.is_object() ? dynamic_cast<const Date*>(&value.as_object()) : nullptr;
  }
  std::int64_t micros() const { return micros_; }

 private:
  static bool is_method(std::string_view name) {
    static constexpr std::string_view kMethods[] = {
        "timestamp", "weekday", "isoweekday", "isoformat", "format", "strftime", "to",
        "shift",     "replace", "floor",      "ceil",      "date",   "utcoffset"};
    return base::is_one_of(name, kMethods);
  }

  double timestamp() const { return static_cast<double>(micros_) / kMicro; }
  int weekday() const {
    return static_cast<int>(cctz::get_weekday(cctz::civil_day(fields_.civil)));  // Monday is 0
  }

  std::string isoformat(std::string_view separator) const {
    const auto& c = fields_.civil;
    std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year(), c.month(),
                                  c.day(), separator, c.hour(), c.minute(), c.second());
    if (fields_.micro != 0) out += fmt::format(".{:06}", fields_.micro);
    return out + offset_text(fields_.offset, true);
  }

  std::string strftime(const std::string& pattern) const {
    const auto instant = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::time_point(std::chrono::microseconds(micros_)));
    std::string translated;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'f') {
        translated += fmt::format("{:06}", fields_.micro);
        ++i;
      } else if (pattern[i] == '%' && i + 1 < pattern.size()) {
        translated += pattern.substr(i, 2);
        ++i;
      } else {
        translated += pattern[i];
      }
    }
    return cctz::format(translated, instant, zone_.tz);
  }

  std::string format(const std::string& pattern) const;

  // Local wall time to an instant, in this date's zone.
  std::int64_t instant(const cctz::civil_second& civil, std::int64_t micro) const {
    const auto seconds = cctz::convert(civil, zone_.tz).time_since_epoch().count();
    return static_cast<std::int64_t>(seconds) * kMicro + micro;
  }

  // An amount of one time frame, range-checked as a double before it becomes an integer: no
  // shift within the supported years comes near these bounds, and none past them can overflow.
  static std::int64_t whole_units(const Value& amount, double unit, double bound) {
    const double number = to_float(amount);
    if (std::isnan(number)) throw error("ValueError", "cannot convert float NaN to integer");
    const double scaled = number * unit;
    if (!(std::fabs(scaled) <= bound)) out_of_range();
    return static_cast<std::int64_t>(scaled);
  }

  Value shift(Args& args) const {
    constexpr double kMonthBound = 240'000;
    constexpr double kDayBound = 8'000'000;
    constexpr double kMicroBound = 1e18;
    std::int64_t months = 0;
    std::int64_t days = 0;
    std::int64_t micros = 0;
    for (const auto& [key, amount] : args.keywords) {
      if (key == "years") {
        months += whole_units(Value(std::trunc(to_float(amount))), 12, kMonthBound);
      } else if (key == "months") {
        months += whole_units(amount, 1, kMonthBound);
      } else if (key == "quarters") {
        months += whole_units(Value(std::trunc(to_float(amount))), 3, kMonthBound);
      } else if (key == "weeks") {
        days += whole_units(Value(std::trunc(to_float(amount))), 7, kDayBound);
      } else if (key == "days") {
        days += whole_units(amount, 1, kDayBound);
      } else if (key == "hours") {
        micros += whole_units(amount, 3600.0 * kMicro, kMicroBound);
      } else if (key == "minutes") {
        micros += whole_units(amount, 60.0 * kMicro, kMicroBound);
      } else if (key == "seconds") {
        micros += whole_units(amount, kMicro, kMicroBound);
      } else if (key == "microseconds") {
        micros += whole_units(amount, 1, kMicroBound);
      } else {
        throw error("ValueError",
                    "Invalid shift time frame. Please select one of years, quarters, months, "
                    "weeks, days, hours, minutes, seconds, microseconds.");
      }
    }
    if (!args.positional.empty()) throw error("TypeError", "shift() takes keyword arguments only");
    if (std::abs(months) > 120'000 || std::abs(days) > 4'000'000) out_of_range();
    const auto& c = fields_.civil;
    const cctz::civil_month month = cctz::civil_month(c.year(), c.month()) + months;
    const int last_day = (cctz::civil_day(cctz::civil_month(month + 1)) - 1).day();
    const cctz::civil_second moved(month.year(), month.month(), std::min(c.day(), last_day),
                                   c.hour(), c.minute(), c.second());
    return make_date(checked_sum(instant(cctz::civil_second(cctz::civil_day(moved) + days) +
                                             (moved - cctz::civil_second(cctz::civil_day(moved))),
                                         fields_.micro),
                                 micros),
                     zone_);
  }

  Value replace(Args& args) const {
    if (!args.positional.empty())
      throw error("TypeError", "replace() takes keyword arguments only");
    const auto& c = fields_.civil;
    std::int64_t parts[] = {c.year(),   c.month(),  c.day(),      c.hour(),
                            c.minute(), c.second(), fields_.micro};
    static constexpr std::string_view kNames[] = {"year",   "month",  "day",        "hour",
                                                  "minute", "second", "microsecond"};
    Zone zone = zone_;
    for (const auto& [key, value] : args.keywords) {
      if (key == "tzinfo") {
        zone = parse_zone(to_text(value));
        continue;
      }
      const auto* found = std::find(std::begin(kNames), std::end(kNames), key);
      if (found == std::end(kNames))
        throw error("ValueError", "Unknown attribute: {}.", Value(key).repr());
      parts[found - std::begin(kNames)] = int_argument(value, key);
    }
    static constexpr std::int64_t kHigh[] = {9999, 12, 31, 23, 59, 59, kMicro - 1};
    static constexpr std::int64_t kLow[] = {1, 1, 1, 0, 0, 0, 0};
    for (int i = 0; i < 7; ++i) {
      if (parts[i] < kLow[i] || parts[i] > kHigh[i])
        throw error("ValueError", "{} must be in {}..{}", kNames[i], kLow[i], kHigh[i]);
    }
    const cctz::civil_second civil(parts[0], static_cast<int>(parts[1]), static_cast<int>(parts[2]),
                                   static_cast<int>(parts[3]), static_cast<int>(parts[4]),
                                   static_cast<int>(parts[5]));
    if (civil.day() != parts[2]) throw error("ValueError", "day is out of range for month");
    const auto seconds = cctz::convert(civil, zone.tz).time_since_epoch().count();
    return make_date(static_cast<std::int64_t>(seconds) * kMicro + parts[6], zone);
  }

  std::int64_t floor_micros(const std::string& frame) const {
    const auto& c = fields_.civil;
    cctz::civil_second start;
    if (frame == "year" || frame == "years") {
      start = cctz::civil_year(c);
    } else if (frame == "quarter" || frame == "quarters") {
      start = cctz::civil_month(c.year(), (c.month() - 1) / 3 * 3 + 1);
    } else if (frame == "month" || frame == "months") {
      start = cctz::civil_month(c);
    } else if (frame == "week" || frame == "weeks") {
      start = cctz::civil_day(c) - weekday();
    } else if (frame == "day" || frame == "days") {
      start = cctz::civil_day(c);
    } else if (frame == "hour" || frame == "hours") {
      start = cctz::civil_hour(c);
    } else if (frame == "minute" || frame == "minutes") {
      start = cctz::civil_minute(c);
    } else if (frame == "second" || frame == "seconds") {
      start = c;
    } else {
      throw error("ValueError",
                  "Range or span over frame {} not supported. Supported frames: year(s), "
                  "quarter(s), month(s), week(s), day(s), hour(s), minute(s), second(s).",
                  frame);
    }
    return instant(start, 0);
  }

  std::int64_t end_micros(const std::string& frame, std::int64_t start) const {
    const Date first(start, zone_);
    const auto& c = first.fields_.civil;
    cctz::civil_second next;
    if (frame.starts_with("year")) {
      next = cctz::civil_year(c) + 1;
    } else if (frame.starts_with("quarter")) {
      next = cctz::civil_month(c) + 3;
    } else if (frame.starts_with("month")) {
      next = cctz::civil_month(c) + 1;
    } else if (frame.starts_with("week")) {
      next = cctz::civil_day(c) + 7;
    } else if (frame.starts_with("day")) {
      next = cctz::civil_day(c) + 1;
    } else if (frame.starts_with("hour")) {
      next = cctz::civil_hour(c) + 1;
    } else if (frame.starts_with("minute")) {
      next = cctz::civil_minute(c) + 1;
    } else {
      next = c + 1;
    }
    return instant(next, 0) - 1;
  }

  std::int64_t micros_;
  Zone zone_;
  Fields fields_;
};

Value make_date(std::int64_t micros, Zone zone) {
  return Value(std::make_shared<Date>(micros, std::move(zone)));
}

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
constexpr std::string_view kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};

std::string ordinal(int day) {
  const int tens = day % 100;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : day % 10 == 1            ? "st"
                       : day % 10 == 2            ? "nd"
                       : day % 10 == 3            ? "rd"
                                                  : "th";
  return std::to_string(day) + suffix;
}

// Arrow's tokens, longest first.
constexpr std::string_view kTokens[] = {
    "YYYY", "YY",  "MMMM", "MMM", "MM",  "M",  "DDDD", "DDD", "DD", "Do", "D",      "dddd",
    "ddd",  "d",   "HH",   "H",   "hh",  "h",  "mm",   "m",   "ss", "s",  "SSSSSS", "SSSSS",
    "SSSS", "SSS", "SS",   "S",   "ZZZ", "ZZ", "Z",    "A",   "a",  "X",  "x",      "W"};

std::string_view token_at(std::string_view pattern, std::size_t at) {
  for (auto token : kTokens) {
    if (pattern.substr(at, token.size()) == token) return token;
  }
  return {};
}

std::string Date::format(const std::string& pattern) const {
  const auto& c = fields_.civil;
  const int hour12 = c.hour() % 12 == 0 ? 12 : c.hour() % 12;
  const int year_day = cctz::get_yearday(cctz::civil_day(c));
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '[') {
      const std::size_t close = pattern.find(']', i);
      if (close != std::string::npos) {
        out += pattern.substr(i + 1, close - i - 1);
        i = close + 1;
        continue;
      }
    }
    const std::string_view token = token_at(pattern, i);
    if (token.empty()) {
      out += pattern[i++];
      continue;
    }
    i += token.size();
    if (token == "YYYY")
      out += fmt::format("{:04}", c.year());
    else if (token == "YY")
      out += fmt::format("{:04}", c.year()).substr(2);
    else if (token == "MMMM")
      out += kMonths[c.month() - 1];
    else if (token == "MMM")
      out += kMonths[c.month() - 1].substr(0, 3);
    else if (token == "MM")
      out += fmt::format("{:02}", c.month());
    else if (token == "M")
      out += std::to_string(c.month());
    else if (token == "DDDD")
      out += fmt::format("{:03}", year_day);
    else if (token == "DDD")
      out += std::to_string(year_day);
    else if (token == "DD")
      out += fmt::format("{:02}", c.day());
    else if (token == "Do")
      out += ordinal(c.day());
    else if (token == "D")
      out += std::to_string(c.day());
    else if (token == "dddd")
      out += kDays[weekday()];
    else if (token == "ddd")
      out += kDays[weekday()].substr(0, 3);
    else if (token == "d")
      out += std::to_string(weekday() + 1);
    else if (token == "HH")
      out += fmt::format("{:02}", c.hour());
    else if (token == "H")
      out += std::to_string(c.hour());
    else if (token == "hh")
      out += fmt::format("{:02}", hour12);
    else if (token == "h")
      out += std::to_string(hour12);
    else if (token == "mm")
      out += fmt::format("{:02}", c.minute());
    else if (token == "m")
      out += std::to_string(c.minute());
    else if (token == "ss")
      out += fmt::format("{:02}", c.second());
    else if (token == "s")
      out += std::to_string(c.second());
    else if (token[0] == 'S')
      out += fmt::format("{:06}", fields_.micro).substr(0, token.size());
    else if (token == "ZZZ")
      out += fields_.abbreviation;
    else if (token == "ZZ")
      out += offset_text(fields_.offset, true);
    else if (token == "Z")
      out += offset_text(fields_.offset, false);
    else if (token == "A")
      out += c.hour() < 12 ? "AM" : "PM";
    else if (token == "a")
      out += c.hour() < 12 ? "am" : "pm";
    else if (token == "X")
      out += base::float_text(timestamp());
    else if (token == "x")
      out += std::to_string(micros_);
    else if (token == "W") {
      const cctz::civil_day day(c);
      const cctz::civil_day thursday = day - weekday() + 3;
      const int week = (cctz::get_yearday(thursday) - 1) / 7 + 1;
      out += fmt::format("{:04}-W{:02}-{}", thursday.year(), week, weekday() + 1);
    }
  }
  return out;
}

// ---- Making dates ----

[[noreturn]] void parse_failure(const std::string& text, std::string_view pattern) {
  throw error("ParserError", "Failed to match '{}' when parsing '{}'.", pattern, text);
}

// Reads "YYYY-MM-DD", then optionally "THH:MM[:SS[.ffffff]]" and an offset; keeps the offset.
Value parse_iso(const std::string& text, const Zone& default_zone) {
  std::size_t at = 0;
  auto digits = [&](std::size_t count) -> int {
    if (at + count > text.size())
      throw error("ParserError", "Could not match input '{}' to any of the supported formats.",
                  text);
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[at + i];
      if (!std::isdigit(static_cast<unsigned char>(c)))
        throw error("ParserError", "Could not match input '{}' to any of the supported formats.",
                    text);
      value = value * 10 + (c - '0');
    }
    at += count;
    return value;
  };
  const int year = digits(4);
  int month = 1;
  int day = 1;
  if (at < text.size() && text[at] == '-') {
    ++at;
    month = digits(2);
    if (at < text.size() && text[at] == '-') {
      ++at;
      day = digits(2);
    }
  } else if (at + 4 <= text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    month = digits(2);
    day = digits(2);
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t micro = 0;
  Zone zone = default_zone;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    hour = digits(2);
    if (at < text.size() && text[at] == ':') ++at;
    minute = digits(2);
    if (at < text.size() && text[at] == ':') {
      ++at;
      second = digits(2);
    }
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
      ++at;
      std::string fraction;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        fraction += text[at++];
      if (fraction.empty()) parse_failure(text, "S");
      while (fraction.size() < 7) fraction += '0';
      micro = std::stoll(fraction.substr(0, 6));
      if (fraction[6] >= '5') ++micro;
    }
    if (at < text.size()) {
      zone = parse_zone(text.substr(at));
      at = text.size();
    }
  }
  if (at != text.size()) {
    throw error("ParserError", "Could not match input '{}' to any of the supported formats.", text);
  }
  const cctz::civil_second civil(year, month, day, hour, minute, second);
  if (civil.month() != month || civil.day() != day || civil.hour() != hour ||
      civil.minute() != minute || civil.second() != second) {
    throw error("ParserError", "Could not match input '{}': the date or time is out of range.",
                text);
  }
  const auto seconds = cctz::convert(civil, zone.tz).time_since_epoch().count();
  return make_date(static_cast<std::int64_t>(seconds) * kMicro + micro, zone);
}

Value from_timestamp(double seconds);

// Reads a text by arrow's tokens.
Value parse_with(const std::string& text, const std::string& pattern, const Zone& default_zone) {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t micro = 0;
  int meridian = -1;
  std::optional<std::string> epoch_text;
  Zone zone = default_zone;
  std::size_t at = 0;
  auto number = [&](std::size_t least, std::size_t most) {
    std::size_t length = 0;
    while (at + length < text.size() && length < most &&
           std::isdigit(static_cast<unsigned char>(text[at + length])))
      ++length;
    if (length < least) parse_failure(text, pattern);
    const int value = std::stoi(text.substr(at, length));
    at += length;
    return value;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '[') {
      const std::size_t close = pattern.find(']', i);
      if (close != std::string::npos) {
        const std::string literal = pattern.substr(i + 1, close - i - 1);
        if (text.compare(at, literal.size(), literal) != 0) parse_failure(text, pattern);
        at += literal.size();
        i = close + 1;
        continue;
      }
    }
    const std::string_view token = token_at(pattern, i);
    if (token.empty()) {
      if (at >= text.size() || text[at] != pattern[i]) parse_failure(text, pattern);
      ++at;
      ++i;
      continue;
    }
    i += token.size();
    if (token == "YYYY")
      year = number(4, 4);
    else if (token == "YY") {
      const int short_year = number(2, 2);
      year = short_year > 68 ? 1900 + short_year : 2000 + short_year;
    } else if (token == "MM" || token == "M")
      month = number(token.size(), 2);
    else if (token == "DD" || token == "D")
      day = number(token.size(), 2);
    else if (token == "HH" || token == "H" || token == "hh" || token == "h")
      hour = number(token.size() == 2 ? 2 : 1, 2);
    else if (token == "mm" || token == "m")
      minute = number(token.size(), 2);
    else if (token == "ss" || token == "s")
      second = number(token.size(), 2);
    else if (token[0] == 'S') {
      std::string fraction;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        fraction += text[at++];
      if (fraction.empty()) parse_failure(text, pattern);
      while (fraction.size() < 6) fraction += '0';
      micro = std::stoll(fraction.substr(0, 6));
    } else if (token == "MMMM" || token == "MMM") {
      bool found = false;
      for (int m = 0; m < 12 && !found; ++m) {
        const std::string_view name = token == "MMMM" ? kMonths[m] : kMonths[m].substr(0, 3);
        if (base::to_lower(text.substr(at, name.size())) == base::to_lower(name)) {
          month = m + 1;
          at += name.size();
          found = true;
        }
      }
      if (!found) parse_failure(text, pattern);
    } else if (token == "dddd" || token == "ddd") {
      bool found = false;
      for (const auto& full : kDays) {
        const std::string_view name = token == "dddd" ? full : full.substr(0, 3);
        if (!found && base::to_lower(text.substr(at, name.size())) == base::to_lower(name)) {
          at += name.size();
          found = true;
        }
      }
      if (!found) parse_failure(text, pattern);
    } else if (token == "A" || token == "a") {
      const std::string part = base::to_lower(text.substr(at, 2));
      if (part != "am" && part != "pm") parse_failure(text, pattern);
      meridian = part == "pm" ? 1 : 0;
      at += 2;
    } else if (token == "ZZ" || token == "Z" || token == "ZZZ") {
      std::size_t end = at;
      while (end < text.size() && text[end] != ' ') ++end;
      zone = parse_zone(text.substr(at, end - at));
      at = end;
    } else if (token == "X" || token == "x") {
      std::size_t end = at;
      if (end < text.size() && text[end] == '-') ++end;
      while (end < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
        ++end;
      epoch_text = text.substr(at, end - at);
      at = end;
    } else {
      parse_failure(text, pattern);
    }
  }
  if (at != text.size()) parse_failure(text, pattern);
  if (epoch_text) {
    return make_date(Date::as_date(from_timestamp(to_float(Value(*epoch_text))))->micros(), zone);
  }
  if (meridian == 1 && hour < 12) hour += 12;
  if (meridian == 0 && hour == 12) hour = 0;
  const cctz::civil_second civil(year, month, day, hour, minute, second);
  if (civil.month() != month || civil.day() != day || civil.hour() != hour) {
    throw error("ParserError", "the date in '{}' is out of range", text);
  }
  const auto seconds = cctz::convert(civil, zone.tz).time_since_epoch().count();
  return make_date(static_cast<std::int64_t>(seconds) * kMicro + micro, zone);
}

std::optional<Value> try_parse_with(const std::string& text, const std::string& pattern,
                                    const Zone& zone) {
  try {
    return parse_with(text, pattern, zone);
  } catch (const base::Error&) {
    return std::nullopt;  // the next pattern may fit
  }
}

Value from_timestamp(double seconds) {
  constexpr double kMaxTimestamp = 253402318800.0;
  if (!std::isfinite(seconds))
    throw error("ValueError", "cannot convert float NaN or infinity to a date");
  if (std::fabs(seconds) > kMaxTimestamp) {
    if (std::fabs(seconds) < kMaxTimestamp * 1000) {
      seconds /= 1000;
    } else if (std::fabs(seconds) < kMaxTimestamp * 1'000'000) {
      seconds /= 1'000'000;
    } else {
      throw error("ValueError", "The specified timestamp {} is too large.",
                  base::float_text(seconds));
    }
  }
  return make_date(std::llround(seconds * kMicro), Zone{});
}

Value now_utc() { return make_date(base::now().time_since_epoch().count(), Zone{}); }

Value arrow_get(Render& /*render*/, Args& args) {
  Zone zone;
  bool has_zone = false;
  for (const auto& [key, value] : args.keywords) {
    if (key != "tzinfo" && key != "tz")
      throw error("TypeError", "get() got an unexpected keyword argument '{}'", key);
    zone = parse_zone(to_text(value));
    has_zone = true;
  }
  auto in_zone = [&](Value date) {
    if (!has_zone) return date;
    return make_date(Date::as_date(date)->micros(), zone);
  };
  if (args.positional.empty()) return in_zone(now_utc());
  const Value& first = args.positional.front();
  require_defined(first);
  if (args.positional.size() == 1) {
    if (first.is_number()) return in_zone(from_timestamp(first.as_number()));
    if (Date::as_date(first) != nullptr) return in_zone(first);
    if (first.is_text()) return parse_iso(std::string(base::trim(first.as_text())), zone);
    throw error("TypeError", "Cannot parse single argument of type {}.",
                Value(type_name(first)).repr());
  }
  if (args.positional.size() == 2 && first.is_text()) {
    const Value& pattern = args.positional[1];
    if (pattern.is_text()) return parse_with(first.as_text(), pattern.as_text(), zone);
    if (const List* patterns = sequence_of(pattern)) {
      for (const auto& each : *patterns) {
        if (auto parsed = try_parse_with(first.as_text(), to_text(each), zone)) return *parsed;
      }
      throw error("ParserError", "Could not match input '{}' to any of the given formats.",
                  first.as_text());
    }
  }
  throw error("TypeError", "Cannot parse these arguments to a date.");
}

Value arrow_utcnow(Render& /*render*/, Args& args) {
  no_arguments("utcnow", args);
  return now_utc();
}

Value arrow_now(Render& /*render*/, Args& args) {
  Params params("now", args, {"tz"});
  Zone zone = params.has(0) ? parse_zone(to_text(params.get(0))) : parse_zone("local");
  return make_date(base::now().time_since_epoch().count(), zone);
}

// The module object itself: arrow.get, arrow.utcnow, arrow.now.
class ArrowModule final : public Entity {
 public:
  std::string_view type_name() const override { return "module"; }
  std::string repr() const override { return "<module 'arrow'>"; }
  std::optional<Value> attribute(Render& /*render*/, std::string_view name) const override {
    if (name == "get") return Value(std::make_shared<NativeFunction>("get", arrow_get));
    if (name == "utcnow") return Value(std::make_shared<NativeFunction>("utcnow", arrow_utcnow));
    if (name == "now") return Value(std::make_shared<NativeFunction>("now", arrow_now));
    return std::nullopt;
  }
  std::optional<Value> method(Render& render, std::string_view name, Args& args) const override {
    if (name == "get") return arrow_get(render, args);
    if (name == "utcnow") return arrow_utcnow(render, args);
    if (name == "now") return arrow_now(render, args);
    return std::nullopt;
  }
};

}  // namespace

Value arrow_module() { return Value(std::make_shared<ArrowModule>()); }

}  // namespace jinja
