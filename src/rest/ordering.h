#pragma once

#include <string>
#include <vector>

#include "rest/router.h"

namespace rest {

struct OrderBy {
  std::string field;
  bool descending = false;
};

// From ?ordering=a,-b. Fields that `allowed` does not name are passed over, as is a field named
// twice, so that a client's stale or mistyped ordering still gets a list.
std::vector<OrderBy> ordering(const Request& request, const std::vector<std::string>& allowed);

// "ORDER BY "a", "b" DESC, "id"": `order`, then `tiebreak` ascending unless `order` has it, so
// that pages do not overlap. Field names are quoted as SQL identifiers.
std::string order_by_clause(const std::vector<OrderBy>& order, const std::string& tiebreak);

}  // namespace rest
