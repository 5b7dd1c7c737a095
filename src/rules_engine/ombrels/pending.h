#pragma once

#include <string>
#include <string_view>

#include "base/value.h"
#include "io/postgres.h"
#include "rules_engine/models/models.h"
#include "rules_engine/ombrels/vessard.h"

namespace rules_engine::ombrels {

// The longest error text that a pending notification keeps, in characters.
inline constexpr std::size_t kMaxErrorMessage = 4096;

// Keeps a failed action for another try: updates the pending notification that `data` retries,
// or makes a new one when it is a first attempt or when that row has gone meanwhile. The error
// text is cut to kMaxErrorMessage characters. Gives the stored row as a map with "uuid",
// "action_type", "entity_type", "event_type", "entity_ids", "error_message", "created_on",
// "modified_on" (ISO 8601).
base::Value create_or_update_pending_notification(io::Connection& db, Vessard& data,
                                                  std::string_view error_message);

// What the clients hear of a pending notification, as a "PendingNotifications" entity change: a
// stored or updated one (`error_message` set for a retry, which adds "changeData" with
// "modified_on" and "error_message"), or a deleted one.
base::Map pending_stored_event(const base::Value& notification, bool retry,
                               std::string_view error_message);
base::Map pending_deleted_event(std::string_view uuid);

// False when there was none.
bool delete_pending_notification(io::Connection& db, std::string_view uuid);

// Registers the rule that takes a connector action's remote result: a system rule of entity type
// kConnectorResultEntity, event kConnectorResultEvent and entity_id the request id, whose one
// action is {"type": "connector_result", "original_rule_data": serialized handler data,
// "connector", "version", "agent", "request_id"}. Gives its uuid.
using models::kConnectorResultEntity;
using models::kConnectorResultEvent;
std::string create_connector_execute_rule(io::Connection& db, const base::Value& connector,
                                          const base::Value& version, const base::Value& agent,
                                          const base::Value& request_id,
                                          const base::Value& handler_data);

}  // namespace rules_engine::ombrels
