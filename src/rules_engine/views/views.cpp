#include "rules_engine/views/views.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/crypto.h"
#include "io/postgres.h"
#include "rest/record_set.h"
#include "rules_engine/dispatch/directory.h"
#include "rules_engine/dispatch/dispatcher.h"
#include "rules_engine/dispatch/handlers.h"
#include "rules_engine/dispatch/retry.h"
#include "rules_engine/models/models.h"
#include "rules_engine/pellix/evaluator.h"
#include "voskel/task_queue.h"
#include "workflow/environment/expand.h"

namespace rules_engine::views {

namespace {

using rest::Kind;

constexpr std::string_view kRoot = "/rule/api/";

rest::Table rule_table() {
  return {
      .name = "rules_engine_rule",
      .id_column = "uuid",
      .columns = {{.name = "uuid", .kind = Kind::uuid, .orderable = true},
                  {.name = "name", .required = true, .orderable = true, .searchable = true},
                  {.name = "entity_type", .required = true, .orderable = true, .searchable = true},
                  {.name = "event_type", .required = true, .orderable = true, .searchable = true},
                  {.name = "trigger_condition", .kind = Kind::json},
                  {.name = "actions", .kind = Kind::json},
                  {.name = "is_system", .kind = Kind::boolean},
                  {.name = "is_active", .kind = Kind::boolean, .orderable = true},
                  {.name = "priority", .kind = Kind::integer, .orderable = true},
                  {.name = "event_source", .required = true, .searchable = true},
                  {.name = "source"},
                  {.name = "channel_preference_field"},
                  {.name = "visible", .kind = Kind::boolean},
                  {.name = "parent_rule_id", .kind = Kind::uuid},
                  {.name = "workflow_id", .kind = Kind::integer},
                  {.name = "category", .orderable = true, .searchable = true},
                  {.name = "expiry", .kind = Kind::time, .orderable = true},
                  {.name = "entity_id", .searchable = true}},
      .default_order = {{.field = "priority"}}};
}

rest::Table sandrel_table() {
  return {
      .name = "rules_engine_sandrel",
      .id_column = "uuid",
      .columns = {{.name = "uuid", .kind = Kind::uuid, .writable = false},
                  {.name = "content", .required = true, .searchable = true},
                  {.name = "footer", .kind = Kind::json},
                  {.name = "entity_type", .required = true, .orderable = true},
                  {.name = "event_type", .required = true, .orderable = true},
                  {.name = "entity_id", .required = true, .searchable = true},
                  {.name = "read", .kind = Kind::boolean, .orderable = true},
                  {.name = "dismissible", .kind = Kind::boolean},
                  {.name = "created_on", .kind = Kind::time, .writable = false, .orderable = true},
                  {.name = "user_id", .orderable = true},
                  {.name = "roles", .kind = Kind::json}},
      .default_order = {{.field = "created_on", .descending = true}}};
}

rest::Table channel_table() {
  return {.name = "rules_engine_channel",
          .id_column = "uuid",
          .columns = {{.name = "uuid", .kind = Kind::uuid, .orderable = true},
                      {.name = "type", .required = true, .orderable = true, .searchable = true},
                      {.name = "name", .required = true, .orderable = true, .searchable = true},
                      {.name = "description", .searchable = true},
                      {.name = "config", .kind = Kind::json},
                      {.name = "is_active", .kind = Kind::boolean},
                      {.name = "default_params", .kind = Kind::json}},
          .default_order = {{.field = "name"}}};
}

rest::Table pending_table() {
  return {.name = "rules_engine_pendingactions",
          .id_column = "uuid",
          .columns =
              {{.name = "uuid", .kind = Kind::uuid, .writable = false},
               {.name = "rule_id", .kind = Kind::uuid},
               {.name = "action_type", .required = true, .orderable = true, .searchable = true},
               {.name = "channel_uuid", .kind = Kind::uuid},
               {.name = "created_on", .kind = Kind::time, .writable = false, .orderable = true},
               {.name = "entity_type", .required = true, .orderable = true},
               {.name = "event_type", .required = true, .orderable = true},
               {.name = "entity_ids", .kind = Kind::json},
               {.name = "metadata", .kind = Kind::json},
               {.name = "error_message", .required = true, .searchable = true},
               {.name = "modified_on", .kind = Kind::time, .writable = false, .orderable = true}},
          .default_order = {{.field = "modified_on", .descending = true}}};
}

// The step that waits on a rule (a wait, or one of its conditions) while its run goes on: such a
// rule stays, since nothing else would end the wait. A wait's rules are made together with the
// step's wait and never start to be waited on later, so a rule found unwaited stays so.
std::optional<std::string> waiting_on_rule(io::Connection& db, std::string_view rule) {
  const io::Result found = db.execute(
      "WITH target AS (SELECT coalesce(r.parent_rule_id, r.uuid) AS top FROM rules_engine_rule AS r"
      " WHERE r.uuid = CASE WHEN $1 ~* '^[0-9a-f]{8}-?([0-9a-f]{4}-?){3}[0-9a-f]{12}$'"
      " THEN $1::uuid END)"
      " SELECT top.name AS wait, s.id AS step, s.name, w.id AS run FROM target"
      " JOIN rules_engine_rule AS top ON top.uuid = target.top AND top.parent_rule_id IS NULL"
      " CROSS JOIN LATERAL json_array_elements(CASE WHEN json_typeof(top.actions) = 'array'"
      " THEN top.actions ELSE '[]'::json END) AS action"
      " JOIN workflow_step AS s ON s.id = CASE WHEN action ->> 'step_id' ~ '^[0-9]{1,18}$'"
      " THEN (action ->> 'step_id')::bigint END"
      " JOIN workflow_workflow AS w ON w.id = s.workflow_id AND w.id::text = action ->> 'wf_id'"
      " WHERE s.status = 'awaiting' AND w.status IN ('incipient', 'active', 'awaiting')"
      " ORDER BY s.id LIMIT 1",
      {rule});
  if (found.empty()) return std::nullopt;
  const io::Row& row = found[0];
  const std::int64_t run = row["run"].integer();
  return fmt::format(
      "The rule cannot be deleted: step '{}' ({}) of run {} waits on the rule '{}'. Terminate run "
      "{} first through POST /wf/workflow/revoke/, or delete the run.",
      row["name"].text(), row["step"].integer(), run, row["wait"].text(), run);
}

rest::Response destroy_rule(const workflow::Services& services, const rest::RecordSet& records,
                            rest::Request& request) {
  const std::string key(request.route_value("pk").value_or(""));
  {
    const io::Database::Lease db = services.database.acquire();
    if (const std::optional<std::string> why = waiting_on_rule(*db, key)) {
      throw rest::HttpError(409, *why);
    }
  }
  return records.destroy(request);
}

// A rule whose condition passes a cap of the evaluation is refused as it is written, with the cap.
void check_condition(const rest::Request& request) {
  const base::Value body = request.json();
  if (!body.is_map()) return;
  try {
    pellix::check_caps(body["trigger_condition"]);
  } catch (const base::Error& error) {
    throw rest::HttpError(
        400, base::Value(base::Map{{"trigger_condition", base::List{error.message()}}}));
  }
}

void add_record_routes(rest::Router& router, const workflow::Services& services,
                       const std::string& prefix, rest::Table table) {
  // The routes share the record set, which lives as long as the router.
  const bool rules = table.name == "rules_engine_rule";
  const auto records = std::make_shared<const rest::RecordSet>(services.database, std::move(table));
  const std::string one = prefix + "{pk}/";
  router.get(prefix, [records](rest::Request& request) { return records->list(request); });
  router.get(one, [records](rest::Request& request) { return records->retrieve(request); });
  if (rules) {
    router.post(prefix, [records](rest::Request& request) {
      check_condition(request);
      return records->create(request);
    });
    router.put(one, [records](rest::Request& request) {
      check_condition(request);
      return records->update(request);
    });
    router.patch(one, [records](rest::Request& request) {
      check_condition(request);
      return records->partial_update(request);
    });
  } else {
    router.post(prefix, [records](rest::Request& request) { return records->create(request); });
    router.put(one, [records](rest::Request& request) { return records->update(request); });
    router.patch(one,
                 [records](rest::Request& request) { return records->partial_update(request); });
  }
  if (rules) {
    router.del(one, [records, &services](rest::Request& request) {
      return destroy_rule(services, *records, request);
    });
  } else {
    router.del(one, [records](rest::Request& request) { return records->destroy(request); });
  }
}

rest::Response post_events(const workflow::Services& services, const rest::Request& request) {
  const base::Value events = request.json();
  if (!events.is_list()) throw rest::HttpError(400, "The events are a list.");
  const std::string task_id =
      services.tasks.submit({.name = std::string(kDispatchTask), .args = base::List{events}});
  return rest::Response::json(
      base::Map{{"message", "The events are queued."}, {"task_id", task_id}}, 202);
}

rest::Response post_retry(const workflow::Services& services, const rest::Request& request) {
  const std::string uuid(*request.route_value("pk"));
  // An id that is no uuid names nothing.
  const bool known = base::is_uuid(uuid) &&
                     models::find_pending_actions(*services.database.acquire(), uuid).has_value();
  if (!known) throw rest::HttpError(404, "No such pending notification.");
  const std::string task_id =
      services.tasks.submit({.name = std::string(kRetryTask), .args = base::List{uuid}});
  return rest::Response::json(base::Map{{"message", "The retry is queued."}, {"task_id", task_id}},
                              202);
}

// What the two tasks share for the life of the worker.
struct TaskState {
  const workflow::Services& services;
  std::unique_ptr<jinja::Environment> jinja;
};

dispatch::Handlers handlers_for(const TaskState& state, const voskel::TaskCall& call,
                                workflow::environment::Expansion& expansion) {
  expansion.deadline = call.deadline;
  return dispatch::standard_handlers(state.services, expansion);
}

}  // namespace

void add_rule_routes(rest::Router& router, const workflow::Services& services) {
  const std::string root(kRoot);
  router.post(root + "rules/events/",
              [&services](rest::Request& request) { return post_events(services, request); });
  // Other methods are refused here, before the rule routes could read the word as a rule's key.
  router.add("", root + "rules/events/",
             [](rest::Request& request) { return rest::method_not_allowed(request, "POST"); });
  router.post(root + "pending-notification/{pk}/retry/",
              [&services](rest::Request& request) { return post_retry(services, request); });
  add_record_routes(router, services, root + "rules/", rule_table());
  add_record_routes(router, services, root + "sandrel/", sandrel_table());
  add_record_routes(router, services, root + "channel/", channel_table());
  add_record_routes(router, services, root + "pending-notification/", pending_table());
}

void register_rule_tasks(voskel::Registry& registry, const workflow::Services& services) {
  const auto state = std::make_shared<const TaskState>(
      TaskState{services, workflow::environment::make_jinja_environment(services)});
  registry.add_plain(std::string(kDispatchTask), [state](const voskel::TaskCall& call) {
    const std::vector<dispatch::Event> events =
        dispatch::read_events(call.required_argument(0, "events"));
    workflow::environment::Expansion expansion{.services = state->services, .jinja = *state->jinja};
    const dispatch::Handlers handlers = handlers_for(*state, call, expansion);
    const auto db = state->services.database.acquire();
    dispatch::keep_directory(*db, events);
    dispatch::dispatch(*db, handlers, events);
    return base::Value();
  });
  registry.add_plain(std::string(kRetryTask), [state](const voskel::TaskCall& call) {
    const base::Value& uuid = call.required_argument(0, "uuid");
    if (!uuid.is_text()) throw base::type_error("a pending notification's uuid is text");
    workflow::environment::Expansion expansion{.services = state->services, .jinja = *state->jinja};
    const dispatch::Handlers handlers = handlers_for(*state, call, expansion);
    const auto db = state->services.database.acquire();
    return base::Value(dispatch::retry_pending(*db, handlers, uuid.as_text()));
  });
}

}  // namespace rules_engine::views
