#include "workflow/views/schedule_serializers.h"

#include <fmt/core.h>

#include "base/json.h"
#include "workflow/utility/record_keys.h"

namespace workflow::views {
namespace {

base::Value parsed(const io::Field& field, bool map) {
  const std::optional<base::Value> value = base::try_parse_json(field.text());
  if (value && (map ? value->is_map() : value->is_list())) return *value;
  return map ? base::Value(base::Map{}) : base::Value(base::List{});
}

base::Value time_of(const io::Field& field) {
  const std::optional<base::Time> time = field.optional_time();
  return time ? base::Value(base::to_iso(*time)) : base::Value();
}

// The code point that starts at `at`, which it moves past. The text is valid UTF-8.
char32_t next_code_point(const std::string& text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  int length = 1;
  char32_t point = lead;
  if (lead >= 0xF0) {
    length = 4;
    point = lead & 0x07U;
  } else if (lead >= 0xE0) {
    length = 3;
    point = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    length = 2;
    point = lead & 0x1FU;
  }
  for (int i = 1; i < length && at + i < text.size(); ++i) {
    point = (point << 6U) | (byte(at + i) & 0x3FU);
  }
  at += length;
  return point;
}

}  // namespace

std::string keywords_text(const base::Value& keywords) {
  // Valid UTF-8, in which a byte beyond ASCII only ever stands inside a string.
  const std::string json = base::to_json(keywords, {.spaced = true});
  std::string out;
  out.reserve(json.size());
  for (std::size_t at = 0; at < json.size();) {
    if (static_cast<unsigned char>(json[at]) < 0x80) {
      out.push_back(json[at++]);
      continue;
    }
    const char32_t point = next_code_point(json, at);
    if (point > 0xFFFF) {
      const char32_t rest = point - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (rest >> 10U)),
                         static_cast<unsigned>(0xDC00 + (rest & 0x3FFU)));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(point));
    }
  }
  return out;
}

base::Value schedule_of(const base::Settings& settings, const io::Row& row) {
  base::Value crontab;
  if (!row["c_id"].is_null()) {
    crontab = base::Map{{"id", row["c_id"].integer()},
                        {"minute", row["minute"].text()},
                        {"hour", row["hour"].text()},
                        {"day_of_week", row["day_of_week"].text()},
                        {"day_of_month", row["day_of_month"].text()},
                        {"month_of_year", row["month_of_year"].text()},
                        {"timezone", row["timezone"].text()}};
  }
  base::Value interval;
  if (!row["i_id"].is_null()) {
    interval = base::Map{{"id", row["i_id"].integer()},
                         {"every", row["every"].integer()},
                         {"period", row["period"].text()}};
  }
  return base::Map{
      {"id", utility::encrypt(settings, utility::KeyOf::schedule, row["id"].integer())},
      {"name", row["name"].text()},
      {"task", row["task"].text()},
      {"description", row["description"].text()},
      {"args", parsed(row["args"], false)},
      {"kwargs", parsed(row["kwargs"], true)},
      {"enabled", row["enabled"].boolean()},
      {"priority", row["priority"].optional_integer()},
      {"crontab", crontab},
      {"interval", interval},
      {"last_run_at", time_of(row["last_run_at"])},
      {"total_run_count", row["total_run_count"].integer()},
      {"date_changed", time_of(row["date_changed"])},
  };
}

}  // namespace workflow::views
