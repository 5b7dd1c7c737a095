#include "workflow/views/api_routes.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "workflow/views/approval_view.h"
#include "workflow/views/input_resume.h"
#include "workflow/views/input_views.h"
#include "workflow/views/resume.h"
#include "workflow/views/retry_view.h"
#include "workflow/views/schedule_views.h"
#include "workflow/views/step_viewset.h"
#include "workflow/views/workflow_viewset.h"

namespace workflow::views {
namespace {

template <class ViewSet>
struct Action {
  std::string_view method;
  // Below the record set's prefix: "" for the list, "name/" for an action on the list, "{pk}/" for
  // a record and "{pk}/name/" for an action on one.
  std::string_view path;
  rest::Response (ViewSet::*handler)(rest::Request&) const;
};

// Each record set in the order in which its routes are tried: the list, the actions on the list,
// the record, the actions on one record; so an action's name is never read as a record id.
constexpr Action<WorkflowViewSet> kRunActions[] = {
    {"GET", "", &WorkflowViewSet::list},
    {"POST", "", &WorkflowViewSet::create},
    {"POST", "log_list/", &WorkflowViewSet::log_list},
    {"GET", "count/", &WorkflowViewSet::count},
    {"GET", "statuslist/", &WorkflowViewSet::statuslist},
    {"GET", "metrics/", &WorkflowViewSet::metrics},
    {"DELETE", "delete/", &WorkflowViewSet::delete_history},
    {"POST", "auto_vacuum/", &WorkflowViewSet::auto_vacuum},
    {"GET", "{pk}/", &WorkflowViewSet::retrieve},
    {"PUT", "{pk}/", &WorkflowViewSet::update},
    {"PATCH", "{pk}/", &WorkflowViewSet::update},
    {"DELETE", "{pk}/", &WorkflowViewSet::destroy},
    {"POST", "{pk}/start/", &WorkflowViewSet::start},
    {"POST", "{pk}/proxy/", &WorkflowViewSet::proxy},
    {"POST", "{pk}/refresh_settings/", &WorkflowViewSet::refresh_settings},
};

constexpr Action<StepViewSet> kStepActions[] = {
    {"GET", "", &StepViewSet::list},          {"POST", "", &StepViewSet::create},
    {"GET", "{pk}/", &StepViewSet::retrieve}, {"PUT", "{pk}/", &StepViewSet::update},
    {"PATCH", "{pk}/", &StepViewSet::update}, {"DELETE", "{pk}/", &StepViewSet::destroy},
};

constexpr std::string_view kRecordPath = "{pk}/";
constexpr std::string_view kSuffix = ".json";

// The pattern that answers with the format suffix in place of the closing slash. A record's own
// path ends in its id, which the handler reads off the suffix.
std::string suffixed(const std::string& pattern) {
  std::string answering = pattern.substr(0, pattern.size() - 1);
  if (!pattern.ends_with(kRecordPath)) answering += kSuffix;
  return answering;
}

// Hands on the requests whose last segment is the record id with the suffix, without it.
rest::Router::Handler unsuffixed(rest::Router::Handler handler) {
  return [handler = std::move(handler)](rest::Request& request) {
    for (auto& [name, value] : request.route) {
      if (name != "pk") continue;
      if (!value.ends_with(kSuffix) || value.size() == kSuffix.size()) {
        throw rest::HttpError(404, "Not found.");
      }
      value.resize(value.size() - kSuffix.size());
    }
    return handler(request);
  };
}

// Answers the methods that an action on the list does not take, which would otherwise reach the
// record's routes with the action's name as an id.
rest::Router::Handler not_allowed(std::string methods) {
  return [methods = std::move(methods)](rest::Request& request) {
    auto refusal = rest::Response::message(
        "Method \"" + base::to_valid_utf8(request.method) + "\" not allowed.", 405);
    refusal.headers.emplace_back("Allow", methods);
    return refusal;
  };
}

template <class ViewSet, std::size_t N>
void add_actions(rest::Router& router, const std::string& prefix,
                 const std::shared_ptr<const ViewSet>& viewset,
                 const Action<ViewSet> (&actions)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    const Action<ViewSet>& action = actions[i];
    const std::string pattern = prefix + std::string(action.path);
    rest::Router::Handler handler = [viewset, call = action.handler](rest::Request& request) {
      return ((*viewset).*call)(request);
    };
    router.add(std::string(action.method), pattern, handler);
    router.add(std::string(action.method), suffixed(pattern),
               pattern.ends_with(kRecordPath) ? unsuffixed(handler) : handler);

    const bool on_list = !action.path.empty() && !action.path.starts_with("{pk}");
    const bool last_of_path = i + 1 == N || actions[i + 1].path != action.path;
    if (on_list && last_of_path) {
      std::vector<std::string> methods;
      for (const Action<ViewSet>& other : actions) {
        if (other.path == action.path) methods.emplace_back(other.method);
      }
      router.add("", pattern, not_allowed(base::join(methods, ", ")));
      router.add("", suffixed(pattern), not_allowed(base::join(methods, ", ")));
    }
  }
}

}  // namespace

void add_workflow_api_routes(rest::Router& router, const Services& services) {
  add_actions(router, "/wf/api/workflows/", std::make_shared<const WorkflowViewSet>(services),
              kRunActions);
  add_actions(router, "/wf/api/steps/", std::make_shared<const StepViewSet>(services),
              kStepActions);
  const auto logs = [&services](rest::Request& request) {
    return workflow_logs_view(services, request);
  };
  router.post("/wf/api/query/workflow_logs/", logs);
  router.post("/wf/api/query/workflow_logs.json", logs);
  router.add("POST", "/wf/api/workflows/{pk}/wfinput_resume/",
             [&services](rest::Request& request) { return wfinput_resume(services, request); });
  add_input_routes(router, services);
  router.add("GET", "/wf/api/workflows/{pk}/retry/",
             [&services](rest::Request& request) { return retry(services, request); });
  router.add("POST", "/wf/api/workflows/{pk}/approval/",
             [&services](rest::Request& request) { return approval(services, request); });
  router.add("POST", "/wf/api/workflows/{pk}/resume/",
             [&services](rest::Request& request) { return resume(services, request); });
  add_schedule_routes(router, services);
}

}  // namespace workflow::views
