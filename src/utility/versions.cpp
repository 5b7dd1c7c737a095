#include "utility/versions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace utility {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::int64_t> parts_of(const std::string& version) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = std::min(version.find('.', start), version.size());
    std::string_view part = trimmed(std::string_view(version).substr(start, dot - start));
    const std::string_view digits =
        !part.empty() && (part.front() == '+' || part.front() == '-') ? part.substr(1) : part;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      throw base::value_error("The part '{}' of the version '{}' is no whole number",
                              version.substr(start, dot - start), version);
    }
    parts.push_back(part.front() == '-' ? -number : number);
    if (dot == version.size()) return parts;
    start = dot + 1;
  }
}

void check_kind(const base::Value& version, std::string_view name) {
  if (!version.is_text() && !version.is_null()) {
    throw base::type_error("The version {} must be a text or nothing, not {}", name,
                           version.type_name());
  }
}

}  // namespace

int compare_versions(const base::Value& v1, const base::Value& v2) {
  check_kind(v1, "v1");
  check_kind(v2, "v2");
  if (v1.is_null()) return -1;
  if (v2.is_null()) return 1;
  const std::vector<std::int64_t> first = parts_of(v1.as_text());
  const std::vector<std::int64_t> second = parts_of(v2.as_text());
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    const std::int64_t left = i < first.size() ? first[i] : 0;
    const std::int64_t right = i < second.size() ? second[i] : 0;
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

}  // namespace utility
