#include "brimor/urls.h"

#include "workflow/environment/dynamic_variable.h"
#include "workflow/views/api_routes.h"
#include "workflow/views/plain_views.h"

namespace brimor {
namespace {

using View = rest::Response (*)(const workflow::Services&, rest::Request&);

rest::Router::Handler bind(const workflow::Services& services, View view) {
  return [&services, view](rest::Request& request) { return view(services, request); };
}

}  // namespace

void add_routes(rest::Router& router, const workflow::Services& services) {
  namespace views = workflow::views;
  constexpr auto open = rest::Access::open;

  views::add_workflow_api_routes(router, services);
  workflow::environment::add_dynamic_variable_routes(router, services);

  router.get("/wf/workflow/start/", bind(services, views::start_view));
  router.post("/wf/workflow/start/", bind(services, views::start_view));
  router.post("/wf/workflow/create-and-start/", bind(services, views::create_start_view));
  router.get("/wf/workflow/output/", bind(services, views::output_view));
  router.get("/wf/workflow/healthcheck/", bind(services, views::healthcheck_view), open);
  router.get("/wf/workflow/healthcheck/job/", bind(services, views::job_healthcheck_view), open);
  router.get("/wf/workflow/healthcheck/job/{task_id}/", bind(services, views::job_healthcheck_view),
             open);
}

}  // namespace brimor
