#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "io/postgres.h"

// The list query language over runs: a JSON description of filter groups, counts and an order
// becomes SQL over workflow_workflow AS w. Every field path resolves against a fixed table of
// columns and relations; values and JSON keys are bound into the statement, never written into the
// SQL. A run environment's "auth_info" cannot be named, compared or counted.
namespace workflow::trevat {

// How a resolved field reads.
enum class Kind : std::uint8_t { text, integer, boolean, time, json, texts };

struct Field {
  std::string sql;
  Kind kind = Kind::text;
};

// Groups nest at most this deep below the top.
inline constexpr int kMaxDepth = 16;

// The field path ("status", "parent_wf__name", "result__summary__count") as SQL over `w`. JSON keys
// after a JSON column are bound into `values`. Throws ValueError "Unknown field" for anything else.
Field resolve(const std::string& path, io::Statement& values);

// The condition of the filter items `filters` under the top `logic`, with the values bound into
// `values`. A group is combined inside its parent. Throws ValueError when the description yields no
// condition, names an unknown field, lacks a needed logic, nests too deep or is malformed.
std::string query_filters(const base::Value& filters, const base::Value& logic,
                          io::Statement& values);

// The count of the description's "aggregates": rows of the grouped field's value under `field` and
// its number of non-null values under "total". Empty when no entry counts.
struct Count {
  std::string field;
  Field group;
};
std::optional<Count> query_aggregates(const base::Value& query, io::Statement& values);

// The ORDER BY expression of the description's last acting "sort" entry; empty when none acts.
// Over counted rows, only the counted field (as "value") and "total" can be ordered by.
std::optional<std::string> query_sort(const base::Value& query, const std::optional<Count>& count,
                                      io::Statement& values);

}  // namespace workflow::trevat
