#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "io/postgres.h"
#include "rest/ordering.h"
#include "rest/paging.h"

// How the run and step record sets read their tables. Every SQL identifier and expression comes
// from the tables of this module's code; every value of a request is bound.
namespace workflow::views {

// How a field's stored value is written in a record.
enum class Shape : std::uint8_t {
  text,
  integer,
  boolean,
  json,
  // A run environment: JSON without the caller's "auth_info", which no answer shows.
  environment,
  // ISO 8601 UTC
  time,
  // A text[] column, as a list of texts.
  texts,
  // A bigint[] expression, as a list of ids.
  ids,
};

// One field of a serializer: its name in the record and the SQL that reads it.
struct Field {
  std::string_view name;
  std::string_view sql;
  Shape shape = Shape::text;
};

// "sql AS name, ..." for a SELECT.
std::string select_list(std::span<const Field> fields);
// The record of one row that `select_list(fields)` read.
base::Map record_of(const io::Row& row, std::span<const Field> fields);

// The conditions of one request, joined by AND, with their values bound in the order in which
// they were added.
class Conditions {
 public:
  // Gives the placeholder of the value, "$3".
  std::string bind(io::Param value) { return statement_.bind(std::move(value)); }
  void add(std::string condition) { terms_.push_back(std::move(condition)); }
  // A condition that holds when one of `cases` does, where no two of them hold together; a count
  // counts each case on its own, so that each may use an index of its own.
  void add_cases(std::vector<std::string> cases) { cases_ = std::move(cases); }
  // For the helpers that bind values themselves.
  io::Statement& values() { return statement_; }

  // " WHERE a AND b", or nothing.
  std::string where() const;
  // "SELECT count(*) FROM `from` WHERE ...", or the sum of such counts of the cases.
  std::string count(std::string_view from) const;
  // A statement of `sql` that refers to the bound values; `sql` ends with where().
  io::Statement statement(std::string sql) const;

 private:
  io::Statement statement_{.prepare = false};
  std::vector<std::string> terms_;
  std::vector<std::string> cases_;
};

// The condition of ?search= over `columns`, when the request searches.
void add_search(const rest::Request& request, const std::vector<std::string>& columns,
                Conditions& conditions);

struct Page {
  std::int64_t total = 0;
  io::Result rows;
};

// One page of the rows of `from` that the conditions select, in `order` and then by ascending id;
// the count and the rows in one round trip.
Page select_page(io::Connection& db, std::string_view from, std::span<const Field> fields,
                 const Conditions& conditions, const std::vector<rest::OrderBy>& order,
                 const rest::PageRequest& page);

// The first row of `from` that the conditions select.
std::optional<io::Row> select_one(io::Connection& db, std::string_view from,
                                  std::span<const Field> fields, const Conditions& conditions);

// The record id that the route part {pk} names, or HttpError 404 when it can name none.
std::int64_t record_id(const rest::Request& request);

}  // namespace workflow::views
