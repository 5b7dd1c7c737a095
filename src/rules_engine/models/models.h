#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/ids.h"

// The records of the rules engine. Uuids are held as their text; one that is no uuid is refused as
// a DataError. Deletes cascade in the schema: a rule takes its child rules and pending actions with
// it, an actor its notifications and team memberships, a team only its memberships.
namespace rules_engine::models {

// A person or other actor of the platform, under the last segment of its IRI.
struct Actor {
  std::string uuid;
  base::Value metadata = base::Map{};
  base::Value preferences = base::Map{};
};

Actor insert(io::Connection& db, Actor actor);
std::optional<Actor> find_actor(io::Connection& db, std::string_view uuid);
bool remove_actor(io::Connection& db, std::string_view uuid);

// A team of the platform, under the last segment of its IRI.
struct Team {
  std::string uuid;
  base::Value metadata = base::Map{};
};

Team insert(io::Connection& db, Team team);
std::optional<Team> find_team(io::Connection& db, std::string_view uuid);
bool remove_team(io::Connection& db, std::string_view uuid);
// A member already there stays.
void add_team_user(io::Connection& db, std::string_view team, std::string_view actor);
// By uuid.
std::vector<std::string> team_users(io::Connection& db, std::string_view team);

// An event rule. A top-level rule with an expiry may keep a waiting run: its actions name the run
// and step to resume, and each awaited item is a child rule.
struct Rule {
  // Drawn at random when empty.
  std::string uuid;
  std::string name;
  std::string entity_type;
  std::string event_type;
  base::Value trigger_condition = base::Map{};
  base::Value actions = base::List{};
  bool is_system = false;
  bool is_active = true;
  // 0 to 32767; smaller fires first.
  int priority = 10;
  std::string event_source;
  std::optional<std::string> source;
  std::optional<std::string> channel_preference_field;
  bool visible = true;
  std::optional<std::string> parent_rule;
  std::optional<workflow::models::RunId> workflow;
  std::string category = "generic";
  std::optional<base::Time> expiry;
  std::optional<std::string> entity_id;
};

// The rule that takes the result of a connector operation that an agent runs: a system rule for
// the creation of the result record (entity type "connector_execute", entity_id the request id),
// whose one action is {"type": "connector_result", "connector", "version", "agent",
// "request_id"} and what `more` adds.
inline constexpr std::string_view kConnectorResultEntity = "connector_execute";
inline constexpr std::string_view kConnectorResultEvent = "create";
Rule connector_result_rule(const base::Value& connector, const base::Value& version,
                           const base::Value& agent, const base::Value& request_id,
                           const base::Map& more = {});

// A name that is taken already is refused as an IntegrityError.
Rule insert(io::Connection& db, Rule rule);
// The insert as a statement, to join a transaction of the caller's. The rule's uuid must be set.
io::Statement insert_statement(const Rule& rule);
std::optional<Rule> find_rule(io::Connection& db, std::string_view uuid);
// Every rule, by ascending priority.
std::vector<Rule> all_rules(io::Connection& db);
// The active rules of an entity type and event, by ascending priority.
std::vector<Rule> active_rules_for(io::Connection& db, std::string_view entity_type,
                                   std::string_view event_type);
// Of those, the rules for any record and the rules for one of `records` (by entity_id): however
// many rules wait on other records, they are not read.
std::vector<Rule> active_rules_for(io::Connection& db, std::string_view entity_type,
                                   std::string_view event_type,
                                   std::span<const std::string> records);
// The rules whose parent is this rule, by ascending priority.
std::vector<Rule> child_rules(io::Connection& db, std::string_view uuid);
std::int64_t count_child_rules(io::Connection& db, std::string_view uuid);
// Deletes a met child rule and says how many children its parent still has. The parent's row is
// locked first, so of two children met at once exactly one sees none left; call it inside a
// Transaction. Empty when the parent is gone.
std::optional<std::int64_t> remove_child_rule(io::Connection& db, std::string_view child,
                                              std::string_view parent);
// Top-level rules whose expiry has passed by `now`.
std::vector<Rule> expired_rules(io::Connection& db, base::Time now);
bool remove_rule(io::Connection& db, std::string_view uuid);
// Deletes the top-level rules of a run whose actions resume `step`, their children with them.
io::Statement remove_rules_of_step(workflow::models::RunId run, workflow::models::StepId step);
// Each in one statement; both say how many rules they deleted before the cascade.
std::int64_t remove_rules(io::Connection& db, std::span<const std::string> uuids);
std::int64_t remove_rules_of_runs(io::Connection& db,
                                  std::span<const workflow::models::RunId> runs);

// An in-application notification about a record, for one actor or for teams.
struct Sandrel {
  // Always drawn at random.
  std::string uuid;
  std::string content;
  base::Value footer = base::List{};
  std::string entity_type;
  std::string event_type;
  std::string entity_id;
  bool read = false;
  bool dismissible = false;
  base::Time created_on{};
  // An actor's uuid.
  std::optional<std::string> user;
  // Team uuids.
  std::vector<std::string> teams;
  base::Value roles = base::List{};
};

// Of `teams`, only those that exist are paired with the notification; the result holds those.
Sandrel insert(io::Connection& db, Sandrel notification);
std::optional<Sandrel> find_sandrel(io::Connection& db, std::string_view uuid);

// A named delivery channel.
struct Channel {
  // Drawn at random when empty.
  std::string uuid;
  std::string type;
  std::string name;
  std::optional<std::string> description;
  base::Value config = base::Map{};
  bool is_active = true;
  base::Value default_params = base::Map{};
};

// A name that is taken already is refused as an IntegrityError.
Channel insert(io::Connection& db, Channel channel);
std::optional<Channel> find_channel(io::Connection& db, std::string_view uuid);
std::optional<Channel> find_channel_named(io::Connection& db, std::string_view name);

// A rule action that failed, kept so that it can be tried again.
struct PendingActions {
  // Always drawn at random.
  std::string uuid;
  std::optional<std::string> rule;
  std::string action_type;
  // A channel's uuid, kept even when the channel is gone.
  std::optional<std::string> channel_uuid;
  base::Time created_on{};
  std::string entity_type;
  std::string event_type;
  base::Value entity_ids = base::List{};
  base::Value metadata = base::Map{};
  std::string error_message;
  base::Time modified_on{};
};

PendingActions insert(io::Connection& db, PendingActions pending);
std::optional<PendingActions> find_pending_actions(io::Connection& db, std::string_view uuid);
// The pending actions of a rule, oldest first.
std::vector<PendingActions> pending_actions_of(io::Connection& db, std::string_view rule);
// Writes every field and stamps modified_on.
void save(io::Connection& db, PendingActions& pending);
bool remove_pending_actions(io::Connection& db, std::string_view uuid);

}  // namespace rules_engine::models
