#include "workflow/views/input_views.h"

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/value.h"
#include "gantrel/notifier.h"
#include "io/postgres.h"
#include "rest/paging.h"
#include "workflow/errors/catalogue.h"
#include "workflow/utility/record_keys.h"

// The pending manual inputs and approvals that the caller may see: their own, their teams', the
// public ones, or, with no known user, those that may be answered without a login.
namespace workflow::views {
namespace {

using base::List;
using base::Map;
using base::Value;

constexpr base::Logger kLog("workflow.views");
constexpr std::string_view kPrefix = "/wf/api/manual-wf-input/";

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
  const std::string user(request.header("X-User").value_or(""));
  if (user.empty()) return "unauthenticated_input";
  const Value body = body_of(request);
  const std::vector<std::string> me = {"/api/3/people/" + user, "/api/3/actors/" + user};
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

rest::Response list_wfinput(const Services& services, const rest::Request& request) {
  io::Statement statement;
  std::string condition = selection(request, statement);
  for (const std::string_view field :
       {"id", "record", "type", "workflow", "unauthenticated_input"}) {
    const std::optional<std::string_view> wanted = request.query_value(field);
    if (!wanted) continue;
    const std::string column = field == "workflow" ? "workflow_id" : std::string(field);
    condition += " AND " + column + "::text = " + statement.bind(std::string(*wanted));
  }
  std::string order = request.header("X-User").value_or("").empty() ? "id DESC" : "id";
  const std::string ordering(request.query_value("ordering").value_or(""));
  for (const std::string_view allowed : {"id", "-id", "timeout", "-timeout"}) {
    if (ordering == allowed) {
      order = ordering.starts_with('-') ? ordering.substr(1) + " DESC" : ordering;
    }
  }
  const rest::PageRequest page = rest::page_request(request);
  statement.sql = "SELECT " + std::string(kColumns) +
                  ", count(*) OVER () AS total FROM workflow_workflowinput WHERE " + condition +
                  " ORDER BY " + order + " " + rest::limit_clause(page, statement);
  statement.prepare = false;
  auto db = services.database.acquire();
  const io::Result rows = db->execute(statement);
  List members;
  std::int64_t total = 0;
  for (const io::Row& row : rows) {
    total = row["total"].integer();
    Value item = shown(row);
    item.set("workflow", utility::encrypt(services.settings, utility::KeyOf::run,
                                          item["workflow"].as_integer()));
    const Value& form = item["input"];
    const Value& schema = form.is_map() ? form["schema"] : Value();
    item.set("title", schema.is_map() ? schema["title"] : Value());
    item.as_map().erase("input");
    item.as_map().erase("response_mapping");
    members.push_back(std::move(item));
  }
  return rest::Response::json(rest::page_body(std::move(members), total));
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
// steps, and the input goes, in one transaction. The statuses are tested by the update itself, so
// a run that has just ended keeps its end; a run without a task id takes no other run along.
rest::Response destroy(const Services& services, const rest::Request& request) {
  const Value approval = body_of(request)["is_approval"];
  const std::string message =
      std::string("Error while deleting ") + (approval.truthy() ? "approval" : "manual input");
  try {
    auto db = services.database.acquire();
    const std::optional<Value> input = find_selected(*db, request);
    if (!input) throw base::Error("NotFound", "No such input.");
    const Value stopped{std::string(errors::qk_wf_43)};
    const std::int64_t id = (*input)["id"].as_integer();
    const std::int64_t run = (*input)["workflow"].as_integer();
    const io::Statement statements[] = {
        {"WITH waiting AS (SELECT w.id FROM workflow_workflow w, workflow_workflow mine "
         "WHERE mine.id = $1 AND w.status IN ('active', 'awaiting') AND (w.id = mine.id OR "
         "(coalesce(mine.task_id, '') <> '' AND w.task_id = mine.task_id))), "
         "runs AS (UPDATE workflow_workflow SET status = 'terminated', result = $2::json "
         "WHERE id IN (SELECT id FROM waiting) RETURNING id) "
         "UPDATE workflow_step SET status = 'terminated', result = $2::json "
         "WHERE workflow_id IN (SELECT id FROM waiting) AND status IN ('active', 'awaiting')",
         {run, io::Param::json(stopped)}},
        {"DELETE FROM workflow_workflowinput WHERE id = $1", {id}},
    };
    db->execute_all(statements);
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
  router.add("POST", prefix + "list_wfinput/",
             [&services](rest::Request& request) { return list_wfinput(services, request); });
  router.add("GET", prefix + "{pk}/",
             [&services](rest::Request& request) { return retrieve(services, request); });
  router.add("DELETE", prefix + "{pk}/",
             [&services](rest::Request& request) { return destroy(services, request); });
  router.add("POST", prefix + "{pk}/retrieve_wfinput/",
             [&services](rest::Request& request) { return retrieve_wfinput(services, request); });
}

}  // namespace workflow::views
