#include "rest/search.h"

#include <fmt/core.h>

#include "base/text.h"
#include "rest/sql.h"

namespace rest {

std::vector<std::string> search_terms(const Request& request) {
  std::vector<std::string> terms;
  const auto text = request.query_value("search");
  if (!text) return terms;
  if (base::contains(*text, std::string_view("\0", 1))) {
    throw HttpError(400, "search must not hold a NUL character.");
  }
  std::string term;
  for (const char c : *text) {
    if (c == ',' || base::contains(base::kWhitespace, std::string_view(&c, 1))) {
      if (!term.empty()) terms.push_back(std::move(term));
      term.clear();
    } else {
      term.push_back(c);
    }
  }
  if (!term.empty()) terms.push_back(std::move(term));
  return terms;
}

std::string search_condition(const std::vector<std::string>& terms,
                             const std::vector<std::string>& columns, io::Statement& statement) {
  if (terms.empty() || columns.empty()) return {};
  std::vector<std::string> all;
  for (const auto& term : terms) {
    const auto pattern = statement.bind(contains_pattern(term));
    std::vector<std::string> any;
    any.reserve(columns.size());
    for (const auto& column : columns) {
      any.push_back(
          fmt::format("CAST({} AS text) ILIKE {} ESCAPE '\\'", quote_identifier(column), pattern));
    }
    all.push_back("(" + base::join(any, " OR ") + ")");
  }
  return base::join(all, " AND ");
}

std::string contains_pattern(std::string_view term) {
  std::string pattern = "%";
  for (const char c : term) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

}  // namespace rest
