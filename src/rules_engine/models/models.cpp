#include "rules_engine/models/models.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <tuple>

#include "base/crypto.h"

namespace rules_engine::models {
namespace {

// A JSON document, or NULL for null: these columns may hold no value.
io::Param json(const base::Value& value) {
  return value.is_null() ? io::Param(std::nullopt) : io::Param::json(value);
}

template <class Record, class Read>
std::optional<Record> first(const io::Result& result, Read read) {
  if (result.empty()) return std::nullopt;
  return read(result[0]);
}

template <class Record, class Read>
std::vector<Record> all(const io::Result& result, Read read) {
  std::vector<Record> records;
  records.reserve(result.size());
  for (const io::Row& row : result) records.push_back(read(row));
  return records;
}

bool deleted(const io::Result& result) { return result.affected() > 0; }

Actor read_actor(const io::Row& row) {
  return {.uuid = row["uuid"].text(),
          .metadata = row["metadata"].json(),
          .preferences = row["preferences"].json()};
}

Team read_team(const io::Row& row) {
  return {.uuid = row["uuid"].text(), .metadata = row["metadata"].json()};
}

constexpr std::string_view kSelectRule =
    "SELECT uuid, name, entity_type, event_type, trigger_condition, actions, is_system, "
    "is_active, priority, event_source, source, channel_preference_field, visible, "
    "parent_rule_id, workflow_id, category, expiry, entity_id FROM rules_engine_rule ";

Rule read_rule(const io::Row& row) {
  return {
      .uuid = row["uuid"].text(),
      .name = row["name"].text(),
      .entity_type = row["entity_type"].text(),
      .event_type = row["event_type"].text(),
      .trigger_condition = row["trigger_condition"].json(),
      .actions = row["actions"].json(),
      .is_system = row["is_system"].boolean(),
      .is_active = row["is_active"].boolean(),
      .priority = static_cast<int>(row["priority"].integer()),
      .event_source = row["event_source"].text(),
      .source = row["source"].optional_text(),
      .channel_preference_field = row["channel_preference_field"].optional_text(),
      .visible = row["visible"].boolean(),
      .parent_rule = row["parent_rule_id"].optional_text(),
      .workflow = row["workflow_id"].optional_id<workflow::models::RunId>(),
      .category = row["category"].text(),
      .expiry = row["expiry"].optional_time(),
      .entity_id = row["entity_id"].optional_text(),
  };
}

std::vector<Rule> select_rules(io::Connection& db, const std::string& condition,
                               std::vector<io::Param> params) {
  return all<Rule>(db.execute(std::string(kSelectRule) + condition + " ORDER BY priority, name",
                              std::move(params)),
                   read_rule);
}

constexpr std::string_view kSelectSandrel =
    "SELECT uuid, content, footer, entity_type, event_type, entity_id, read, dismissible, "
    "created_on, user_id, roles, ARRAY(SELECT team_id FROM rules_engine_sandrel_teams"
    " WHERE sandrel_id = rules_engine_sandrel.uuid ORDER BY team_id) AS teams "
    "FROM rules_engine_sandrel ";

Sandrel read_sandrel(const io::Row& row) {
  return {
      .uuid = row["uuid"].text(),
      .content = row["content"].text(),
      .footer = row["footer"].json(),
      .entity_type = row["entity_type"].text(),
      .event_type = row["event_type"].text(),
      .entity_id = row["entity_id"].text(),
      .read = row["read"].boolean(),
      .dismissible = row["dismissible"].boolean(),
      .created_on = row["created_on"].time(),
      .user = row["user_id"].optional_text(),
      .teams = row["teams"].texts(),
      .roles = row["roles"].json(),
  };
}

constexpr std::string_view kSelectChannel =
    "SELECT uuid, type, name, description, config, is_active, default_params "
    "FROM rules_engine_channel ";

Channel read_channel(const io::Row& row) {
  return {
      .uuid = row["uuid"].text(),
      .type = row["type"].text(),
      .name = row["name"].text(),
      .description = row["description"].optional_text(),
      .config = row["config"].json(),
      .is_active = row["is_active"].boolean(),
      .default_params = row["default_params"].json(),
  };
}

constexpr std::string_view kSelectPending =
    "SELECT uuid, rule_id, action_type, channel_uuid, created_on, entity_type, event_type, "
    "entity_ids, metadata, error_message, modified_on FROM rules_engine_pendingactions ";

PendingActions read_pending(const io::Row& row) {
  return {
      .uuid = row["uuid"].text(),
      .rule = row["rule_id"].optional_text(),
      .action_type = row["action_type"].text(),
      .channel_uuid = row["channel_uuid"].optional_text(),
      .created_on = row["created_on"].time(),
      .entity_type = row["entity_type"].text(),
      .event_type = row["event_type"].text(),
      .entity_ids = row["entity_ids"].json(),
      .metadata = row["metadata"].json(),
      .error_message = row["error_message"].text(),
      .modified_on = row["modified_on"].time(),
  };
}

}  // namespace

Actor insert(io::Connection& db, Actor actor) {
  db.execute("INSERT INTO rules_engine_actor (uuid, metadata, preferences) VALUES ($1, $2, $3)",
             {actor.uuid, json(actor.metadata), json(actor.preferences)});
  return actor;
}

std::optional<Actor> find_actor(io::Connection& db, std::string_view uuid) {
  return first<Actor>(
      db.execute("SELECT uuid, metadata, preferences FROM rules_engine_actor WHERE uuid = $1",
                 {uuid}),
      read_actor);
}

bool remove_actor(io::Connection& db, std::string_view uuid) {
  return deleted(db.execute("DELETE FROM rules_engine_actor WHERE uuid = $1", {uuid}));
}

Team insert(io::Connection& db, Team team) {
  db.execute("INSERT INTO rules_engine_team (uuid, metadata) VALUES ($1, $2)",
             {team.uuid, json(team.metadata)});
  return team;
}

std::optional<Team> find_team(io::Connection& db, std::string_view uuid) {
  return first<Team>(
      db.execute("SELECT uuid, metadata FROM rules_engine_team WHERE uuid = $1", {uuid}),
      read_team);
}

bool remove_team(io::Connection& db, std::string_view uuid) {
  return deleted(db.execute("DELETE FROM rules_engine_team WHERE uuid = $1", {uuid}));
}

void add_team_user(io::Connection& db, std::string_view team, std::string_view actor) {
  db.execute(
      "INSERT INTO rules_engine_team_users (team_id, actor_id) VALUES ($1, $2)"
      " ON CONFLICT DO NOTHING",
      {team, actor});
}

std::vector<std::string> team_users(io::Connection& db, std::string_view team) {
  std::vector<std::string> users;
  for (const io::Row& row : db.execute(
           "SELECT actor_id FROM rules_engine_team_users WHERE team_id = $1 ORDER BY actor_id",
           {team})) {
    users.push_back(row[0].text());
  }
  return users;
}

Rule connector_result_rule(const base::Value& connector, const base::Value& version,
                           const base::Value& agent, const base::Value& request_id,
                           const base::Map& more) {
  constexpr std::size_t kMaxName = 255;
  const std::string request = request_id.is_null() ? base::random_uuid() : request_id.text();
  std::string uuid = base::random_uuid();
  base::Map action{{"type", "connector_result"},
                   {"connector", connector},
                   {"version", version},
                   {"agent", agent},
                   {"request_id", request_id}};
  action.update(more);
  return {.uuid = uuid,
          .name = ("connector execute " + request + " " + uuid).substr(0, kMaxName),
          .entity_type = std::string(kConnectorResultEntity),
          .event_type = std::string(kConnectorResultEvent),
          .actions = base::List{std::move(action)},
          .is_system = true,
          .visible = false,
          .category = "connector_execute",
          .entity_id = request.substr(0, kMaxName)};
}

Rule insert(io::Connection& db, Rule rule) {
  rule.uuid = db.execute(insert_statement(rule)).scalar().text();
  return rule;
}

io::Statement insert_statement(const Rule& rule) {
  return {
      .sql =
          "INSERT INTO rules_engine_rule (uuid, name, entity_type, event_type, trigger_condition,"
          " actions, is_system, is_active, priority, event_source, source,"
          " channel_preference_field, visible, parent_rule_id, workflow_id, category, expiry,"
          " entity_id) VALUES (coalesce(nullif($1, '')::uuid, gen_random_uuid()), $2, $3, $4,"
          " $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) RETURNING uuid",
      .params = {rule.uuid, rule.name, rule.entity_type, rule.event_type,
                 json(rule.trigger_condition), json(rule.actions), rule.is_system, rule.is_active,
                 rule.priority, rule.event_source, rule.source, rule.channel_preference_field,
                 rule.visible, rule.parent_rule, rule.workflow, rule.category, rule.expiry,
                 rule.entity_id}};
}

std::optional<Rule> find_rule(io::Connection& db, std::string_view uuid) {
  return first<Rule>(db.execute(std::string(kSelectRule) + "WHERE uuid = $1", {uuid}), read_rule);
}

std::vector<Rule> all_rules(io::Connection& db) { return select_rules(db, "", {}); }

std::vector<Rule> active_rules_for(io::Connection& db, std::string_view entity_type,
                                   std::string_view event_type) {
  return select_rules(db, "WHERE is_active AND entity_type = $1 AND event_type = $2",
                      {entity_type, event_type});
}

std::vector<Rule> active_rules_for(io::Connection& db, std::string_view entity_type,
                                   std::string_view event_type,
                                   std::span<const std::string> records) {
  const std::vector<io::Param> uuids(records.begin(), records.end());
  // Two index searches: the rules for any record, and those for the records at hand.
  std::vector<Rule> rules = select_rules(
      db,
      "WHERE is_active AND entity_type = $1 AND event_type = $2 AND coalesce(entity_id, '') = ''",
      {entity_type, event_type});
  if (records.empty()) return rules;
  // Planned for its values each time: a generic plan would not know how few records they are.
  const io::Statement for_records{
      .sql = std::string(kSelectRule) +
             "WHERE is_active AND entity_type = $1 AND event_type = $2"
             " AND coalesce(entity_id, '') <> '' AND entity_id = ANY ($3::varchar[])"
             " ORDER BY priority, name",
      .params = {entity_type, event_type, uuids},
      .prepare = false};
  std::vector<Rule> own = all<Rule>(db.execute(for_records), read_rule);
  const auto order = [](const Rule& a, const Rule& b) {
    return std::tie(a.priority, a.name) < std::tie(b.priority, b.name);
  };
  std::vector<Rule> merged;
  merged.reserve(rules.size() + own.size());
  std::merge(std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()),
             std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()),
             std::back_inserter(merged), order);
  return merged;
}

