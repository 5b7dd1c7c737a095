#include "rules_engine/ombrels/vessard.h"

#include <utility>

namespace rules_engine::ombrels {
namespace {

// What a dispatcher gave as text; anything else in its literal form, and nothing for null.
std::string text_of(const base::Value& value) {
  if (value.is_null()) return {};
  return value.text();
}

std::optional<std::string> optional_text_of(const base::Value& value) {
  if (!value.truthy()) return std::nullopt;
  return value.text();
}

}  // namespace

Vessard::Vessard(base::Map named, std::optional<models::Channel> channel)
    : channel_config(std::move(channel)),
      notification_data(named["notification_data"]),
      action(named.contains("action") ? named["action"] : base::Value(base::Map{})),
      entity_type(text_of(named["entity_type"])),
      rule_uuid(optional_text_of(named["rule_uuid"])),
      source(named["source"]),
      pending_notification_uuid(optional_text_of(named["pending_notification_uuid"])),
      event(text_of(named["event"])),
      kept_(std::move(named)) {}

base::Value Vessard::serialize() {
  base::Map& kept = kept_.as_map();
  kept.erase("channel_config");
  const base::Value& uuid = kept["rule_uuid"];
  kept.set("rule_uuid", uuid.is_null() ? std::string("None") : uuid.text());
  return kept_;
}

const base::Value& Vessard::record_of(const base::Value& event_entry) const {
  return event_entry["data"][event == "delete" ? "oldData" : "newData"];
}

}  // namespace rules_engine::ombrels
