#pragma once

#include <cstdint>
#include <string>

#include "base/value.h"
#include "io/postgres.h"
#include "rest/router.h"

namespace rest {

inline constexpr std::int64_t kDefaultLimit = 30;
inline constexpr std::int64_t kMaxLimit = 1000;

// Which slice of a list a request asks for.
struct PageRequest {
  std::int64_t limit = kDefaultLimit;
  std::int64_t offset = 0;
};

// From ?limit= and ?offset=. A limit over kMaxLimit is cut to it; an empty value is the default.
// Throws HttpError 400 for a limit that is no whole number of at least 1, or an offset that is no
// whole number of at least 0.
PageRequest page_request(const Request& request);

// "LIMIT $n OFFSET $m", with both bound into `statement`.
std::string limit_clause(const PageRequest& page, io::Statement& statement);

// {"hydra:member": members, "hydra:totalItems": total}
base::Value page_body(base::List members, std::int64_t total);

}  // namespace rest
