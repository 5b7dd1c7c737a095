#include "rest/ordering.h"

#include <algorithm>

#include "base/text.h"
#include "rest/sql.h"

namespace rest {

std::vector<OrderBy> ordering(const Request& request, const std::vector<std::string>& allowed) {
  std::vector<OrderBy> order;
  const auto wanted = request.query_value("ordering");
  if (!wanted) return order;
  for (const auto& part : base::split(*wanted, ",")) {
    std::string_view field = base::trim(part);
    const bool descending = field.starts_with('-');
    if (descending) field.remove_prefix(1);
    const bool known = base::is_one_of(field, allowed);
    const bool repeated =
        std::ranges::any_of(order, [&](const auto& by) { return by.field == field; });
    if (known && !repeated) order.push_back({std::string(field), descending});
  }
  return order;
}

std::string order_by_clause(const std::vector<OrderBy>& order, const std::string& tiebreak) {
  std::vector<std::string> terms;
  bool has_tiebreak = false;
  for (const auto& by : order) {
    terms.push_back(quote_identifier(by.field) + (by.descending ? " DESC" : ""));
    has_tiebreak = has_tiebreak || by.field == tiebreak;
  }
  if (!has_tiebreak) terms.push_back(quote_identifier(tiebreak));
  return "ORDER BY " + base::join(terms, ", ");
}

}  // namespace rest
