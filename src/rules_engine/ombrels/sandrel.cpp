#include "rules_engine/ombrels/sandrel.h"

#include <exception>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "gantrel/notifier.h"
#include "io/publisher.h"

namespace rules_engine::ombrels {

namespace {

constexpr base::Logger kLog("rules_engine.ombrels.sandrel");

const base::Value& data_of(const base::Value& event) {
  const base::Value& data = event["data"];
  if (!data.is_map()) throw base::type_error("the event has no \"data\" map");
  return data;
}

// The kind of owner that an IRI names: its "/"-segment before the last ("people", "teams").
std::string owner_kind(const base::Value& iri) {
  if (!iri.is_text()) throw base::type_error("an owner IRI is no text but {}", iri.type_name());
  const std::vector<std::string> parts = base::split(iri.as_text(), "/");
  if (parts.size() < 2) throw base::value_error("the owner IRI {} names no kind", iri.repr());
  return parts[parts.size() - 2];
}

// The last "/"-segment of an owner IRI: the owner's uuid, or the whole text of a bare uuid.
std::string owner_uuid(const base::Value& iri) {
  if (!iri.is_text()) throw base::type_error("an owner IRI is no text but {}", iri.type_name());
  return base::split(iri.as_text(), "/").back();
}

// An owner entry as an IRI: the text itself, else the map's "iri", else its "@id".
base::Value owner_iri(const base::Value& owner) {
  if (owner.is_map()) {
    const base::Value& iri = owner["iri"];
    if (iri.truthy()) return iri;
    if (!owner.contains("@id")) throw base::value_error("an owner has neither \"iri\" nor \"@id\"");
    return owner["@id"];
  }
  if (!owner.is_text()) throw base::type_error("an owner is no IRI but {}", owner.type_name());
  return owner;
}

base::List as_list(const base::Value& value) {
  return value.is_list() ? value.as_list() : base::List{value};
}

std::string text_of(const std::exception& error) {
  const auto* own = dynamic_cast<const base::Error*>(&error);
  return own != nullptr ? own->message() : error.what();
}

std::string required_text(const base::Value& value, std::string_view what) {
  if (value.is_null()) throw base::value_error("a notification needs its {}", what);
  return value.is_text() ? value.as_text() : value.text();
}

}  // namespace

base::Value serialize_sandrel(const models::Sandrel& sandrel) {
  return base::Map{{"uuid", sandrel.uuid},
                   {"content", sandrel.content},
                   {"footer", sandrel.footer},
                   {"entity_type", sandrel.entity_type},
                   {"event_type", sandrel.event_type},
                   {"entity_id", sandrel.entity_id},
                   {"read", sandrel.read},
                   {"dismissible", sandrel.dismissible},
                   {"created_on", base::to_iso(sandrel.created_on)},
                   {"user", sandrel.user},
                   {"teams", base::Value(sandrel.teams)},
                   {"roles", sandrel.roles}};
}

base::List SandrelHandler::get_notification_insert_data(const base::Value& event,
                                                        const base::Value& owners,
                                                        const std::string& entity_type) {
  const base::Value& operation = event["operation"];
  if (!operation.is_null() && !operation.is_text()) {
    throw base::type_error("the event's operation is no text");
  }
  base::List owner_uuids;
  if (owners.is_list()) {
    for (const base::Value& owner : owners.as_list()) {
      if (owner == base::Value("public")) continue;
      const base::Value iri = owner_iri(owner);
      if (!iri.is_text()) throw base::type_error("an owner IRI is no text");
      owner_uuids.emplace_back(base::split(iri.as_text(), "/").back());
    }
  } else if (owners.truthy()) {
    throw base::type_error("the owners are no list but {}", owners.type_name());
  }
  return base::List{event["entityUuid"], owner_uuids, entity_type,
                    operation.is_text() ? base::to_lower(operation.as_text()) : ""};
}

base::Value SandrelHandler::insert_sandrel(const base::Value& record_uuid,
                                           const base::Value& owner_uuids,
                                           const std::string& entity_type,
                                           const base::Value& operation, const base::Value& content,
                                           const base::Value& footer, bool dismissible,
                                           std::string_view owner_type) {
  models::Sandrel sandrel{.content = required_text(content, "content"),
                          .footer = footer,
                          .entity_type = entity_type,
                          .event_type = required_text(operation, "event type"),
                          .entity_id = required_text(record_uuid, "record uuid"),
                          .dismissible = dismissible};
  if (owner_type == "teams" && owner_uuids.is_list()) {
    for (const base::Value& team : owner_uuids.as_list()) {
      sandrel.teams.push_back(required_text(team, "team uuid"));
    }
  }
  const auto db = services_.database.acquire();
  // The notification and its owner are one write: a notification is never stored without the
  // owner that it was meant for.
  io::Transaction transaction(*db);
  if (owner_type == "people" && owner_uuids.is_text()) {
    if (models::find_actor(*db, owner_uuids.as_text())) sandrel.user = owner_uuids.as_text();
  }
  sandrel = models::insert(*db, std::move(sandrel));
  transaction.commit();
  return serialize_sandrel(sandrel);
}

void SandrelHandler::send_client_notification(const base::List& sandrels) {
  try {
    std::vector<io::Message> messages;
    for (const base::Value& sandrel : sandrels) {
      messages.push_back(gantrel::Notifier::entity_change(
          base::Map{{"data", base::Map{{"newData", sandrel}, {"oldData", base::Map{}}}},
                    {"operation", "create"},
                    {"entityType", "Sandrels"},
                    {"entityUuid", sandrel["uuid"]}}));
    }
    if (!messages.empty()) services_.publisher.publish(messages);
  } catch (const std::exception& error) {
    kLog.error("Error while notifying Sandrel: {}", error.what());
  }
}

void SandrelHandler::handle_event(Vessard& data, const base::Value& event,
                                  std::string_view data_key, base::List& notifications) {
  const base::Value& record = data_of(event)[data_key];
  base::Value input = env()["input"];  // shares the map of env()
  input.set("record", record);
  const base::Value content =
      workflow::environment::expand(expansion_, env(), data.action.get_or("content", ""));
  const base::Value owners = workflow::environment::expand(
      expansion_, env(), data.action.get_or("owner_detail", base::Map{}));
  if (!owners.is_map()) throw base::type_error("the owner settings are no map");

  const auto store = [&](const base::List& insert, const base::Value& owner,
                         const base::Value& footer, std::string_view owner_type) {
    notifications.push_back(insert_sandrel(insert[0], owner, insert[2].as_text(), insert[3],
                                           content, footer, true, owner_type));
  };
  const auto unowned = [&] {
    const base::List insert = get_notification_insert_data(event, "", data.entity_type);
    store(insert, insert[1], "", "people");
  };
  if (!owners["isAssigned"].truthy()) return unowned();

  if (const base::Value& field = owners["assignedToField"]; field.truthy()) {
    if (!record.is_null() && !record.is_map()) throw base::type_error("the record is no map");
    if (!field.is_text()) throw base::type_error("\"assignedToField\" is no text");
    base::Value record_uuid = record["uuid"];
    if (!record_uuid.truthy()) record_uuid = event["entityUuid"];
    const base::Value& named = record[field.as_text()];
    if (!named.truthy()) return unowned();
    std::string kind;
    base::List teams;
    for (const base::Value& iri : as_list(named)) {
      // The first IRI that names a kind decides it for all; the others give their uuid alone.
      if (kind.empty()) kind = owner_kind(iri);
      const std::string uuid = owner_uuid(iri);
      if (kind == "people") {
        notifications.push_back(insert_sandrel(record_uuid, uuid, data.entity_type, data.event,
                                               content, base::List{}, true, kind));
      } else {
        teams.emplace_back(uuid);
      }
    }
    if (!teams.empty()) {
      notifications.push_back(insert_sandrel(record_uuid, teams, data.entity_type, data.event,
                                             content, base::List{}, true, kind));
    }
  } else if (const base::Value& people = owners["assignedToPerson"]; people.truthy()) {
    const base::List insert = get_notification_insert_data(event, base::List{}, data.entity_type);
    for (const base::Value& person : as_list(people)) {
      // A person may be named by a bare uuid: only the last segment counts here.
      store(insert, owner_uuid(owner_iri(person)), base::List{}, "people");
    }
  } else if (const base::Value& teams = owners["assignedToTeam"]; teams.truthy()) {
    const base::List insert = get_notification_insert_data(event, as_list(teams), data.entity_type);
    store(insert, insert[1], base::List{}, "teams");
  }
}

void SandrelHandler::handle(Vessard& data) {
  const std::string_view data_key = data.event == "delete" ? "oldData" : "newData";
  if (data.notification_data.is_map()) data.notification_data = base::List{data.notification_data};
  if (!data.notification_data.is_list()) {
    throw base::type_error("the notification data is no list");
  }
  const base::List events = data.notification_data.as_list();
  base::List notifications;
  for (const base::Value& event : events) {
    try {
      handle_event(data, event, data_key, notifications);
      // Also when an empty owner field left the record with an ownerless notification: the
      // action did what it was asked, so a retry that ends so is done.
      on_success(data);
    } catch (const base::Unavailable&) {
      throw;
    } catch (const std::exception& error) {
      data.notification_data = base::List{event};
      on_failure(data, text_of(error));
    }
  }
  send_client_notification(notifications);
}

}  // namespace rules_engine::ombrels
