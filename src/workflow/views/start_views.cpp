#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "voskel/task_queue.h"
#include "workflow/utility/run_queue.h"
#include "workflow/utility/run_values.h"
#include "workflow/views/plain_views.h"

namespace workflow::views {
namespace {

constexpr base::Logger kLog("workflow.views");

// Refused before it is parsed, or before it is queued: a definition costs the web process and the
// worker a multiple of its size.
void check_size(const base::Settings& settings, const rest::Request& request) {
  if (settings.playbook_max_bytes > 0 &&
      request.body.size() > static_cast<std::size_t>(settings.playbook_max_bytes)) {
    throw rest::HttpError(413, fmt::format("The playbook definition is {} bytes, more than "
                                           "PLAYBOOK_MAX_BYTES ({})",
                                           request.body.size(), settings.playbook_max_bytes));
  }
}

void check_steps(const base::Settings& settings, const base::Value& definition) {
  const std::size_t steps = definition["steps"].items().size();
  if (settings.playbook_max_steps > 0 &&
      steps > static_cast<std::size_t>(settings.playbook_max_steps)) {
    throw rest::HttpError(400, fmt::format("The playbook has {} steps, more than "
                                           "PLAYBOOK_MAX_STEPS ({})",
                                           steps, settings.playbook_max_steps));
  }
}

// The posted definition, with "force_debug" set when the query asks for it. An empty body is an
// empty definition. The body's text is let go once it is parsed.
base::Value definition_of(const base::Settings& settings, rest::Request& request) {
  check_size(settings, request);
  base::Value definition = request.json();
  std::string().swap(request.body);
  check_steps(settings, definition);
  if (definition.is_null()) definition = base::Map{};
  const auto force_debug = request.query_value("force_debug");
  if (force_debug && !force_debug->empty()) {
    if (!definition.is_map()) {
      throw rest::HttpError(400, "force_debug needs the playbook definition to be a JSON object");
    }
    definition.set("force_debug", true);
  }
  return definition;
}

base::Value credentials_of(const rest::Request& request) {
  return request.identity ? request.identity->auth_info : base::Value();
}

rest::Response task_answer(const std::string& task_id) {
  return rest::Response::json(base::Map{{"task_id", task_id}});
}

}  // namespace

rest::Response start_view(const Services& services, rest::Request& request) {
  base::Value definition = definition_of(services.settings, request);
  if (services.settings.enable_priority && !definition.is_map()) {
    throw rest::HttpError(400, "The playbook definition must be a JSON object");
  }
  const std::string task_id = utility::add_workflow_to_execute_queue(
      services.settings, services.tasks, definition, credentials_of(request));
  kLog.info("Queued run task {}", task_id);
  return task_answer(task_id);
}

rest::Response create_start_view(const Services& services, rest::Request& request) {
  base::Value definition = definition_of(services.settings, request);
  if (services.settings.enable_priority && !definition.is_map()) {
    throw rest::HttpError(400, "The playbook definition must be a JSON object");
  }
  voskel::Submission submission =
      utility::rep_task_submission(services.settings, definition, credentials_of(request));
  const std::string task_id = services.tasks.submit(std::move(submission));
  kLog.info("Queued run task {}", task_id);
  return task_answer(task_id);
}

}  // namespace workflow::views
