#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "io/postgres.h"
#include "rest/router.h"
#include "workflow/services.h"

namespace workflow::environment {

// A global variable: a named text, which may itself be a template. Templates read it as
// {{ globalVars.<name> }}, {{ macro.<name> }} or {{ @<name> }}. Table dynamic_variable; names
// are unique.
struct DynamicVariable {
  std::int64_t id = 0;
  std::string name;
  std::string value;
};

std::optional<DynamicVariable> find_dynamic_variable(io::Connection& db, std::string_view name);
// Stores a new variable, or gives an existing one of the name the new value.
DynamicVariable put_dynamic_variable(io::Connection& db, std::string_view name,
                                     std::string_view value);

// List, read, create, update and delete at /wf/api/dynamic-variable/ and
// /wf/api/dynamic-variable/{pk}/, records {"id", "name", "value"}.
void add_dynamic_variable_routes(rest::Router& router, const Services& services);

}  // namespace workflow::environment
