#pragma once

#include <optional>
#include <string_view>

#include "base/value.h"
#include "io/postgres.h"

namespace workflow::tasks {

// The keyword arguments of the schedule that started a run, as the run keeps them under
// "__schedule": without the caller's credentials and the previous run time, and with "email"
// taken from the query of the input parameters (null when there is none).
base::Value schedule_details(const base::Value& given);

// Holds the start of a scheduled playbook until the transaction ends, so that two starts of one
// schedule that must not overlap see each other's run.
void lock_schedule(io::Connection& db, std::string_view template_iri, const base::Value& name);

// The id and status text of a run of the playbook, other than `except`, that is still running
// and was started by the schedule of this name (null: by no named schedule).
struct RunningRun {
  std::int64_t id;
  std::string status;
};
std::optional<RunningRun> running_run_of_schedule(io::Connection& db, std::string_view template_iri,
                                                  const base::Value& name, std::int64_t except);

}  // namespace workflow::tasks
