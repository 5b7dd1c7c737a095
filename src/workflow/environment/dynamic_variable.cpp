#include "workflow/environment/dynamic_variable.h"

#include <memory>

#include "io/postgres.h"
#include "rest/record_set.h"

namespace workflow::environment {
namespace {

DynamicVariable variable_of(const io::Row& row) {
  return {.id = row[0].integer(), .name = row[1].text(), .value = row[2].text()};
}

rest::Table dynamic_variable_table() {
  return {
      .name = "dynamic_variable",
      .id_column = "id",
      .columns = {{.name = "id", .kind = rest::Kind::integer, .writable = false, .orderable = true},
                  {.name = "name", .required = true, .orderable = true, .searchable = true},
                  {.name = "value", .searchable = true}},
      .default_order = {{.field = "name"}}};
}

}  // namespace

std::optional<DynamicVariable> find_dynamic_variable(io::Connection& db, std::string_view name) {
  const io::Result found =
      db.execute("SELECT id, name, value FROM dynamic_variable WHERE name = $1", {name});
  if (found.empty()) return std::nullopt;
  return variable_of(found[0]);
}

DynamicVariable put_dynamic_variable(io::Connection& db, std::string_view name,
                                     std::string_view value) {
  const io::Result stored = db.execute(
      "INSERT INTO dynamic_variable (name, value) VALUES ($1, $2) "
      "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value RETURNING id, name, value",
      {name, value});
  return variable_of(stored[0]);
}

void add_dynamic_variable_routes(rest::Router& router, const Services& services) {
  // Shared by the routes, which keep it as long as the router lives.
  const auto records =
      std::make_shared<const rest::RecordSet>(services.database, dynamic_variable_table());
  const std::string list = "/wf/api/dynamic-variable/";
  const std::string one = list + "{pk}/";
  router.get(list, [records](rest::Request& request) { return records->list(request); });
  router.post(list, [records](rest::Request& request) { return records->create(request); });
  router.get(one, [records](rest::Request& request) { return records->retrieve(request); });
  router.put(one, [records](rest::Request& request) { return records->update(request); });
  router.patch(one, [records](rest::Request& request) { return records->partial_update(request); });
  router.del(one, [records](rest::Request& request) { return records->destroy(request); });
}

}  // namespace workflow::environment
