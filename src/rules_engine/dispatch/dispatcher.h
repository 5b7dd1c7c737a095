#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"
#include "rules_engine/models/models.h"
#include "rules_engine/pellix/operators.h"

// The dispatcher carries the record changes that the platform reports to the rules that they fire,
// and each fired action to the handler that its "type" names.
namespace rules_engine::dispatch {

// One record change as the platform reports it.
struct Event {
  std::string entity_type;
  std::string entity_uuid;
  std::string operation;
  base::Value new_data;
  base::Value old_data;
  // {"entityType", "entityUuid", "operation", "data": {"newData", "oldData"}}, as posted.
  base::Value posted;
};

// The events of a posted list. An item that is no event is logged and passed over, so that it
// costs the others nothing; a posted value that is no list is a TypeError.
std::vector<Event> read_events(const base::Value& posted);

// One action of a rule, fired by the events that it held for.
struct Firing {
  models::Rule rule;
  // The action's map; its "type" names the handler.
  base::Value action;
  // The channel that the action's "channel" names, when it exists.
  std::optional<models::Channel> channel;
  // The posted events, one per record.
  base::List events;
  // The operation of the events.
  std::string event;
  std::string entity_type;
  // Set when the firing retries a pending notification.
  std::optional<std::string> pending_notification;
};

// Carries out one firing. An error that it lets out is logged against its rule and stops no
// other firing.
using Handler = std::function<void(const Firing&)>;

// Whether a rule's condition holds for an event. The session is the rule's for all the events of
// one dispatch: it keeps the rule's compiled patterns and its deadline.
using Condition =
    std::function<bool(const base::Value& condition, const Event& event, pellix::Session& session)>;

struct Handlers {
  std::map<std::string, Handler, std::less<>> by_type;
  Condition condition;
  // The task's: once it has passed, the dispatch stops with SoftTimeLimitExceeded.
  base::Deadline deadline;
  // What one rule's condition may take over all the events of a dispatch, within the deadline.
  base::Duration condition_time_limit = std::chrono::seconds(10);
};

// Fires the active rules of each event's type and operation, by ascending priority. A rule with
// an entity_id fires only for the event of that record. The events of one type and operation that
// fire a rule go to each of its actions together. A rule whose condition passes the caps of
// pellix::Caps, or takes longer than the handlers' condition_time_limit, fires for none of them
// and is logged with the bound that it passed; the other rules go on.
void dispatch(io::Connection& db, const Handlers& handlers, std::span<const Event> events);

// The channel that an action's "channel" names, when it exists; one that cannot be read is logged.
std::optional<models::Channel> channel_of(io::Connection& db, const base::Value& action);

// Hands one firing to its handler; an action whose type has no handler is logged and dropped.
// Gives false when the handler failed or was missing.
bool fire(const Handlers& handlers, const Firing& firing);

}  // namespace rules_engine::dispatch
