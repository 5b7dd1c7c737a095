#include "brimor/urls.h"

#include "brimor/site_routes.h"
#include "rules_engine/views/views.h"
#include "workflow/environment/dynamic_variable.h"
#include "workflow/views/api_routes.h"
#include "workflow/views/plain_views.h"

namespace brimor {

void add_routes(rest::Router& router, const workflow::Services& services) {
  add_site_routes(router);
  add_root_views(router);
  workflow::views::add_workflow_api_routes(router, services);
  workflow::environment::add_dynamic_variable_routes(router, services);
  workflow::views::add_plain_view_routes(router, services);
  rules_engine::views::add_rule_routes(router, services);
  add_expression_routes(router);
  add_documentation_routes(router, services.settings);
}

}  // namespace brimor
