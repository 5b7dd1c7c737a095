#include "workflow/views/approval_view.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/value.h"
#include "io/postgres.h"
#include "voskel/task.h"
#include "workflow/environment/expand.h"
#include "workflow/models/run.h"
#include "workflow/models/workflow_input.h"
#include "workflow/utility/record_keys.h"

namespace workflow::views {
namespace {

using base::List;
using base::Map;
using base::Value;

constexpr base::Logger kLog("workflow.views");

std::vector<std::string> identities(const rest::Request& request, const Value& body) {
  std::vector<std::string> mine = models::owner_names_of(request.header("X-User").value_or(""));
  const Value& teams = body.is_map() ? body["__TEAMS"] : Value();
  if (teams.is_list()) {
    for (const Value& team : teams.as_list()) mine.push_back("/api/3/teams/" + team.text());
  } else if (!teams.is_null()) {
    throw rest::HttpError(400, "'__TEAMS' must be a list of team uuids.");
  }
  return mine;
}

std::string identity_of(const Value& approver) {
  if (approver.is_map()) {
    const Value& iri = approver["@id"];
    if (!iri.is_text()) throw base::value_error("the assignee names no '@id'");
    return iri.as_text();
  }
  return approver.is_text() ? approver.as_text() : approver.text();
}

// Who approves: the assignee alone when there is one, else the owners.
std::vector<std::string> approvers(const Value& resource) {
  const Value& assigned = resource["assignedTo"];
  if (assigned.truthy()) return {identity_of(assigned)};
  const Value& owners = resource["owners"];
  if (owners.is_null()) return {};
  if (!owners.is_list()) throw base::type_error("'owners' is {}, not a list", owners.type_name());
  std::vector<std::string> listed;
  for (const Value& owner : owners.as_list()) listed.push_back(identity_of(owner));
  return listed;
}

struct Pending {
  models::RunId run;
  std::string name;
  std::string playbook_iri;
  std::int64_t step_id = 0;
  Value args;
  Value result;
};

std::vector<Pending> pending_approvals(io::Connection& db) {
  const io::Result rows = db.execute(
      "SELECT w.id AS run, w.name, w.template_iri, s.id AS step, s.args, s.result "
      "FROM workflow_step s JOIN workflow_workflow w ON w.id = s.workflow_id "
      "WHERE w.status = 'awaiting' AND s.status = 'awaiting' AND s.func IN ('wait', 'approval') "
      "ORDER BY w.id, s.id");
  std::vector<Pending> found;
  for (const io::Row& row : rows) {
    found.push_back({.run = models::RunId{row["run"].integer()},
                     .name = row["name"].text(),
                     .playbook_iri = row["template_iri"].text(),
                     .step_id = row["step"].integer(),
                     .args = row["args"].json(),
                     .result = row["result"].json()});
  }
  return found;
}

// The entry of one approval, or none when the caller is not among its approvers. Throws for
// arguments that cannot be read.
std::optional<Map> entry_of(const Services& services, const jinja::Environment& jinja,
                            io::Connection& db, std::map<std::int64_t, models::Run>& runs,
                            const Pending& pending, const std::vector<std::string>& mine) {
  if (!pending.args.is_map() || pending.args["collection"] != Value("approvals")) {
    return std::nullopt;
  }
  const Value& resource = pending.args["resource"];
  if (!resource.is_map()) throw base::type_error("'resource' is not a map");
  const std::vector<std::string> approving = approvers(resource);
  const bool mine_to_approve = std::ranges::any_of(approving, [&](const std::string& who) {
    return std::ranges::find(mine, who) != mine.end();
  });
  if (!mine_to_approve) return std::nullopt;

  auto loaded = runs.find(pending.run.value);
  if (loaded == runs.end()) {
    loaded = runs.emplace(pending.run.value, models::Run::load(db, pending.run)).first;
  }
  const models::Run& run = loaded->second;
  const Value& description = resource["approvaldescription"];
  const environment::Expansion expansion{.services = services,
                                         .jinja = jinja,
                                         .deadline = voskel::soft_deadline(services.settings),
                                         .db = &db};
  const Value message = environment::expand(expansion, run.workflow().env,
                                            description.is_null() ? Value("") : description, &run);
  const Value& record = pending.result.is_map() ? pending.result["@id"] : Value();
  return Map{{"wf_id", utility::encrypt(services.settings, utility::KeyOf::run, pending.run.value)},
             {"wf_name", pending.name},
             {"playbook_iri", pending.playbook_iri},
             {"message", message},
             {"record", record},
             {"step_id", pending.step_id}};
}

}  // namespace

rest::Response approval(const Services& services, rest::Request& request) {
  kLog.info("GET: List of pending approvals");
  Value body;
  try {
    body = request.json();
  } catch (const rest::HttpError&) {
    body = Map{};
  }
  const std::vector<std::string> mine = identities(request, body);
  List approvals;
  if (!mine.empty()) {
    auto db = services.database.acquire();
    const std::unique_ptr<jinja::Environment> jinja = environment::make_jinja_environment(services);
    std::map<std::int64_t, models::Run> runs;
    for (const Pending& pending : pending_approvals(*db)) {
      try {
        if (std::optional<Map> entry = entry_of(services, *jinja, *db, runs, pending, mine)) {
          approvals.emplace_back(std::move(*entry));
        }
      } catch (const base::Error& error) {
        kLog.error("the approval of step {} of run {} cannot be read and is left out: {}",
                   pending.step_id, pending.run.value, error.message());
      }
    }
  }
  return rest::Response::json(Map{{"approvals", std::move(approvals)}});
}

}  // namespace workflow::views
