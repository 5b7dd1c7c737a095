#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/settings.h"

namespace io {
class Connection;
}  // namespace io

namespace workflow::builtins {

// The mail account's password, which only the mail settings API stores; no playbook may.
inline constexpr std::string_view kMailPasswordName = "EMAIL_HOST_PASSWORD";

// Secrets kept by name, sealed under the service's secret key: what a playbook stores with
// "store_creds", and the passwords of the mail settings. A value is bound to its name, so that a
// sealed value copied to another name does not open there. Nothing here logs a value.
class PasswordStore {
 public:
  PasswordStore(const base::Settings& settings, io::Connection& db);

  // Empty when there is no such name, or when what is stored does not open under this key.
  std::optional<std::string> get(std::string_view name) const;
  // Replaces what the name held.
  void put(std::string_view name, std::string_view value);
  // Whether the name held anything.
  bool remove(std::string_view name);
  // In the order of their names.
  std::vector<std::string> names() const;

 private:
  base::Sealer sealer_;
  io::Connection& db_;
};

}  // namespace workflow::builtins
