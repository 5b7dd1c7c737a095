#include "rules_engine/dispatch/retry.h"

#include <utility>

#include "rules_engine/dispatch/dispatcher.h"

namespace rules_engine::dispatch {

std::optional<Firing> pending_firing(io::Connection& db, std::string_view uuid) {
  const auto pending = models::find_pending_actions(db, uuid);
  if (!pending) return std::nullopt;
  Firing firing{.action = pending->metadata["action"],
                .event = pending->event_type,
                .entity_type = pending->entity_type,
                .pending_notification = pending->uuid};
  if (!firing.action.is_map()) firing.action = base::Map{{"type", pending->action_type}};
  if (pending->rule) {
    auto rule = models::find_rule(db, *pending->rule);
    if (!rule) return std::nullopt;
    firing.rule = std::move(*rule);
  }
  // A row kept without its channel still names it in its action.
  firing.channel = pending->channel_uuid ? models::find_channel(db, *pending->channel_uuid)
                                         : channel_of(db, firing.action);
  const base::Value& events = pending->metadata["notification_data"];
  if (events.is_list()) firing.events = events.as_list();
  return firing;
}

bool retry_pending(io::Connection& db, const Handlers& handlers, std::string_view uuid) {
  const auto firing = pending_firing(db, uuid);
  if (!firing) return false;
  fire(handlers, *firing);
  return true;
}

}  // namespace rules_engine::dispatch
