#include "workflow/views/input_views.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/value.h"
#include "gantrel/notifier.h"
#include "io/postgres.h"
#include "rest/ordering.h"
#include "rest/paging.h"
#include "rest/search.h"
#include "voskel/outbox.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/models/status.h"
#include "workflow/models/tracked.h"
#include "workflow/models/workflow.h"
#include "workflow/models/workflow_input.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/record_keys.h"
#include "workflow/views/record_writes.h"

// The pending manual inputs and approvals that the caller may see: their own, their teams', the
// public ones, or, with no known user, those that may be answered without a login.
namespace workflow::views {
namespace {

using base::List;
using base::Map;
using base::Value;

constexpr base::Logger kLog("workflow.views");
constexpr std::string_view kPrefix = "/wf/api/manual-wf-input/";
// PostgreSQL's refusal of a regular expression.
constexpr std::string_view kBadRegularExpression = "2201B";

constexpr std::string_view kColumns =
    "id, workflow_id, record, type, input, owners, owner_details, assignment_type, "
    "response_mapping, unauthenticated_input, step_id, timeout, timeout_details, agent_id, "
    "external_channel_list, inline_channel_list, is_approval, created, modified";

Value body_of(const rest::Request& request) {
  Value body;
  try {
    body = request.json();
  } catch (const rest::HttpError&) {
    return Map{};
  }
  return body.is_map() ? body : Value(Map{});
}

// The caller's selection, as a condition with its parameters bound into `statement`.
std::string selection(const rest::Request& request, io::Statement& statement) {
  const std::vector<std::string> me = models::owner_names_of(request.header("X-User").value_or(""));
  if (me.empty()) return "unauthenticated_input";
  const Value body = body_of(request);
  std::vector<std::string> teams;
  const Value& listed = body["__TEAMS"];
  if (!listed.is_null()) {
    if (!listed.is_list()) throw base::type_error("'__TEAMS' must be a list of team uuids.");
    for (const Value& team : listed.as_list()) teams.push_back("/api/3/teams/" + team.text());
  }
  const std::string assigned = body["assigned_to"].is_text() ? body["assigned_to"].as_text() : "";
  std::string condition;
  if (assigned == "me") {
    condition = "owners && " + statement.bind(me) + "::text[]";
  } else if (assigned == "myTeams") {
    condition = "owners && " + statement.bind(teams) + "::text[]";
  } else if (assigned == "public") {
    condition = "owners = '{}'";
  } else {
    std::vector<std::string> either = teams;
    either.insert(either.end(), me.begin(), me.end());
    condition = "(owners && " + statement.bind(either) + "::text[] OR owners = '{}')";
  }
  const Value& approval = body["is_approval"];
  if (!approval.is_null()) condition += " AND is_approval = " + statement.bind(approval.truthy());
  return condition;
}

Value shown(const io::Row& row) {
  Map item{{"id", row["id"].integer()},
           {"workflow", row["workflow_id"].integer()},
           {"record", row["record"].text()},
           {"type", row["type"].text()},
           {"input", row["input"].json()},
           {"owners", Value(row["owners"].texts())},
           {"owner_details", row["owner_details"].json()},
           {"assignment_type", row["assignment_type"].text()},
           {"response_mapping", row["response_mapping"].json()},
           {"unauthenticated_input", row["unauthenticated_input"].boolean()},
           {"step_id", row["step_id"].optional_integer()},
           {"timeout", row["timeout"].optional_time()
                           ? Value(base::to_iso(*row["timeout"].optional_time()))
                           : Value()},
           {"timeout_details", row["timeout_details"].json()},
           {"agent_id", row["agent_id"].optional_text()},
           {"external_channel_list", row["external_channel_list"].json()},
           {"inline_channel_list", row["inline_channel_list"].json()},
           {"is_approval", row["is_approval"].boolean()},
           {"created", base::to_iso(row["created"].time())},
           {"modified", base::to_iso(row["modified"].time())}};
  return item;
}

std::optional<std::int64_t> pk_of(const rest::Request& request) {
  const std::string pk(request.route_value("pk").value_or(""));
  if (pk.empty() || pk.size() > 18 || pk.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(pk);
}

// The input `pk` within the caller's selection.
std::optional<Value> find_selected(io::Connection& db, const rest::Request& request) {
  const std::optional<std::int64_t> pk = pk_of(request);
  if (!pk) return std::nullopt;
  io::Statement statement;
  const std::string condition = selection(request, statement);
  statement.sql = "SELECT " + std::string(kColumns) + " FROM workflow_workflowinput WHERE " +
                  condition + " AND id = " + statement.bind(*pk);
  statement.prepare = false;
  const io::Result found = db.execute(statement);
  if (found.empty()) return std::nullopt;
  return shown(found[0]);
}

// The form's title, which the list shows and which ordering and search know as "name".
constexpr std::string_view kName = "coalesce(input->'schema'->>'title', '')";

// The caller's selection narrowed by the query's filters and search.
std::string listed(const rest::Request& request, io::Statement& statement) {
  std::string condition = selection(request, statement);
  for (const std::string_view field :
       {"id", "record", "type", "workflow", "unauthenticated_input"}) {
    const std::optional<std::string_view> wanted = request.query_value(field);
    if (!wanted) continue;
    const std::string column = field == "workflow" ? "workflow_id" : std::string(field);
    condition += " AND " + column + "::text = " + statement.bind(std::string(*wanted));
  }
  if (const std::optional<std::string_view> wanted = request.query_value("timeout")) {
    const std::optional<base::Time> timeout = base::parse_time(*wanted);
    if (!timeout) throw rest::HttpError(400, "timeout: This filter must be an ISO 8601 time.");
    condition += " AND timeout = " + statement.bind(*timeout);
  }
  // Each word of the search is a regular expression that the name or the id must match.
  for (const std::string& term : rest::search_terms(request)) {
    const std::string bound = statement.bind(term);
    condition += fmt::format(" AND ({} ~* {} OR id::text ~* {})", kName, bound, bound);
  }
  return condition;
}

std::string order_of(const rest::Request& request) {
  std::string order;
  for (const rest::OrderBy& by : rest::ordering(request, {"id", "name", "timeout"})) {
    if (!order.empty()) order += ", ";
    order += by.field == "name" ? std::string(kName) : by.field;
    if (by.descending) order += " DESC";
  }
  const std::string tiebreak = request.header("X-User").value_or("").empty() ? "id DESC" : "id";
  return order.empty() ? tiebreak : order + ", " + tiebreak;
}

struct Page {
  std::vector<Value> items;
  std::int64_t total = 0;
};

Page page_of(const Services& services, const rest::Request& request) {
  io::Statement statement;
  const std::string condition = listed(request, statement);
  const rest::PageRequest page = rest::page_request(request);
  statement.sql = "SELECT " + std::string(kColumns) +
                  ", count(*) OVER () AS total FROM workflow_workflowinput WHERE " + condition +
                  " ORDER BY " + order_of(request) + " " + rest::limit_clause(page, statement);
  statement.prepare = false;
  auto db = services.database.acquire();
  const io::Result rows = [&] {
    try {
      return db->execute(statement);
    } catch (const io::SqlError& error) {
      if (error.sqlstate() != kBadRegularExpression) throw;
      throw rest::HttpError(400, "search: A word of the search is no valid regular expression.");
    }
  }();
  Page found;
  for (const io::Row& row : rows) {
    found.total = row["total"].integer();
    found.items.push_back(shown(row));
  }
  return found;
}

// GET: the page as the inputs are stored.
rest::Response list(const Services& services, const rest::Request& request) {
  Page page = page_of(services, request);
  return rest::Response::json(
      rest::page_body(List(page.items.begin(), page.items.end()), page.total));
}

// The page as the pending inputs' list shows it: the run sealed, the form's title in place of
// the form and its mapping.
rest::Response list_wfinput(const Services& services, const rest::Request& request) {
  Page page = page_of(services, request);
  List members;
  for (Value& item : page.items) {
    item.set("workflow", utility::encrypt(services.settings, utility::KeyOf::run,
                                          item["workflow"].as_integer()));
    const Value& form = item["input"];
    const Value& schema = form.is_map() ? form["schema"] : Value();
    item.set("title", schema.is_map() ? schema["title"] : Value());
    item.as_map().erase("input");
    item.as_map().erase("response_mapping");
    members.push_back(std::move(item));
  }
  return rest::Response::json(rest::page_body(std::move(members), page.total));
}

Value stored_input(io::Connection& db, models::InputId id) {
  const io::Result found = db.execute(
      "SELECT " + std::string(kColumns) + " FROM workflow_workflowinput WHERE id = $1", {id});
  return shown(found[0]);
}

// POST: a new input, 201.
rest::Response create(const Services& services, const rest::Request& request) {
  const Value body = request.json();
  if (!body.is_map() || !body.contains("workflow")) {
    throw rest::HttpError(400, "workflow: This field is required.");
  }
  models::WorkflowInput input;
  write_input_fields(body, input);
  auto db = services.database.acquire();
  refused_as_bad_request([&] { input = models::insert(*db, std::move(input)); });
  return rest::Response::json(stored_input(*db, input.id), 201);
}

// PUT and PATCH alike, within the caller's selection: the fields that the body names change.
rest::Response update(const Services& services, const rest::Request& request) {
  auto db = services.database.acquire();
  const std::optional<Value> selected = find_selected(*db, request);
  if (!selected) throw rest::HttpError(404, "Not found.");
  const models::InputId id{(*selected)["id"].as_integer()};
  std::optional<models::WorkflowInput> input = models::find_input(*db, id);
  if (!input) throw rest::HttpError(404, "Not found.");
  write_input_fields(request.json(), *input);
  input->save();
  refused_as_bad_request([&] { models::store(*db, *input); });
  return rest::Response::json(stored_input(*db, id));
}

rest::Response retrieve_wfinput(const Services& services, const rest::Request& request) {
  auto db = services.database.acquire();
  return rest::Response::json(find_selected(*db, request).value_or(Value(Map{})));
}

rest::Response retrieve(const Services& services, const rest::Request& request) {
  auto db = services.database.acquire();
  const std::optional<Value> found = find_selected(*db, request);
  if (!found) throw rest::HttpError(404, "Not found.");
  return rest::Response::json(*found);
}

// Gives up the wait: the waiting runs of the input's task end terminated with their waiting
// steps, and the input goes, in one transaction. The update tests the runs' statuses as it writes
// them, and the steps follow only the runs it wrote, so a run that has just ended keeps its end; a
// run without a task id takes no other run along. The runs that it terminated may be waited for
// beyond their task, by the calling runs of another task, and may have called runs of other tasks:
// with each goes, in the same transaction, the task that settles those as the revoke of that run
// would, and the answer to the peer that asked for it.
std::vector<voskel::OutboxEntry> end_waiting_runs(const Services& services, io::Connection& db,
                                                  std::int64_t run) {
  const Value stopped{std::string(errors::qk_wf_43)};
  const io::Result terminated = db.execute(
      "WITH runs AS (UPDATE workflow_workflow w SET status = 'terminated', result = $2::json "
      "FROM workflow_workflow mine WHERE mine.id = $1 AND w.status IN ('active', 'awaiting') "
      "AND (w.id = mine.id OR (coalesce(mine.task_id, '') <> '' AND w.task_id = mine.task_id)) "
      "RETURNING w.id, w.peer_details), "
      "steps AS (UPDATE workflow_step SET status = 'terminated', result = $2::json "
      "WHERE workflow_id IN (SELECT id FROM runs) AND status IN ('active', 'awaiting')) "
      "SELECT id, peer_details FROM runs ORDER BY id",
      {run, io::Param::json(stopped)});
  std::vector<voskel::OutboxEntry> staged;
  for (const io::Row& row : terminated) {
    const models::Workflow ended{.id = row["id"].id<models::RunId>(),
                                 .status = models::Status::terminated,
                                 .result = stopped,
                                 .peer_details = row["peer_details"].json()};
    staged.push_back(services.tasks.stage(tasks::stopped_run_submission(ended.id)));
    if (std::optional<io::Message> answer = eval::peer_response(services.settings, ended)) {
      staged.push_back(voskel::OutboxEntry::of(std::move(*answer)));
    }
  }
  for (const voskel::OutboxEntry& entry : staged) db.execute(entry.insert());
  return staged;
}

rest::Response destroy(const Services& services, const rest::Request& request) {
  const Value approval = body_of(request)["is_approval"];
  const std::string message =
      std::string("Error while deleting ") + (approval.truthy() ? "approval" : "manual input");
  try {
    auto db = services.database.acquire();
    const std::optional<Value> input = find_selected(*db, request);
    if (!input) throw base::Error("NotFound", "No such input.");
    const std::int64_t id = (*input)["id"].as_integer();
    const std::int64_t run = (*input)["workflow"].as_integer();
    std::vector<voskel::OutboxEntry> staged;
    {
      io::Transaction transaction(*db);
      staged = end_waiting_runs(services, *db, run);
      db->execute("DELETE FROM workflow_workflowinput WHERE id = $1", {id});
      transaction.commit();
    }
    services.outbox.dispatch(*db, staged);
    services.notifier.notify_manual_input({.input_id = id,
                                           .workflow_id = run,
                                           .record = (*input)["record"].text(),
                                           .operation = "Delete",
                                           .data = Map{{"newData", Map{}}, {"oldData", *input}}});
    return rest::Response::empty(204);
  } catch (const std::exception& error) {
    const auto* own = dynamic_cast<const base::Error*>(&error);
    kLog.error("{} ERROR :: {}", message, own != nullptr ? own->message() : error.what());
    return rest::Response::message(message, 400);
  }
}

}  // namespace

void add_input_routes(rest::Router& router, const Services& services) {
  const std::string prefix(kPrefix);
  router.add("GET", prefix,
             [&services](rest::Request& request) { return list(services, request); });
  router.add("POST", prefix,
             [&services](rest::Request& request) { return create(services, request); });
  router.add("POST", prefix + "list_wfinput/",
             [&services](rest::Request& request) { return list_wfinput(services, request); });
  // Other methods are refused here, before the record routes could read the word as an id.
  router.add("", prefix + "list_wfinput/",
             [](rest::Request& request) { return rest::method_not_allowed(request, "POST"); });
  for (const char* method : {"PUT", "PATCH"}) {
    router.add(method, prefix + "{pk}/",
               [&services](rest::Request& request) { return update(services, request); });
  }
  router.add("GET", prefix + "{pk}/",
             [&services](rest::Request& request) { return retrieve(services, request); });
  router.add("DELETE", prefix + "{pk}/",
             [&services](rest::Request& request) { return destroy(services, request); });
  router.add("POST", prefix + "{pk}/retrieve_wfinput/",
             [&services](rest::Request& request) { return retrieve_wfinput(services, request); });
}

}  // namespace workflow::views
