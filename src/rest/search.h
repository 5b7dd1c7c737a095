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

// The same, with each term a regular expression (PostgreSQL's, without regard to case) that must
// match somewhere in one of `columns`. A term that is no valid expression fails the statement: see
// refuse_bad_pattern().
std::string pattern_condition(const std::vector<std::string>& terms,
                              const std::vector<std::string>& columns, io::Statement& statement);

// Throws HttpError 400 for the database's refusal of a search word as a regular expression, and
// rethrows any other error. Call it from a catch block of the statement that searched.
[[noreturn]] void refuse_bad_pattern(const io::SqlError& error);

// "%term%" for ILIKE ... ESCAPE '\', with "%", "_" and "\" of the term matching only themselves.
std::string contains_pattern(std::string_view term);

}  // namespace rest
