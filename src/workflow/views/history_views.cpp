#include <optional>
#include <string>

#include "base/json.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "io/publisher.h"
#include "workflow/tasks/maintenance.h"
#include "workflow/views/workflow_viewset.h"

namespace workflow::views {
namespace {

// The request body as the instruction's fields, with the caller's address as "source" and the
// kind of work as "action".
base::Value instruction_of(const rest::Request& request, std::string_view action) {
  base::Value body = request.json();
  if (body.is_null()) body = base::Map{};
  if (!body.is_map()) throw rest::HttpError(400, "The body must be a JSON object.");
  const std::optional<std::string_view> forwarded = request.header("X-Forwarded-For");
  body.set("source", forwarded ? base::Value(*forwarded) : base::Value("Gantrel"));
  body.set("action", action);
  return body;
}

void publish(const Services& services, const base::Value& instruction) {
  services.publisher.publish(
      io::Message{.route = tasks::instruction_route(), .body = base::to_json(instruction)});
}

}  // namespace

rest::Response WorkflowViewSet::delete_history(rest::Request& request) const {
  publish(services_, instruction_of(request, "clean_workflow"));
  return rest::Response::json(base::Map{{"result", "deleting workflows"}});
}

rest::Response WorkflowViewSet::auto_vacuum(rest::Request& request) const {
  bool running = false;
  {
    const io::Database::Lease db = services_.database.acquire();
    running = tasks::vacuum_in_progress(*db);
  }
  if (running) {
    return rest::Response::json(base::Map{
        {"result", "Vacuum or Auto Vacuum is already in progress"}, {"status", "inprogress"}});
  }
  base::Value instruction = instruction_of(request, "full_vacuum");
  const std::optional<std::string_view> user = request.header("X-User");
  instruction.set("userId", user ? base::Value(*user) : instruction["userId"]);
  publish(services_, instruction);

  const base::Value answer(
      base::Map{{"result", "vacuum on workflow logs started"}, {"status", "started"}});
  services_.notifier.notify_wf_purge_vacuum(
      {.action = "delete", .status = "inprogress", .data = answer, .operation = "wfvacuum"});
  services_.audit.record("vacuum_wf_log",
                         base::Map{{"user_id", instruction["userId"]},
                                   {"user", instruction.get_or("user", "Playbook")},
                                   {"source", instruction["source"]},
                                   {"operation", "Delete"},
                                   {"title", "Workflow execution history cleanup job triggered"}});
  return rest::Response::json(answer);
}

}  // namespace workflow::views
