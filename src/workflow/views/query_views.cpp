#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "rest/paging.h"
#include "workflow/trevat/trevat.h"
#include "workflow/views/api_routes.h"
#include "workflow/views/serializers.h"

namespace workflow::views {
namespace {

using base::Value;

constexpr base::Logger kLog("workflow.views");

bool is_set(const Value& query, std::string_view key) {
  const Value& value = query[key];
  if (value.is_null()) return false;
  if (value.is_bool()) return value.as_bool();
  if (value.is_number()) return value.as_number() != 0;
  if (value.is_text()) return !value.as_text().empty();
  if (value.is_list()) return !value.as_list().empty();
  if (value.is_map()) return !value.as_map().empty();
  return true;
}

// The description's "limit" as a number of rows; empty when unset.
std::optional<std::int64_t> limit_of(const Value& query) {
  if (!is_set(query, "limit")) return std::nullopt;
  const Value& limit = query["limit"];
  std::int64_t rows = -1;
  if (limit.is_integer()) {
    rows = limit.as_integer();
  } else if (limit.is_float() && std::isfinite(limit.as_number())) {
    rows = static_cast<std::int64_t>(std::trunc(limit.as_number()));
  } else if (limit.is_text()) {
    std::size_t used = 0;
    try {
      rows = std::stoll(limit.as_text(), &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != limit.as_text().size()) {
      throw base::invalid_value("The limit '{}' is no whole number.", limit.as_text());
    }
  } else if (limit.is_bool()) {
    rows = 1;
  }
  if (rows < 0) throw base::invalid_value("The limit must be a whole number of at least 0.");
  return rows;
}

Value group_value(const io::Field& field, trevat::Kind kind) {
  if (field.is_null()) return Value();
  switch (kind) {
    case trevat::Kind::text: return field.text();
    case trevat::Kind::integer: return field.integer();
    case trevat::Kind::boolean: return field.boolean();
    case trevat::Kind::time: return base::to_iso(field.time());
    case trevat::Kind::json: return field.json();
    case trevat::Kind::texts: return field.texts();
  }
  return {};
}

}  // namespace

rest::Response workflow_logs_view(const Services& services, rest::Request& request) {
  kLog.info("Workflow log query POST");
  const rest::PageRequest page = rest::page_request(request);
  const Value query = request.json();
  if (!query.is_map()) throw base::invalid_type("The query must be a JSON object.");

  io::Statement values{.prepare = false};
  std::string where;
  if (is_set(query, "filters")) {
    where = " WHERE " + trevat::query_filters(query["filters"], query["logic"], values);
  }
  std::optional<trevat::Count> count;
  if (is_set(query, "aggregates")) count = trevat::query_aggregates(query, values);
  std::optional<std::string> order;
  if (is_set(query, "sort")) order = trevat::query_sort(query, count, values);
  const std::string limit = values.bind(io::Param(limit_of(query)));
  if (is_set(query, "aggregates") && !count) {
    throw base::invalid_value("The aggregates hold no count.");
  }

  std::string picked;
  if (count) {
    picked = fmt::format(
        "WITH grouped AS (SELECT {0} AS value, count({0}) AS total FROM workflow_workflow AS w{1}"
        " GROUP BY 1), picked AS (SELECT value, total, row_number() OVER (ORDER BY {2})"
        " AS position FROM grouped ORDER BY position LIMIT {3}) ",
        count->group.sql, where, order.value_or("total DESC"), limit);
  } else {
    picked = fmt::format(
        "WITH picked AS (SELECT w.*, row_number() OVER (ORDER BY {}w.id DESC) AS position"
        " FROM workflow_workflow AS w{} ORDER BY position LIMIT {}) ",
        order ? *order + ", " : "", where, limit);
  }
  std::array statements{
      io::Statement{
          .sql = picked + "SELECT count(*) FROM picked", .params = values.params, .prepare = false},
      io::Statement{.params = values.params, .prepare = false}};
  statements[1].sql = picked + "SELECT " +
                      (count ? std::string("value, total") : select_list(kRunFields)) +
                      " FROM picked ORDER BY position " + rest::limit_clause(page, statements[1]);

  auto db = services.database.acquire();
  std::vector<io::Result> results;
  try {
    results = db->execute_all(statements);
  } catch (const io::SqlError& error) {
    // The database casts each compared value to its field's kind: "x" for an id, "soon" for a time.
    if (error.kind() != "DataError") throw;
    throw base::invalid_value("A value of the filters does not fit its field: {}", error.what());
  }
  const std::int64_t total = results[0].scalar().integer();
  if (count) {
    base::List rows;
    for (const io::Row& row : results[1]) {
      rows.emplace_back(base::Map{{count->field, group_value(row["value"], count->group.kind)},
                                  {"total", row["total"].integer()}});
    }
    return rest::Response::json(base::Map{{"data", std::move(rows)}});
  }
  return rest::Response::json(rest::page_body(run_records(*db, results[1], true), total));
}

}  // namespace workflow::views
