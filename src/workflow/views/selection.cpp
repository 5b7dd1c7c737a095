#include "workflow/views/selection.h"

#include <array>
#include <charconv>

#include <fmt/core.h>

#include "base/text.h"
#include "base/time.h"
#include "rest/search.h"
#include "rest/sql.h"

namespace workflow::views {
namespace {

base::Value environment_of(base::Value env) {
  if (env.is_map()) env.as_map().erase("auth_info");
  return env;
}

base::Value ids_of(const io::Field& field) {
  base::List ids;
  for (const std::string& text : field.texts()) {
    std::int64_t id = 0;
    std::from_chars(text.data(), text.data() + text.size(), id);
    ids.emplace_back(id);
  }
  return ids;
}

base::Value value_of(const io::Field& field, Shape shape) {
  if (field.is_null()) return {};
  switch (shape) {
    case Shape::text: return field.text();
    case Shape::integer: return field.integer();
    case Shape::boolean: return field.boolean();
    case Shape::json: return field.json();
    case Shape::environment: return environment_of(field.json());
    case Shape::time: return base::to_iso(field.time());
    case Shape::texts: return field.texts();
    case Shape::ids: return ids_of(field);
  }
  return {};
}

}  // namespace

std::string select_list(std::span<const Field> fields) {
  std::vector<std::string> items;
  items.reserve(fields.size());
  for (const Field& field : fields) {
    items.push_back(fmt::format("{} AS {}", field.sql, rest::quote_identifier(field.name)));
  }
  return base::join(items, ", ");
}

base::Map record_of(const io::Row& row, std::span<const Field> fields) {
  base::Map record;
  for (const Field& field : fields) {
    record.set(field.name, value_of(row[field.name], field.shape));
  }
  return record;
}

std::string Conditions::where() const {
  std::vector<std::string> terms = terms_;
  if (!cases_.empty()) terms.push_back("(" + base::join(cases_, " OR ") + ")");
  return terms.empty() ? std::string() : " WHERE " + base::join(terms, " AND ");
}

std::string Conditions::count(std::string_view from) const {
  if (cases_.empty()) return fmt::format("SELECT count(*) FROM {}{}", from, where());
  std::vector<std::string> counts;
  for (const std::string& each : cases_) {
    std::vector<std::string> terms = terms_;
    terms.push_back(each);
    counts.push_back(
        fmt::format("(SELECT count(*) FROM {} WHERE {})", from, base::join(terms, " AND ")));
  }
  return "SELECT " + base::join(counts, " + ");
}

io::Statement Conditions::statement(std::string sql) const {
  return {.sql = std::move(sql), .params = statement_.params, .prepare = false};
}

void add_search(const rest::Request& request, const std::vector<std::string>& columns,
                Conditions& conditions) {
  const std::vector<std::string> terms = rest::search_terms(request);
  if (terms.empty()) return;
  std::string condition = rest::search_condition(terms, columns, conditions.values());
  conditions.add("(" + condition + ")");
}

Page select_page(io::Connection& db, std::string_view from, std::span<const Field> fields,
                 const Conditions& conditions, const std::vector<rest::OrderBy>& order,
                 const rest::PageRequest& page) {
  const std::string where = conditions.where();
  std::array statements{
      conditions.statement(conditions.count(from)),
      conditions.statement(fmt::format("SELECT {} FROM {}{} {}", select_list(fields), from, where,
                                       rest::order_by_clause(order, "id"))),
  };
  statements[1].sql += " " + rest::limit_clause(page, statements[1]);
  std::vector<io::Result> results = db.execute_all(statements);
  return {.total = results[0].scalar().integer(), .rows = std::move(results[1])};
}

std::optional<io::Row> select_one(io::Connection& db, std::string_view from,
                                  std::span<const Field> fields, const Conditions& conditions) {
  const io::Result result = db.execute(conditions.statement(
      fmt::format("SELECT {} FROM {}{} LIMIT 1", select_list(fields), from, conditions.where())));
  if (result.empty()) return std::nullopt;
  return result[0];
}

std::int64_t record_id(const rest::Request& request) {
  const std::string_view pk = request.route_value("pk").value_or("");
  std::int64_t id = 0;
  const char* first = pk.data();
  const char* end = first + pk.size();
  const auto [stop, error] = std::from_chars(first, end, id);
  if (pk.empty() || error != std::errc() || stop != end) throw rest::HttpError(404, "Not found.");
  return id;
}

}  // namespace workflow::views
