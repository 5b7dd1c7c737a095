#include "rest/record_set.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/text.h"
#include "rest/paging.h"
#include "rest/search.h"
#include "rest/sql.h"

namespace rest {

namespace {

[[noreturn]] void refuse_field(const Column& column, std::string_view why) {
  throw HttpError(400, fmt::format("{}: {}", column.name, why));
}

io::Param text_array_param(const Column& column, const base::Value& value) {
  if (!value.is_list()) refuse_field(column, "This field must be a list of texts.");
  std::vector<std::string> texts;
  for (const auto& item : value.as_list()) {
    if (!item.is_text()) refuse_field(column, "This field must be a list of texts.");
    texts.push_back(item.as_text());
  }
  return texts;
}

io::Param param_of(const Column& column, const base::Value& value) {
  if (value.is_null()) {
    if (column.required) refuse_field(column, "This field may not be null.");
    return std::nullopt;
  }
  switch (column.kind) {
    case Kind::text:
      if (!value.is_text()) refuse_field(column, "This field must be a text.");
      return value.as_text();
    case Kind::integer:
      if (!value.is_integer()) refuse_field(column, "This field must be a whole number.");
      return value.as_integer();
    case Kind::boolean:
      if (!value.is_bool()) refuse_field(column, "This field must be true or false.");
      return value.as_bool();
    case Kind::json: return io::Param::json(value);
    case Kind::time:
      if (value.is_text()) {
        if (const auto time = base::parse_time(value.as_text())) return *time;
      }
      refuse_field(column, "This field must be an ISO 8601 time.");
    case Kind::text_array: return text_array_param(column, value);
    case Kind::uuid:
      if (!value.is_text() || !base::is_uuid(value.as_text())) {
        refuse_field(column, "This field must be a UUID.");
      }
      return value.as_text();
  }
  refuse_field(column, "This field has a kind that cannot be written.");
}

// The value of ?name= for an equality filter of the column.
io::Param filter_param(const Column& column, std::string_view wanted) {
  switch (column.kind) {
    case Kind::integer: {
      std::int64_t number = 0;
      const char* first = wanted.data();
      const char* end = first + wanted.size();
      const auto [stop, error] = std::from_chars(first, end, number);
      if (wanted.empty() || error != std::errc() || stop != end) {
        throw HttpError(400, base::Value(base::Map{{column.name, base::List{"Enter a number."}}}));
      }
      return number;
    }
    case Kind::uuid:
      if (!base::is_uuid(wanted)) {
        throw HttpError(400,
                        base::Value(base::Map{{column.name, base::List{"Enter a valid UUID."}}}));
      }
      return std::string(wanted);
    case Kind::text: return std::string(wanted);
    default: break;
  }
  throw HttpError(400, fmt::format("{}: This field cannot be filtered.", column.name));
}

base::Value value_of(const Column& column, const io::Field& field) {
  if (field.is_null()) return {};
  switch (column.kind) {
    case Kind::text:
    case Kind::uuid: return field.text();
    case Kind::integer: return field.integer();
    case Kind::boolean: return field.boolean();
    case Kind::json: return field.json();
    case Kind::time: return base::to_iso(field.time());
    case Kind::text_array: return field.texts();
  }
  return {};
}

// The constraints' refusals are the client's to mend; any other database error is not.
io::Result execute(io::Database& database, const io::Statement& statement) {
  auto connection = database.acquire();
  try {
    return connection->execute(statement);
  } catch (const io::SqlError& error) {
    if (error.is_unique_violation()) {
      throw HttpError(400, fmt::format("A record with the same values exists already ({}).",
                                       error.constraint()));
    }
    if (error.is_foreign_key_violation()) {
      throw HttpError(400, fmt::format("A record that this one refers to does not exist ({}).",
                                       error.constraint()));
    }
    if (error.kind() == "IntegrityError" || error.kind() == "DataError") {
      throw HttpError(400, fmt::format("The database refused the record: {}", error.what()));
    }
    throw;
  }
}

std::vector<std::string> names_where(const std::vector<Column>& columns, bool Column::*flag) {
  std::vector<std::string> names;
  for (const auto& column : columns) {
    if (column.*flag) names.push_back(column.name);
  }
  return names;
}

}  // namespace

RecordSet::RecordSet(io::Database& database, Table table)
    : database_(database), table_(std::move(table)) {
  const bool has_id = std::ranges::any_of(
      table_.columns, [this](const Column& column) { return column.name == table_.id_column; });
  if (!has_id) {
    throw base::value_error("The table {} has no column {}", table_.name, table_.id_column);
  }
}

const Column& RecordSet::id() const {
  return *std::ranges::find(table_.columns, table_.id_column, &Column::name);
}

std::string RecordSet::select_list() const {
  std::vector<std::string> names;
  names.reserve(table_.columns.size());
  for (const auto& column : table_.columns) names.push_back(quote_identifier(column.name));
  return base::join(names, ", ");
}

base::Value RecordSet::record_of(const io::Row& row) const {
  base::Map record;
  for (std::size_t i = 0; i < table_.columns.size(); ++i) {
    record.set(table_.columns[i].name, value_of(table_.columns[i], row[static_cast<int>(i)]));
  }
  return record;
}

std::optional<io::Param> RecordSet::id_param(const Request& request) const {
  const auto pk = request.route_value("pk");
  if (!pk || pk->empty()) return std::nullopt;
  switch (id().kind) {
    case Kind::integer: {
      std::int64_t number = 0;
      const char* first = pk->data();
      const char* end = first + pk->size();
      const auto [stop, error] = std::from_chars(first, end, number);
      if (error != std::errc() || stop != end) return std::nullopt;
      return number;
    }
    case Kind::uuid:
      if (!base::is_uuid(*pk)) return std::nullopt;
      return std::string(*pk);
    case Kind::text: return std::string(*pk);
    default: return std::nullopt;
  }
}

Response RecordSet::list(const Request& request) const {
  const auto page = page_request(request);
  auto order = ordering(request, names_where(table_.columns, &Column::orderable));
  if (order.empty()) order = table_.default_order;
  const auto terms = search_terms(request);
  const auto searchable = names_where(table_.columns, &Column::searchable);

  std::array<io::Statement, 2> statements{io::Statement{.prepare = false},
                                          io::Statement{.prepare = false}};
  auto& count = statements[0];
  auto& rows = statements[1];
  const auto table = quote_identifier(table_.name);
  count.sql = fmt::format("SELECT count(*) FROM {}", table);
  rows.sql = fmt::format("SELECT {} FROM {}", select_list(), table);
  if (const auto where = selection(request, terms, searchable, count); !where.empty()) {
    count.sql += " WHERE " + where;
    rows.sql += " WHERE " + selection(request, terms, searchable, rows);
  }
  rows.sql += " " + order_by_clause(order, table_.id_column);
  rows.sql += " " + limit_clause(page, rows);

  const auto results = [&] {
    try {
      return database_.acquire()->execute_all(statements);
    } catch (const io::SqlError& error) {
      refuse_bad_pattern(error);
    }
  }();
  base::List members;
  for (const auto& row : results[1]) members.push_back(record_of(row));
  return Response::json(page_body(std::move(members), results[0].scalar().integer()));
}

std::string RecordSet::selection(const Request& request, const std::vector<std::string>& terms,
                                 const std::vector<std::string>& searchable,
                                 io::Statement& statement) const {
  std::vector<std::string> conditions;
  for (const Column& column : table_.columns) {
    if (!column.filterable) continue;
    const auto wanted = request.query_value(column.name);
    if (!wanted) continue;
    conditions.push_back(fmt::format("{} = {}", quote_identifier(column.name),
                                     statement.bind(filter_param(column, *wanted))));
  }
  const std::string found = table_.search_by_pattern
                                ? pattern_condition(terms, searchable, statement)
                                : search_condition(terms, searchable, statement);
  if (!found.empty()) conditions.push_back(found);
  return base::join(conditions, " AND ");
}

Response RecordSet::retrieve(const Request& request) const {
  const auto id = id_param(request);
  if (!id) throw HttpError(404, "Not found.");
  io::Statement statement;
  statement.sql =
      fmt::format("SELECT {} FROM {} WHERE {} = {}", select_list(), quote_identifier(table_.name),
                  quote_identifier(table_.id_column), statement.bind(*id));
  const auto result = database_.acquire()->execute(statement);
  if (result.empty()) throw HttpError(404, "Not found.");
  return Response::json(record_of(result[0]));
}

Response RecordSet::create(const Request& request) const { return write(request, true, false); }

Response RecordSet::update(const Request& request) const { return write(request, false, false); }

Response RecordSet::partial_update(const Request& request) const {
  return write(request, false, true);
}

Response RecordSet::write(const Request& request, bool creating, bool partial) const {
  std::optional<io::Param> id;
  if (!creating) {
    id = id_param(request);
    if (!id) throw HttpError(404, "Not found.");
  }
  const auto body = request.json();
  if (!body.is_map()) throw HttpError(400, "The body must be a JSON object.");

  io::Statement statement{.prepare = false};
  std::vector<std::string> names;
  std::vector<std::string> placeholders;
  for (const auto& column : table_.columns) {
    if (!column.writable) continue;
    const auto* given = body.find(column.name);
    if (!given) {
      if (column.required && !partial) refuse_field(column, "This field is required.");
      continue;
    }
    placeholders.push_back(statement.bind(param_of(column, *given)));
    names.push_back(quote_identifier(column.name));
  }

  const auto table = quote_identifier(table_.name);
  if (creating && names.empty()) {
    statement.sql = fmt::format("INSERT INTO {} DEFAULT VALUES RETURNING {}", table, select_list());
  } else if (creating) {
    statement.sql =
        fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING {}", table, base::join(names, ", "),
                    base::join(placeholders, ", "), select_list());
  } else {
    const auto where =
        fmt::format("{} = {}", quote_identifier(table_.id_column), statement.bind(*id));
    if (names.empty()) {
      statement.sql = fmt::format("SELECT {} FROM {} WHERE {}", select_list(), table, where);
    } else {
      std::vector<std::string> assignments;
      assignments.reserve(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        assignments.push_back(names[i] + " = " + placeholders[i]);
      }
      statement.sql = fmt::format("UPDATE {} SET {} WHERE {} RETURNING {}", table,
                                  base::join(assignments, ", "), where, select_list());
    }
  }

  const auto result = execute(database_, statement);
  if (result.empty()) throw HttpError(404, "Not found.");
  return Response::json(record_of(result[0]), creating ? 201 : 200);
}

Response RecordSet::destroy(const Request& request) const {
  const auto id = id_param(request);
  if (!id) throw HttpError(404, "Not found.");
  io::Statement statement;
  statement.sql = fmt::format("DELETE FROM {} WHERE {} = {}", quote_identifier(table_.name),
                              quote_identifier(table_.id_column), statement.bind(*id));
  if (execute(database_, statement).affected() == 0) throw HttpError(404, "Not found.");
  return Response::empty();
}

void RecordSet::add_routes(Router& router, const std::string& prefix) const {
  const auto record = prefix + "{pk}/";
  router.get(prefix, [this](Request& request) { return list(request); });
  router.post(prefix, [this](Request& request) { return create(request); });
  router.get(record, [this](Request& request) { return retrieve(request); });
  router.put(record, [this](Request& request) { return update(request); });
  router.patch(record, [this](Request& request) { return partial_update(request); });
  router.del(record, [this](Request& request) { return destroy(request); });
}

}  // namespace rest
