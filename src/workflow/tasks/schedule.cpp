#include "workflow/tasks/schedule.h"

#include <cstdint>
#include <string>

#include "workflow/models/params.h"
#include "workflow/models/status.h"

namespace workflow::tasks {
namespace {

// The two-key advisory lock space of the service: this first key holds schedules.
constexpr std::int32_t kScheduleLockSpace = 0x5343;

}  // namespace

base::Value schedule_details(const base::Value& given) {
  base::Value details = given.is_map() ? given.deep_copy() : base::Value(base::Map{});
  details.as_map().erase("auth_info");
  details.as_map().erase("last_run_at");
  base::Value email;
  const base::Value& parameters = details["inputParameters"];
  if (parameters.truthy() && parameters.is_map() && parameters["query"].is_map()) {
    email = parameters["query"]["email"];
  }
  details.set("email", email);
  return details;
}

void lock_schedule(io::Connection& db, std::string_view template_iri, const base::Value& name) {
  const std::string key = std::string(template_iri) + "\n" + (name.is_null() ? "" : name.text());
  db.execute("SELECT pg_advisory_xact_lock($1, hashtext($2))", {kScheduleLockSpace, key});
}

std::optional<RunningRun> running_run_of_schedule(io::Connection& db, std::string_view template_iri,
                                                  const base::Value& name, std::int64_t except) {
  const io::Result found = db.execute(
      "SELECT id, status FROM workflow_workflow WHERE template_iri = $1"
      " AND status = ANY ($2::text[]) AND id <> $3"
      " AND (env -> '__schedule' ->> 'name') IS NOT DISTINCT FROM $4 ORDER BY id LIMIT 1",
      {template_iri, models::status_texts(models::WORKFLOW_RUNNING_STATUS), except,
       name.is_null() ? io::Param(std::nullopt) : io::Param(name.text())});
  if (found.empty()) return std::nullopt;
  return RunningRun{.id = found[0]["id"].integer(), .status = found[0]["status"].text()};
}

}  // namespace workflow::tasks
