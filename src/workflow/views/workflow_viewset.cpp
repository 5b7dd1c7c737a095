#include "workflow/views/workflow_viewset.h"

#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "rest/ordering.h"
#include "rest/paging.h"
#include "voskel/task_queue.h"
#include "workflow/apps/apps.h"
#include "workflow/models/workflow.h"
#include "workflow/utility/run_queue.h"
#include "workflow/views/api_routes.h"
#include "workflow/views/list_filters.h"
#include "workflow/views/record_writes.h"
#include "workflow/views/selection.h"
#include "workflow/views/serializers.h"

namespace workflow::views {
namespace {

constexpr base::Logger kLog("workflow.views");

// The task of the tasks module that evaluates a stored run, by its registered name.
// Made on first use, so that a failure to allocate them is an error of the request.
const std::vector<std::string>& ordering_fields() {
  static const std::vector<std::string> fields = {"name", "modified", "created", "id"};
  return fields;
}
const std::vector<std::string>& search_fields() {
  static const std::vector<std::string> fields = {"id", "name"};
  return fields;
}

// The body's "__TEAMS" when it is a list of texts; nothing otherwise.
std::vector<std::string> teams_of(const base::Value& body) {
  std::vector<std::string> teams;
  const base::Value* given = body.is_map() ? body.find("__TEAMS") : nullptr;
  if (!given || !given->is_list()) return teams;
  for (const base::Value& team : given->as_list()) {
    if (!team.is_text()) return {};
    teams.push_back(team.as_text());
  }
  return teams;
}

// Whether the list shows whole runs: ?$relationships=true, in any case.
bool with_relationships(const rest::Request& request) {
  return base::to_lower(request.query_value("$relationships").value_or("")) == "true";
}

void add_request_filters(const rest::Request& request, io::Connection& db, Conditions& conditions) {
  add_run_filters(request, db, conditions);
  add_search(request, search_fields(), conditions);
}

// The caller's auth_info, which a run that the API makes acts as.
base::Value caller_of(const rest::Request& request) {
  return request.identity ? request.identity->auth_info : base::Value();
}

rest::Response run_answer(io::Connection& db, models::RunId id, int status) {
  const std::optional<base::Value> record = run_record(db, id);
  if (!record) throw rest::HttpError(404, "Not found.");
  return rest::Response::json(*record, status);
}

// Why a run that something waits for stays, and what the caller may do instead.
std::string waited_for(io::Connection& db, models::RunId run, const models::RunWaiter& waiter) {
  if (waiter.peer) {
    return fmt::format(
        "Run {} cannot be deleted: the peer '{}' waits for its answer (its run {}, step {}). "
        "Terminate run {} first through POST /wf/workflow/revoke/, which answers the peer.",
        run.value, *waiter.peer, base::to_json(waiter.peer_run), base::to_json(waiter.peer_step),
        run.value);
  }
  const models::RunId top = models::top_level_run(db, waiter.run);
  return fmt::format(
      "Run {} cannot be deleted: step '{}' ({}) of run {} waits for it. Terminate run {} first "
      "through POST /wf/workflow/revoke/, or delete the top-level run {} with all its runs.",
      run.value, waiter.step_name, waiter.step ? waiter.step->value : 0, waiter.run.value,
      run.value, top.value);
}

}  // namespace

std::string run_url(const rest::Request& request, models::RunId run) {
  const std::string_view proto = request.header("X-Forwarded-Proto").value_or("http");
  const std::string_view host = request.header("Host").value_or("localhost");
  return fmt::format("{}://{}/wf/api/workflows/{}/", proto == "https" ? "https" : "http", host,
                     run.value);
}

rest::Response WorkflowViewSet::list(rest::Request& request) const {
  kLog.info("Workflow List view GET");
  return list_for(request,
                  request.identity ? request.identity->pb_owners : std::vector<std::string>());
}

rest::Response WorkflowViewSet::log_list(rest::Request& request) const {
  kLog.info("Workflow List view POST");
  return list_for(request, teams_of(request.json()));
}

rest::Response WorkflowViewSet::list_for(const rest::Request& request,
                                         const std::vector<std::string>& owners) const {
  const rest::PageRequest page = rest::page_request(request);
  std::vector<rest::OrderBy> order = rest::ordering(request, ordering_fields());
  if (order.empty()) order = {{.field = "id", .descending = true}};
  const bool full = with_relationships(request);

  auto db = services_.database.acquire();
  Conditions conditions;
  // The public runs, and those of the caller's owners among the others.
  std::vector<std::string> visible{"is_public"};
  if (!owners.empty()) {
    visible.push_back("NOT is_public AND owners && " + conditions.bind(owners) + "::text[]");
  }
  conditions.add_cases(std::move(visible));
  add_request_filters(request, *db, conditions);
  const Page found = select_page(
      *db, kRunSource,
      full ? std::span<const Field>(kRunFields) : std::span<const Field>(kRunListFields),
      conditions, order, page);
  return rest::Response::json(rest::page_body(run_records(*db, found.rows, full), found.total));
}

models::RunId WorkflowViewSet::lookup(const rest::Request& request, io::Connection& db) const {
  Conditions conditions;
  conditions.add("id = " + conditions.bind(record_id(request)));
  add_request_filters(request, db, conditions);
  const std::optional<io::Row> row =
      select_one(db, kRunSource, std::span(kRunFields).first(1), conditions);
  if (!row) throw rest::HttpError(404, "Not found.");
  return (*row)["id"].id<models::RunId>();
}

rest::Response WorkflowViewSet::retrieve(rest::Request& request) const {
  auto db = services_.database.acquire();
  return run_answer(*db, lookup(request, *db), 200);
}

rest::Response WorkflowViewSet::create(rest::Request& request) const {
  models::Workflow run;
  write_run_fields(request.json(), run);
  run.env.set("auth_info", caller_of(request));
  auto db = services_.database.acquire();
  refused_as_bad_request([&] { run = models::insert(*db, std::move(run)); });
  return run_answer(*db, run.id, 201);
}

rest::Response WorkflowViewSet::update(rest::Request& request) const {
  const base::Value body = request.json();
  auto db = services_.database.acquire();
  const models::RunId id = lookup(request, *db);
  std::optional<models::Workflow> run = models::find_run(*db, id);
  if (!run) throw rest::HttpError(404, "Not found.");
  write_run_fields(body, *run);
  run->save();
  refused_as_bad_request([&] { models::store(*db, *run); });
  return run_answer(*db, id, 200);
}

rest::Response WorkflowViewSet::destroy(rest::Request& request) const {
  auto db = services_.database.acquire();
  const models::RunId id = lookup(request, *db);
  const models::RunRemoval removal = models::remove_unwaited_run(*db, id);
  if (removal.waiter) throw rest::HttpError(409, waited_for(*db, id, *removal.waiter));
  if (!removal.removed) throw rest::HttpError(404, "Not found.");
  return rest::Response::empty();
}

rest::Response WorkflowViewSet::start(rest::Request& request) const {
  kLog.info("Workflow start view POST");
  const models::RunId id = [&] {
    auto db = services_.database.acquire();
    return lookup(request, *db);
  }();
  const std::string task_id = services_.tasks.submit(
      {.name = std::string(utility::EVAL_TASK), .args = base::List{id.value}});
  kLog.info("Queued the evaluation of run {} as task {}", id.value, task_id);
  return rest::Response::json(base::Map{{"task_id", task_id}, {"url", run_url(request, id)}});
}

rest::Response WorkflowViewSet::proxy(rest::Request& request) const {
  kLog.info("Setting Proxy details in env");
  apps::configure_proxy(services_, request.json());
  return rest::Response::empty(200);
}

rest::Response WorkflowViewSet::refresh_settings(rest::Request& request) const {
  kLog.info("Setting recommendation preference in cache");
  apps::configure_wf_settings(services_, request.json());
  return rest::Response::empty(200);
}

}  // namespace workflow::views
