#pragma once

#include <string>
#include <string_view>

#include "base/value.h"
#include "rules_engine/ombrels/ombrel.h"
#include "workflow/environment/expand.h"

namespace rules_engine::ombrels {

// Turns a fired rule into in-application notifications (Sandrel records), one call per action.
//
// For each changed record it renders the action's "content" and "owner_detail" against the record
// (templates see it as vars.input.record) and stores notifications for the owners that
// "owner_detail" names:
//
//   "isAssigned" false          one notification for nobody in particular
//   "assignedToField": name     the people (one each) or teams (one for all) named by IRIs in
//                               that field of the record; nobody when the field is empty
//   "assignedToPerson": [...]   one per person, an IRI or {"iri"} / {"@id"}
//   "assignedToTeam": [...]     one for all the teams; "public" is passed over
//
// Each record reports its own outcome: a failed one becomes a pending notification of just that
// record. At the end, all notifications made go to the clients in one batch.
class SandrelHandler : public Ombrel {
 public:
  SandrelHandler(const workflow::Services& services,
                 const workflow::environment::Expansion& expansion)
      : Ombrel(services), expansion_(expansion) {}

  void handle(Vessard& data) override;

  // [record uuid (the event's "entityUuid"), owner uuids (the last IRI segment of each owner
  // but "public"), entity type, operation (lower-cased)]. An empty text is no owner.
  static base::List get_notification_insert_data(const base::Value& event,
                                                 const base::Value& owners,
                                                 const std::string& entity_type);

  // Stores one notification with its owner, in one transaction: for "people" the actor
  // `owner_uuids` names (when there is one), for "teams" those of `owner_uuids` that name teams.
  // Gives the stored record as the clients see it.
  base::Value insert_sandrel(const base::Value& record_uuid, const base::Value& owner_uuids,
                             const std::string& entity_type, const base::Value& operation,
                             const base::Value& content, const base::Value& footer,
                             bool dismissible, std::string_view owner_type);

  // One "Sandrels" create event per notification, in one batch. Failures are logged.
  void send_client_notification(const base::List& sandrels);

 private:
  // Stores the notifications of one event into `notifications`.
  void handle_event(Vessard& data, const base::Value& event, std::string_view data_key,
                    base::List& notifications);

  const workflow::environment::Expansion& expansion_;
};

// A stored notification as the clients and the API see it.
base::Value serialize_sandrel(const models::Sandrel& sandrel);

}  // namespace rules_engine::ombrels
