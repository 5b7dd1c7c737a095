#pragma once

// Helpers of the models' SQL; no part of their interface.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/postgres.h"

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

}  // namespace workflow::models::rows
