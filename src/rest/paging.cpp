#include "rest/paging.h"

#include <charconv>
#include <optional>

#include <fmt/core.h>

namespace rest {

namespace {

// Empty when absent or empty; HttpError 400 when the value is no whole number of at least `least`.
std::optional<std::int64_t> number(const Request& request, std::string_view name,
                                   std::int64_t least) {
  const auto text = request.query_value(name);
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* first = text->data();
  const char* end = first + text->size();
  const auto [stop, error] = std::from_chars(first, end, value);
  if (error != std::errc() || stop != end || value < least) {
    throw HttpError(400, fmt::format("{} must be a whole number of at least {}.", name, least));
  }
  return value;
}

}  // namespace

PageRequest page_request(const Request& request) {
  PageRequest page;
  if (const auto limit = number(request, "limit", 1)) page.limit = std::min(*limit, kMaxLimit);
  if (const auto offset = number(request, "offset", 0)) page.offset = *offset;
  return page;
}

std::string limit_clause(const PageRequest& page, io::Statement& statement) {
  const auto limit = statement.bind(page.limit);
  return fmt::format("LIMIT {} OFFSET {}", limit, statement.bind(page.offset));
}

base::Value page_body(base::List members, std::int64_t total) {
  return base::Map{{"hydra:member", std::move(members)}, {"hydra:totalItems", total}};
}

}  // namespace rest
