#pragma once

// Helpers of the models' SQL; no part of their interface.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/postgres.h"
#include "workflow/models/tracked.h"

namespace workflow::models::rows {

inline base::Error not_found(std::string_view what, std::int64_t id) {
  return {"NotFound",
          "There is no " + std::string(what) + " with the id " + std::to_string(id) + "."};
}

// The elements of a bigint[] column.
template <class Id>
std::vector<Id> ids(const io::Field& field) {
  std::vector<Id> found;
  for (const std::string& text : field.texts()) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    found.push_back(Id{value});
  }
  return found;
}

template <class Id>
io::Param id_array(const std::vector<Id>& ids) {
  std::vector<io::Param> values;
  values.reserve(ids.size());
  for (Id id : ids) values.emplace_back(id);
  return values;
}

// A JSON value, or NULL for null, for the columns that may hold no value.
inline io::Param json_or_null(const base::Value& value) {
  return value.is_null() ? io::Param(std::nullopt) : io::Param::json(value);
}

template <class Read>
auto read_all(const io::Result& result, Read read) {
  std::vector<decltype(read(result[0]))> records;
  records.reserve(result.size());
  for (const io::Row& row : result) records.push_back(read(row));
  return records;
}

// Stores a new record of a table with an id and the times created and modified, and gives it with
// them.
template <class Record>
Record insert_stamped(io::Connection& db, Record record) {
  Write write = record.prepare_insert();
  write.statement.sql += " RETURNING id, created, modified";
  const io::Result stored = db.execute(write.statement);
  record.id = stored[0]["id"].template id<decltype(record.id)>();
  record.created = stored[0]["created"].time();
  record.modified = stored[0]["modified"].time();
  record.mark_inserted(write);
  return record;
}

}  // namespace workflow::models::rows
