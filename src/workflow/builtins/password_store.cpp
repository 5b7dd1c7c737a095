#include "workflow/builtins/password_store.h"

#include <string>

#include "base/error.h"
#include "io/postgres.h"

namespace workflow::builtins {
namespace {

constexpr std::string_view kPurpose = "password store";

// The sealed text holds the name before the value, so that it opens only under its own name.
std::string bound(std::string_view name, std::string_view value) {
  return std::to_string(name.size()) + ":" + std::string(name) + std::string(value);
}

void check_name(std::string_view name) {
  if (name.empty()) throw base::value_error("A name of the password store must not be empty.");
}

}  // namespace

PasswordStore::PasswordStore(const base::Settings& settings, io::Connection& db)
    : sealer_(settings.secret_key, kPurpose), db_(db) {}

std::optional<std::string> PasswordStore::get(std::string_view name) const {
  const io::Result found =
      db_.execute("SELECT sealed_value FROM password_store WHERE name = $1", {name});
  if (found.empty()) return std::nullopt;
  std::optional<std::string> opened = sealer_.open(found.scalar().text());
  const std::string prefix = bound(name, "");
  if (!opened || !opened->starts_with(prefix)) return std::nullopt;
  return opened->substr(prefix.size());
}

void PasswordStore::put(std::string_view name, std::string_view value) {
  check_name(name);
  db_.execute(
      "INSERT INTO password_store (name, sealed_value) VALUES ($1, $2) ON CONFLICT (name) DO "
      "UPDATE SET sealed_value = excluded.sealed_value, modified = now()",
      {name, sealer_.seal(bound(name, value))});
}

bool PasswordStore::remove(std::string_view name) {
  return db_.execute("DELETE FROM password_store WHERE name = $1", {name}).affected() > 0;
}

std::vector<std::string> PasswordStore::names() const {
  std::vector<std::string> names;
  for (const io::Row& row : db_.execute("SELECT name FROM password_store ORDER BY name")) {
    names.push_back(row[0].text());
  }
  return names;
}

}  // namespace workflow::builtins
