#pragma once

#include <string_view>

#include "base/value.h"
#include "io/postgres.h"

namespace utility {

// The periodic task of that exact name, as a map of its columns ("last_run_at" is an ISO 8601 text
// or null) with its schedule's fields under "crontab" or "interval". Throws DoesNotExist when no
// periodic task has the name.
base::Value fetch_schedule_by_name(io::Connection& db, std::string_view name);

}  // namespace utility
