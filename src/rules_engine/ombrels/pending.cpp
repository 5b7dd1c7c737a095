#include "rules_engine/ombrels/pending.h"

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"

namespace rules_engine::ombrels {
namespace {

using base::Value;

// The columns of a pending action hold at most this many characters.
constexpr std::size_t kMaxName = 255;

std::string cut(std::string_view text, std::size_t characters) {
  return std::string(base::first_code_points(base::to_valid_utf8(text), characters));
}

base::List entity_ids_of(const Value& events) {
  base::List ids;
  const auto add = [&](const Value& event) {
    const Value& uuid = event["entityUuid"];
    if (!uuid.is_null()) ids.push_back(uuid);
  };
  if (events.is_list()) {
    for (const Value& event : events.as_list()) add(event);
  } else {
    add(events);
  }
  return ids;
}

// The rule of a pending action, while the rule is still there: the row goes with its rule.
std::optional<std::string> rule_of(io::Connection& db, const Vessard& data) {
  if (!data.rule_uuid || !base::is_uuid(*data.rule_uuid)) return std::nullopt;
  if (!models::find_rule(db, *data.rule_uuid)) return std::nullopt;
  return data.rule_uuid;
}

// What the dispatcher needs to try the action again.
Value metadata_of(Vessard& data) {
  Value metadata = data.serialize().deep_copy();
  metadata.set("notification_data", data.notification_data.deep_copy());
  return metadata;
}

Value as_map(const models::PendingActions& pending) {
  return base::Map{{"uuid", pending.uuid},
                   {"rule", pending.rule},
                   {"action_type", pending.action_type},
                   {"channel_uuid", pending.channel_uuid},
                   {"entity_type", pending.entity_type},
                   {"event_type", pending.event_type},
                   {"entity_ids", pending.entity_ids},
                   {"error_message", pending.error_message},
                   {"created_on", base::to_iso(pending.created_on)},
                   {"modified_on", base::to_iso(pending.modified_on)}};
}

std::optional<models::PendingActions> retried(io::Connection& db, const Vessard& data) {
  if (!data.pending_notification_uuid || !base::is_uuid(*data.pending_notification_uuid)) {
    return std::nullopt;
  }
  return models::find_pending_actions(db, *data.pending_notification_uuid);
}

}  // namespace

Value create_or_update_pending_notification(io::Connection& db, Vessard& data,
                                            std::string_view error_message) {
  const std::string message = cut(error_message, kMaxErrorMessage);
  if (auto pending = retried(db, data)) {
    pending->error_message = message;
    pending->entity_ids = entity_ids_of(data.notification_data);
    models::save(db, *pending);
    return as_map(*pending);
  }
  const Value& type = data.action["type"];
  models::PendingActions pending{
      .rule = rule_of(db, data),
      .action_type = cut(type.is_null() ? std::string() : type.text(), kMaxName),
      .channel_uuid = data.channel_config && base::is_uuid(data.channel_config->uuid)
                          ? std::optional(data.channel_config->uuid)
                          : std::nullopt,
      .entity_type = cut(data.entity_type, kMaxName),
      .event_type = cut(data.event, kMaxName),
      .entity_ids = entity_ids_of(data.notification_data),
      .metadata = metadata_of(data),
      .error_message = message};
  return as_map(models::insert(db, std::move(pending)));
}

base::Map pending_stored_event(const Value& notification, bool retry,
                               std::string_view error_message) {
  Value change = base::Map{};
  if (retry) {
    change = base::Map{{"modified_on", notification["modified_on"]},
                       {"error_message", std::string(error_message)}};
  }
  return {{"data",
           base::Map{{"newData", notification}, {"oldData", base::Map{}}, {"changeData", change}}},
          {"operation", retry ? "update" : "create"},
          {"entityType", "PendingNotifications"},
          {"entityUuid", notification["uuid"]}};
}

base::Map pending_deleted_event(std::string_view uuid) {
  return {{"data", base::Map{{"newData", base::Map{{"uuid", uuid}}}, {"oldData", base::Map{}}}},
          {"operation", "delete"},
          {"entityType", "PendingNotifications"},
          {"entityUuid", uuid}};
}

bool delete_pending_notification(io::Connection& db, std::string_view uuid) {
  if (!base::is_uuid(uuid)) return false;
  return models::remove_pending_actions(db, uuid);
}

std::string create_connector_execute_rule(io::Connection& db, const Value& connector,
                                          const Value& version, const Value& agent,
                                          const Value& request_id, const Value& handler_data) {
  return models::insert(db, models::connector_result_rule(
                                connector, version, agent, request_id,
                                base::Map{{"original_rule_data", handler_data.deep_copy()}}))
      .uuid;
}

}  // namespace rules_engine::ombrels
