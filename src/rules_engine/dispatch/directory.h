#pragma once

#include <span>

#include "io/postgres.h"
#include "rules_engine/dispatch/dispatcher.h"

namespace rules_engine::dispatch {

// Keeps the copies of the platform's people and teams in step with the events about them: a
// person ("people", "actors") or team ("teams") that is created or updated is there afterwards,
// one that is deleted is gone with its notifications or memberships. Other events are passed
// over, and so is one that names no uuid.
void keep_directory(io::Connection& db, std::span<const Event> events);

}  // namespace rules_engine::dispatch
