#pragma once

#include <optional>
#include <string_view>

#include "io/postgres.h"
#include "rules_engine/dispatch/dispatcher.h"

namespace rules_engine::dispatch {

// The firing that a pending notification tries again: its rule, action and channel, and only the
// events that failed, with the notification's uuid in `pending_notification`. Empty when there is
// no such notification, or when its rule is gone.
std::optional<Firing> pending_firing(io::Connection& db, std::string_view uuid);

// Tries a pending notification again. The handler clears the notification when the action now
// succeeds and updates it when it fails again. False when there was nothing to try.
bool retry_pending(io::Connection& db, const Handlers& handlers, std::string_view uuid);

}  // namespace rules_engine::dispatch
