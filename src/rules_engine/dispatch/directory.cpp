#include "rules_engine/dispatch/directory.h"

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

namespace rules_engine::dispatch {

namespace {

constexpr base::Logger kLog("rules_engine.dispatch.directory");

enum class Kind : std::uint8_t { actor, team, other };

Kind kind_of(const Event& event) {
  const std::string type = base::to_lower(event.entity_type);
  if (type == "people" || type == "actors") return Kind::actor;
  if (type == "teams") return Kind::team;
  return Kind::other;
}

void keep(io::Connection& db, const Event& event, Kind kind) {
  const std::string& uuid = event.entity_uuid;
  if (base::to_lower(event.operation) == "delete") {
    if (kind == Kind::actor) models::remove_actor(db, uuid);
    if (kind == Kind::team) models::remove_team(db, uuid);
    return;
  }
  if (kind == Kind::actor && !models::find_actor(db, uuid)) {
    models::insert(db, models::Actor{.uuid = uuid});
  }
  if (kind == Kind::team && !models::find_team(db, uuid)) {
    models::insert(db, models::Team{.uuid = uuid});
  }
}

}  // namespace

void keep_directory(io::Connection& db, std::span<const Event> events) {
  for (const Event& event : events) {
    const Kind kind = kind_of(event);
    if (kind == Kind::other || event.entity_uuid.empty()) continue;
    try {
      keep(db, event, kind);
    } catch (const io::SqlError& error) {
      // Two workers may add the same person at once; the other one's row serves as well.
      if (!error.is_unique_violation()) {
        kLog.error("The copy of {} {} is not kept: {}", event.entity_type, event.entity_uuid,
                   error.what());
      }
    }
  }
}

}  // namespace rules_engine::dispatch
