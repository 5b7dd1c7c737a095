#pragma once

#include <optional>
#include <string>

#include "base/value.h"
#include "rules_engine/models/models.h"

// Ombrels are the rule action handlers: what runs when a rule fires.
namespace rules_engine::ombrels {

// What the dispatcher hands to a handler for one fired action.
//
// Built from the dispatcher's named values; building never fails on content. The named values
// are kept as given (names that are no field too) so that a handler that waits for a remote
// result can store them with the rule it registers, and the receiver can build a Vessard again.
class Vessard {
 public:
  Vessard() = default;
  // The fields come from the entries of `named` under their own names; the channel is apart
  // because it is a record, not data.
  explicit Vessard(base::Map named, std::optional<models::Channel> channel = std::nullopt);

  // The action's channel, if any.
  std::optional<models::Channel> channel_config;
  // The entity-change events that fired the rule: {"data": {"newData", "oldData"},
  // "operation", "entityUuid"}. A list as a rule the dispatcher builds it; a handler may narrow
  // it to the one event that failed.
  base::Value notification_data;
  // The rule action; its "type" names the handler.
  base::Value action = base::Map{};
  std::string entity_type;
  // The fired rule's uuid, if any.
  std::optional<std::string> rule_uuid;
  // Carried along; no handler reads it.
  base::Value source;
  // The pending notification that this dispatch retries; empty on a first attempt.
  std::optional<std::string> pending_notification_uuid;
  // The record event: a handler reads "oldData" for "delete", else "newData".
  std::string event;

  // The named values as plain data: without "channel_config", with "rule_uuid" as text ("None"
  // when there is none). The same map every time, shared: a change to it shows in the next call.
  base::Value serialize();

  // The record of one event as this handler data reads it.
  const base::Value& record_of(const base::Value& event_entry) const;

 private:
  base::Value kept_ = base::Map{};
};

}  // namespace rules_engine::ombrels
