#include "workflow/views/mail_settings.h"
#include "workflow/views/plain_views.h"

namespace workflow::views {
namespace {

using View = rest::Response (*)(const Services&, rest::Request&);

rest::Router::Handler bind(const Services& services, View view) {
  return [&services, view](rest::Request& request) { return view(services, request); };
}

}  // namespace

void add_plain_view_routes(rest::Router& router, const Services& services) {
  constexpr auto open = rest::Access::open;
  router.get("/wf/workflow/start/", bind(services, start_view));
  router.post("/wf/workflow/start/", bind(services, start_view));
  router.post("/wf/workflow/create-and-start/", bind(services, create_start_view));
  router.get("/wf/workflow/output/", bind(services, output_view));
  router.get("/wf/workflow/healthcheck/", bind(services, healthcheck_view), open);
  router.get("/wf/workflow/healthcheck/job/", bind(services, job_healthcheck_view), open);
  router.get("/wf/workflow/healthcheck/job/{task_id}/", bind(services, job_healthcheck_view), open);
  router.post("/wf/workflow/revoke/", bind(services, revoke_view));
  router.post("/wf/workflow/purge/", bind(services, purge_view));
  router.get("/wf/workflow/mail-settings/", bind(services, mail_settings_view));
  router.post("/wf/workflow/mail-settings/", bind(services, mail_settings_view));
  router.get("/wf/workflow/functions/", bind(services, function_list_view));
  router.get("/wf/workflow/functions", bind(services, function_list_view));
  router.get("/wf/workflow/functions/{func_name}/", bind(services, function_detail_view), open);
  router.get("/wf/workflow/functions/{func_name}", bind(services, function_detail_view), open);
}

}  // namespace workflow::views
