#pragma once

#include <string_view>

#include "rest/router.h"
#include "voskel/task.h"
#include "workflow/services.h"

// The rules engine over HTTP, below /rule/api/: its records, and the record changes that the
// platform reports.
namespace rules_engine::views {

// Carries a list of posted events to the rules they fire: args [events].
inline constexpr std::string_view kDispatchTask = "rules_engine.dispatch.dispatch_events";
// Tries a pending notification again: args [uuid].
inline constexpr std::string_view kRetryTask = "rules_engine.dispatch.retry_pending_notification";

// rules/, sandrel/, channel/, pending-notification/ (list, create, and {pk}/ to read, replace,
// change and delete), POST rules/events/ (a list of {"entityType", "entityUuid", "operation",
// "data": {"newData", "oldData"}}, 202 once queued) and POST pending-notification/{pk}/retry/
// (202 once queued, 404 for an unknown one).
void add_rule_routes(rest::Router& router, const workflow::Services& services);

// The two tasks above.
void register_rule_tasks(voskel::Registry& registry, const workflow::Services& services);

}  // namespace rules_engine::views