std::vector<Rule> child_rules(io::Connection& db, std::string_view uuid) {
  return select_rules(db, "WHERE parent_rule_id = $1", {uuid});
}

std::int64_t count_child_rules(io::Connection& db, std::string_view uuid) {
  return db.execute("SELECT count(*) FROM rules_engine_rule WHERE parent_rule_id = $1", {uuid})
      .scalar()
      .integer();
}

std::optional<std::int64_t> remove_child_rule(io::Connection& db, std::string_view child,
                                              std::string_view parent) {
  if (db.execute("SELECT 1 FROM rules_engine_rule WHERE uuid = $1 FOR UPDATE", {parent}).empty()) {
    return std::nullopt;
  }
  db.execute("DELETE FROM rules_engine_rule WHERE uuid = $1", {child});
  return count_child_rules(db, parent);
}

std::vector<Rule> expired_rules(io::Connection& db, base::Time now) {
  return select_rules(db, "WHERE parent_rule_id IS NULL AND expiry < $1", {now});
}

bool remove_rule(io::Connection& db, std::string_view uuid) {
  return deleted(db.execute("DELETE FROM rules_engine_rule WHERE uuid = $1", {uuid}));
}

io::Statement remove_rules_of_step(workflow::models::RunId run, workflow::models::StepId step) {
  return {.sql =
              "DELETE FROM rules_engine_rule WHERE workflow_id = $1 AND parent_rule_id IS NULL"
              " AND json_typeof(actions) = 'array' AND actions::jsonb @> $2::jsonb",
          .params = {run, io::Param::json(base::List{base::Map{{"step_id", step.value}}})}};
}

