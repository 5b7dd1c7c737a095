#include "workflow/utility/record_keys.h"

#include <charconv>

#include "base/crypto.h"
#include "base/error.h"

namespace workflow::utility {
namespace {

std::string_view purpose_of(KeyOf table) {
  switch (table) {
    case KeyOf::run: return "record key: workflow_workflow";
    case KeyOf::schedule: return "record key: periodic task";
  }
  return "record key";
}

}  // namespace

std::string encrypt(const base::Settings& settings, KeyOf table, std::int64_t id) {
  return base::Sealer(settings.secret_key, purpose_of(table)).seal(std::to_string(id));
}

std::int64_t decrypt(const base::Settings& settings, KeyOf table, std::string_view key) {
  const auto opened = base::Sealer(settings.secret_key, purpose_of(table)).open(key);
  if (opened) {
    if (const std::optional<std::int64_t> id = plain_id(*opened)) return *id;
  }
  throw base::Error("NotFound", "No record has this key");
}

std::optional<std::int64_t> plain_id(std::string_view text) {
  std::int64_t id = 0;
  const char* first = text.data();
  const char* end = first + text.size();
  const auto [stop, failure] = std::from_chars(first, end, id);
  if (failure != std::errc() || stop != end) return std::nullopt;
  return id;
}

std::optional<std::int64_t> plain_id_in(const base::Value& given) {
  if (given.is_integer()) return given.as_integer();
  if (given.is_text()) return plain_id(given.as_text());
  return std::nullopt;
}

}  // namespace workflow::utility
