#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "voskel/task_queue.h"
#include "workflow/views/plain_views.h"

namespace workflow::views {
namespace {

constexpr base::Logger kLog("workflow.views");

}  // namespace

rest::Response output_view(const Services& services, rest::Request& /*request*/) {
  return rest::Response::json(
      base::parse_json(base::read_file(services.settings.output_format_file)));
}

rest::Response healthcheck_view(const Services& /*services*/, rest::Request& /*request*/) {
  kLog.info("Health Check View GET");
  return rest::Response::text("Brimor is online and hasn't exploded!");
}

rest::Response job_healthcheck_view(const Services& services, rest::Request& request) {
  const std::string task_id(request.route_value("task_id").value_or(""));
  kLog.info("Job Health Check View ID: {}", task_id.empty() ? "None" : task_id);
  if (task_id.empty()) return rest::Response::json(base::Map{{"task_id", 8}});

  voskel::TaskStatus status = services.tasks.status(task_id);
  // A failed task's result is already the text of its error.
  base::Value result = status.result;
  if (result.is_list() && !result.as_list().empty()) result = result.as_list().front();
  return rest::Response::json(
      base::Map{{"status", voskel::to_text(status.state)}, {"result", result}});
}

}  // namespace workflow::views
