#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/postgres.h"
#include "rest/ordering.h"
#include "rest/router.h"

namespace rest {

// How a column's values look in JSON and bind in SQL.
enum class Kind : std::uint8_t {
  text,
  integer,
  boolean,
  json,
  // timestamptz, written as ISO 8601 UTC
  time,
  // text[], a JSON list of texts
  text_array,
  uuid,
};

struct Column {
  std::string name;
  Kind kind = Kind::text;
  // Taken from the body of a create or update; other fields of the body are passed over.
  bool writable = true;
  // Must be in the body of a create and a PUT, and not null.
  bool required = false;
  bool orderable = false;
  bool searchable = false;
  // ?name=value lists the records whose value equals it.
  bool filterable = false;
};

// A table as the standard record operations see it. Records are written with the column names as
// field names. Every SQL identifier comes from here, never from a request.
struct Table {
  std::string name;
  // One of `columns`; it is what {pk} names, and it breaks ties in every order.
  std::string id_column = "id";
  std::vector<Column> columns;
  // When ?ordering= names no orderable field.
  std::vector<OrderBy> default_order;
  // ?search= takes its words as regular expressions rather than as texts to find.
  bool search_by_pattern = false;
};

// List, retrieve, create, update (PUT), partial update (PATCH) and destroy over one table, with
// bound values only. A list is a page (rest/paging.h) that ?ordering= orders, ?search= searches
// and the filterable columns filter.
// The record handlers read the id from the route part {pk}: an id of the wrong form, like an absent
// record, is 404. A body of the wrong shape, and a write that the table's constraints refuse, is
// 400.
class RecordSet {
 public:
  // Throws ValueError when the id column is not among the columns.
  RecordSet(io::Database& database, Table table);

  Response list(const Request& request) const;
  Response retrieve(const Request& request) const;
  Response create(const Request& request) const;
  Response update(const Request& request) const;
  Response partial_update(const Request& request) const;
  Response destroy(const Request& request) const;

  // `prefix` (GET list, POST create) and `prefix` + "{pk}/" (GET, PUT, PATCH, DELETE), where
  // `prefix` ends with "/". The routes refer to this object, which must outlive the router.
  void add_routes(Router& router, const std::string& prefix) const;

 private:
  const Column& id() const;
  std::string select_list() const;
  // The WHERE condition of a list: its filters and its search.
  std::string selection(const Request& request, const std::vector<std::string>& terms,
                        const std::vector<std::string>& searchable, io::Statement& statement) const;
  base::Value record_of(const io::Row& row) const;
  // The id as bound, or empty when it cannot name a record.
  std::optional<io::Param> id_param(const Request& request) const;
  Response write(const Request& request, bool creating, bool partial) const;

  io::Database& database_;
  Table table_;
};

}  // namespace rest
