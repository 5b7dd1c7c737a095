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

namespace {

// invalid_regular_expression
constexpr std::string_view kBadPattern = "2201B";

// Every term matches one of the columns, each term bound once as `bind` gives it and compared by
// `match` ("{column}" and "{term}" are put in).
template <class Bind>
std::string every_term(const std::vector<std::string>& terms,
                       const std::vector<std::string>& columns, io::Statement& statement, Bind bind,
                       std::string_view match) {
  if (terms.empty() || columns.empty()) return {};
  std::vector<std::string> all;
  for (const auto& term : terms) {
    const auto bound = statement.bind(bind(term));
    std::vector<std::string> any;
    any.reserve(columns.size());
    for (const auto& column : columns) {
      any.push_back(fmt::format(fmt::runtime(match), fmt::arg("column", quote_identifier(column)),
                                fmt::arg("term", bound)));
    }
    all.push_back("(" + base::join(any, " OR ") + ")");
  }
  return base::join(all, " AND ");
}

}  // namespace

std::string search_condition(const std::vector<std::string>& terms,
                             const std::vector<std::string>& columns, io::Statement& statement) {
  return every_term(terms, columns, statement, contains_pattern,
                    "CAST({column} AS text) ILIKE {term} ESCAPE '\\'");
}

std::string pattern_condition(const std::vector<std::string>& terms,
                              const std::vector<std::string>& columns, io::Statement& statement) {
  return every_term(
      terms, columns, statement, [](const std::string& term) { return term; },
      "CAST({column} AS text) ~* {term}");
}

void refuse_bad_pattern(const io::SqlError& error) {
  if (error.sqlstate() != kBadPattern) throw;
  throw HttpError(400, "search: A word of the search is no valid regular expression.");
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
