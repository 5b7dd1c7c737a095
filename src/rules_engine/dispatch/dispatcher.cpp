#include "rules_engine/dispatch/dispatcher.h"

#include <exception>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "rules_engine/pellix/evaluator.h"

namespace rules_engine::dispatch {

namespace {

constexpr base::Logger kLog("rules_engine.dispatch");

// A text entry of an event, which must be there.
std::string required_text(const base::Value& item, std::string_view key) {
  const base::Value& value = item[key];
  if (!value.is_text()) throw base::type_error("the event's \"{}\" is no text", key);
  return value.as_text();
}

Event read_event(const base::Value& item) {
  if (!item.is_map()) throw base::type_error("an event is a map, not {}", item.type_name());
  const base::Value& data = item["data"];
  if (!data.is_null() && !data.is_map()) throw base::type_error("the event's \"data\" is no map");
  Event event{.entity_type = required_text(item, "entityType"),
              .entity_uuid = item["entityUuid"].is_null() ? "" : required_text(item, "entityUuid"),
              .operation = required_text(item, "operation"),
              .new_data = data["newData"],
              .old_data = data["oldData"],
              .posted = item};
  return event;
}

// The events of one type and operation that a rule holds for.
base::List held_events(const Handlers& handlers, const models::Rule& rule,
                       std::span<const Event* const> events) {
  if (handlers.condition) {
    try {
      pellix::check_caps(rule.trigger_condition);
    } catch (const base::Error& error) {
      kLog.error("Rule {} matches no record: {}", rule.uuid, error.what());
      return {};
    }
  }
  pellix::Session session(
      base::Deadline::after(handlers.deadline.bound(handlers.condition_time_limit)));
  base::List held;
  for (const Event* event : events) {
    if (rule.entity_id && !rule.entity_id->empty() && *rule.entity_id != event->entity_uuid) {
      continue;
    }
    if (handlers.condition && !handlers.condition(rule.trigger_condition, *event, session)) {
      continue;
    }
    held.push_back(event->posted);
  }
  return held;
}

void fire_rule(io::Connection& db, const Handlers& handlers, const models::Rule& rule,
               std::span<const Event* const> events) {
  base::List held = held_events(handlers, rule, events);
  if (held.empty()) return;
  kLog.info("Rule {} fires for {} records", rule.uuid, held.size());
  if (!rule.actions.is_list()) return;
  for (const base::Value& action : rule.actions.as_list()) {
    if (!action.is_map()) {
      kLog.error("Rule {} holds an action that is no map", rule.uuid);
      continue;
    }
    fire(handlers, Firing{.rule = rule,
                          .action = action,
                          .channel = channel_of(db, action),
                          .events = held,
                          .event = events.front()->operation,
                          .entity_type = events.front()->entity_type});
  }
}

}  // namespace

std::optional<models::Channel> channel_of(io::Connection& db, const base::Value& action) {
  const base::Value& channel = action["channel"];
  if (!channel.is_text() || channel.as_text().empty()) return std::nullopt;
  try {
    return models::find_channel(db, channel.as_text());
  } catch (const base::Error& error) {
    kLog.warning("The channel of an action cannot be read: {}", error.what());
    return std::nullopt;
  }
}

std::vector<Event> read_events(const base::Value& posted) {
  if (!posted.is_list())
    throw base::type_error("the events are a list, not {}", posted.type_name());
  std::vector<Event> events;
  for (const base::Value& item : posted.as_list()) {
    try {
      events.push_back(read_event(item));
    } catch (const base::Error& error) {
      kLog.error("An event is passed over: {}", error.what());
    }
  }
  return events;
}

bool fire(const Handlers& handlers, const Firing& firing) {
  const base::Value& type = firing.action["type"];
  const auto handler = handlers.by_type.find(type.is_text() ? type.as_text() : "");
  if (handler == handlers.by_type.end()) {
    kLog.error("Rule {} has an action of unknown type {}", firing.rule.uuid, type.repr());
    return false;
  }
  try {
    handler->second(firing);
    return true;
  } catch (const base::Unavailable&) {
    throw;
  } catch (const std::exception& error) {
    kLog.error("Action {} of rule {} failed: {}", type.as_text(), firing.rule.uuid, error.what());
    return false;
  }
}

void dispatch(io::Connection& db, const Handlers& handlers, std::span<const Event> events) {
  // Events of one type and operation, in the order posted.
  std::map<std::pair<std::string, std::string>, std::vector<const Event*>> groups;
  for (const Event& event : events) {
    groups[{event.entity_type, event.operation}].push_back(&event);
  }
  for (const auto& [key, group] : groups) {
    std::vector<std::string> records;
    records.reserve(group.size());
    for (const Event* event : group) records.push_back(event->entity_uuid);
    for (const models::Rule& rule : models::active_rules_for(db, key.first, key.second, records)) {
      try {
        fire_rule(db, handlers, rule, group);
      } catch (const base::Unavailable&) {
        throw;
      } catch (const base::SoftTimeLimitExceeded&) {
        if (handlers.deadline.passed()) throw;
        kLog.error(
            "Rule {} fires for no record: its condition took longer than {} ms "
            "(RULE_CONDITION_TIME_LIMIT)",
            rule.uuid,
            std::chrono::duration_cast<std::chrono::milliseconds>(handlers.condition_time_limit)
                .count());
      } catch (const std::exception& error) {
        kLog.error("Rule {} failed: {}", rule.uuid, error.what());
      }
    }
  }
}

}  // namespace rules_engine::dispatch