std::int64_t remove_rules(io::Connection& db, std::span<const std::string> uuids) {
  const std::vector<io::Param> texts(uuids.begin(), uuids.end());
  return db.execute("DELETE FROM rules_engine_rule WHERE uuid = ANY ($1::uuid[])", {texts})
      .affected();
}

std::int64_t remove_rules_of_runs(io::Connection& db,
                                  std::span<const workflow::models::RunId> runs) {
  const std::vector<io::Param> ids(runs.begin(), runs.end());
  return db.execute("DELETE FROM rules_engine_rule WHERE workflow_id = ANY ($1::bigint[])", {ids})
      .affected();
}

Sandrel insert(io::Connection& db, Sandrel notification) {
  const io::Result stored = db.execute(
      "INSERT INTO rules_engine_sandrel (content, footer, entity_type, event_type, entity_id,"
      " read, dismissible, user_id, roles) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
      " RETURNING uuid, created_on",
      {notification.content, json(notification.footer), notification.entity_type,
       notification.event_type, notification.entity_id, notification.read, notification.dismissible,
       notification.user, json(notification.roles)});
  notification.uuid = stored[0]["uuid"].text();
  notification.created_on = stored[0]["created_on"].time();
  std::vector<std::string> paired;
  if (!notification.teams.empty()) {
    for (const io::Row& row :
         db.execute("INSERT INTO rules_engine_sandrel_teams (sandrel_id, team_id)"
                    " SELECT $1, uuid FROM rules_engine_team WHERE uuid = ANY ($2::varchar[])"
                    " ON CONFLICT DO NOTHING RETURNING team_id",
                    {notification.uuid, notification.teams})) {
      paired.push_back(row[0].text());
    }
  }
  std::sort(paired.begin(), paired.end());
  notification.teams = std::move(paired);
  return notification;
}

