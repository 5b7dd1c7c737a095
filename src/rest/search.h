#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "io/postgres.h"
#include "rest/router.h"

namespace rest {

// The words of ?search=, split at blanks and commas. Throws HttpError 400 for a NUL character,
// which no column can hold.
std::vector<std::string> search_terms(const Request& request);

// A condition that holds when every term occurs, in any case, in at least one of `columns` (taken
// as text). The patterns are bound into `statement`; the column names are quoted as identifiers.
// Empty when there are no terms or no columns.
std::string search_condition(const std::vector<std::string>& terms,
                             const std::vector<std::string>& columns, io::Statement& statement);

// "%term%" for ILIKE ... ESCAPE '\', with "%", "_" and "\" of the term matching only themselves.
std::string contains_pattern(std::string_view term);

}  // namespace rest
