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
  std::int64_t id = 0;
  if (opened) {
    const char* end = opened->data() + opened->size();
    const auto [stop, failure] = std::from_chars(opened->data(), end, id);
    if (failure == std::errc() && stop == end) return id;
  }
  throw base::Error("NotFound", "No record has this key");
}

}  // namespace workflow::utility