std::optional<Sandrel> find_sandrel(io::Connection& db, std::string_view uuid) {
  return first<Sandrel>(db.execute(std::string(kSelectSandrel) + "WHERE uuid = $1", {uuid}),
                        read_sandrel);
}

Channel insert(io::Connection& db, Channel channel) {
  channel.uuid =
      db.execute(
            "INSERT INTO rules_engine_channel (uuid, type, name, description, config, is_active,"
            " default_params) VALUES (coalesce(nullif($1, '')::uuid, gen_random_uuid()), $2, $3,"
            " $4, $5, $6, $7) RETURNING uuid",
            {channel.uuid, channel.type, channel.name, channel.description, json(channel.config),
             channel.is_active, json(channel.default_params)})
          .scalar()
          .text();
  return channel;
}

std::optional<Channel> find_channel(io::Connection& db, std::string_view uuid) {
  return first<Channel>(db.execute(std::string(kSelectChannel) + "WHERE uuid = $1", {uuid}),
                        read_channel);
}

std::optional<Channel> find_channel_named(io::Connection& db, std::string_view name) {
  return first<Channel>(db.execute(std::string(kSelectChannel) + "WHERE name = $1", {name}),
                        read_channel);
}

PendingActions insert(io::Connection& db, PendingActions pending) {
  const io::Result stored = db.execute(
      "INSERT INTO rules_engine_pendingactions (rule_id, action_type, channel_uuid, entity_type,"
      " event_type, entity_ids, metadata, error_message) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
      " RETURNING uuid, created_on, modified_on",
      {pending.rule, pending.action_type, pending.channel_uuid, pending.entity_type,
       pending.event_type, json(pending.entity_ids), json(pending.metadata),
       pending.error_message});
  pending.uuid = stored[0]["uuid"].text();
  pending.created_on = stored[0]["created_on"].time();
  pending.modified_on = stored[0]["modified_on"].time();
  return pending;
}

std::optional<PendingActions> find_pending_actions(io::Connection& db, std::string_view uuid) {
  return first<PendingActions>(db.execute(std::string(kSelectPending) + "WHERE uuid = $1", {uuid}),
                               read_pending);
}

std::vector<PendingActions> pending_actions_of(io::Connection& db, std::string_view rule) {
  return all<PendingActions>(
      db.execute(std::string(kSelectPending) + "WHERE rule_id = $1 ORDER BY created_on, uuid",
                 {rule}),
      read_pending);
}

void save(io::Connection& db, PendingActions& pending) {
  pending.modified_on = base::now();
  db.execute(
      "UPDATE rules_engine_pendingactions SET rule_id = $2, action_type = $3, channel_uuid = $4,"
      " entity_type = $5, event_type = $6, entity_ids = $7, metadata = $8, error_message = $9,"
      " modified_on = $10 WHERE uuid = $1",
      {pending.uuid, pending.rule, pending.action_type, pending.channel_uuid, pending.entity_type,
       pending.event_type, json(pending.entity_ids), json(pending.metadata), pending.error_message,
       pending.modified_on});
}

bool remove_pending_actions(io::Connection& db, std::string_view uuid) {
  return deleted(db.execute("DELETE FROM rules_engine_pendingactions WHERE uuid = $1", {uuid}));
}

}  // namespace rules_engine::models
