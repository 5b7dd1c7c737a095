#include "workflow/views/schedule_views.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "gantrel/audit.h"
#include "io/postgres.h"
#include "rest/ordering.h"
#include "rest/paging.h"
#include "rest/record_set.h"
#include "rest/search.h"
#include "voskel/schedules.h"
#include "voskel/task_queue.h"
#include "workflow/utility/record_keys.h"
#include "workflow/utility/run_values.h"
#include "workflow/utility/schedule_records.h"
#include "workflow/views/schedule_serializers.h"

namespace workflow::views {
namespace {

using base::List;
using base::Map;
using base::Value;

constexpr std::string_view kPeriodicTask = "workflow.tasks.periodic_task";
constexpr std::string_view kPrefix = "/wf/api/scheduled/";

// The members of the schedule keywords that create writes, in the order in which the missing ones
// follow the client's.
constexpr std::array<std::string_view, 7> kWrittenKeywords = {
    "name",        "description",    "auth", "referenceid", "schedule_entry_name",
    "schedule_id", "exit_if_running"};

// Field errors, as a 400 answer {"field": ["message"]}.
class FieldErrors {
 public:
  void add(std::string_view field, std::string message) {
    errors_.set(field, List{std::move(message)});
  }
  void raise_if_any() const {
    if (!errors_.empty()) throw rest::HttpError(400, Value(errors_));
  }

 private:
  Map errors_;
};

// Why a value cannot be stored in a text field, if it cannot.
std::optional<std::string> text_refusal(const Value& value) {
  if (value.is_null()) return "This field may not be null.";
  if (!value.is_text()) return "Not a valid string.";
  return std::nullopt;
}

// The body's text for `field`, or `otherwise` when the body has none; a value that is no text is
// a field error.
std::string text_or(const Value& body, std::string_view field, std::string otherwise) {
  const Value* value = body.find(field);
  if (value == nullptr) return otherwise;
  if (const std::optional<std::string> refusal = text_refusal(*value)) {
    throw rest::HttpError(400, Value(Map{{std::string(field), List{*refusal}}}));
  }
  return value->as_text();
}

std::int64_t record_id(const Services& services, std::string_view key) {
  try {
    return utility::decrypt(services.settings, utility::KeyOf::schedule, key);
  } catch (const base::Error&) {
    throw rest::HttpError(404, "Not found.");
  }
}

std::optional<Value> load(io::Connection& db, const Services& services, std::int64_t id,
                          bool periodic_only = false) {
  const io::Result found =
      db.execute(std::string(kScheduleSelect) + " WHERE t.id = $1" +
                     (periodic_only ? " AND t.task = $2" : " AND $2::text IS NOT NULL"),
                 {id, kPeriodicTask});
  if (found.empty()) return std::nullopt;
  return schedule_of(services.settings, found[0]);
}

Value load_or_404(io::Connection& db, const Services& services, std::int64_t id) {
  std::optional<Value> schedule = load(db, services, id);
  if (!schedule) throw rest::HttpError(404, "Not found.");
  return *schedule;
}

Value body_map(const rest::Request& request) {
  Value body = request.json();
  if (body.is_null()) body = Map{};
  if (!body.is_map()) throw rest::HttpError(400, "The body must be a JSON object.");
  return body;
}

// The parsed keywords of a stored record, {} when its text is no JSON object.
Value stored_keywords(io::Connection& db, std::int64_t id) {
  const io::Result found =
      db.execute("SELECT kwargs, enabled FROM voskel_periodic_task WHERE id = $1", {id});
  if (found.empty()) throw rest::HttpError(404, "Not found.");
  const std::optional<Value> parsed = base::try_parse_json(found[0]["kwargs"].text());
  return parsed && parsed->is_map() ? *parsed : Value(Map{});
}

void audit(const Services& services, const rest::Request& request, const Value& user_id, Value data,
           std::string_view operation, std::string_view done) {
  const Value name = data["name"];
  const Value entity = data["kwargs"]["schedule_id"];
  services.audit.record(
      "schedule_operations",
      Map{{"user_id", user_id},
          {"data", std::move(data)},
          {"displayName", name},
          {"entityUuid", entity},
          {"source", request.identity ? request.identity->source : std::string("Gantrel")},
          {"operation", operation},
          {"title", fmt::format("Schedule [{}] {}", name.text(), done)}});
}

Value without_id(const Value& schedule) {
  Value copy = schedule.deep_copy();
  copy.as_map().erase("id");
  return copy;
}

// The columns that a write sets, with their values bound, checked as the record's fields.
class Writes {
 public:
  Writes(io::Connection& db, const Value& body) : db_(db), body_(body) {}

  // `required`: a full change must give it.
  void text(std::string_view field, bool required = false) {
    const Value* value = body_.find(field);
    if (value == nullptr) {
      if (required) errors_.add(field, "This field is required.");
      return;
    }
    if (const std::optional<std::string> refusal = text_refusal(*value)) {
      return errors_.add(field, *refusal);
    }
    set(field, value->as_text());
  }
  void boolean(std::string_view field) {
    const Value* value = body_.find(field);
    if (value == nullptr) return;
    if (!value->is_bool()) return errors_.add(field, "Must be a valid boolean.");
    set(field, value->as_bool());
  }
  void priority(const Value& value) {
    if (value.is_null()) return set("priority", std::nullopt);
    if (!value.is_integer()) return errors_.add("priority", "A valid integer is required.");
    set("priority", value.as_integer());
  }
  void time(std::string_view field) {
    const Value* value = body_.find(field);
    if (value == nullptr) return;
    if (value->is_null()) return set(field, std::nullopt);
    const std::optional<base::Time> time =
        value->is_text() ? base::parse_time(value->as_text()) : std::nullopt;
    if (!time) return errors_.add(field, "Datetime has wrong format.");
    set(field, *time);
  }
  void set(std::string_view column, io::Param value) {
    columns_.emplace_back(column);
    values_.push_back(std::move(value));
  }

  // The crontab or interval of the body, found or made; the other is cleared. At most one.
  void schedules() {
    const Value* crontab = body_.find("crontab");
    const Value* interval = body_.find("interval");
    const bool cron_given = crontab != nullptr && !crontab->is_null();
    const bool interval_given = interval != nullptr && !interval->is_null();
    if (cron_given && interval_given) {
      return errors_.add("non_field_errors", "Only one of crontab and interval can be set.");
    }
    if (cron_given) {
      if (!crontab->is_map()) return errors_.add("crontab", "Expected a dictionary of items.");
      try {
        Map spec = crontab->deep_copy().as_map();
        spec.erase("id");
        set("crontab_id", utility::create_cron_schedule(db_, spec)["id"].as_integer());
        set("interval_id", std::nullopt);
      } catch (const base::Error& error) {
        errors_.add("crontab", error.message());
      }
    } else if (interval_given) {
      if (!interval->is_map()) return errors_.add("interval", "Expected a dictionary of items.");
      try {
        set("interval_id",
            utility::create_interval_schedule(db_, interval->as_map())["id"].as_integer());
        set("crontab_id", std::nullopt);
      } catch (const base::Error& error) {
        errors_.add("interval",
                    error.message().empty() ? "A positive count is required." : error.message());
      }
    }
  }

  // Gives the record's id.
  std::int64_t save(std::optional<std::int64_t> id) {
    errors_.raise_if_any();
    set("date_changed", base::now());
    io::Statement statement;
    if (id) {
      std::string assignments;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) assignments += ", ";
        assignments += columns_[i] + " = " + statement.bind(values_[i]);
      }
      statement.sql = "UPDATE voskel_periodic_task SET " + assignments +
                      " WHERE id = " + statement.bind(*id) + " RETURNING id";
    } else {
      std::string names;
      std::string placeholders;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) {
          names += ", ";
          placeholders += ", ";
        }
        names += columns_[i];
        placeholders += statement.bind(values_[i]);
      }
      statement.sql = "INSERT INTO voskel_periodic_task (" + names + ") VALUES (" + placeholders +
                      ") RETURNING id";
    }
    statement.prepare = false;
    try {
      return db_.execute(statement).scalar().integer();
    } catch (const io::SqlError& error) {
      if (error.is_unique_violation()) {
        throw rest::HttpError(
            400, Value(Map{{"name", List{"periodic task with this name already exists."}}}));
      }
      if (error.sqlstate() == "23514") {
        throw rest::HttpError(
            400,
            Value(Map{{"non_field_errors", List{"One of crontab and interval must be set."}}}));
      }
      throw;
    }
  }

 private:
  io::Connection& db_;
  const Value& body_;
  FieldErrors errors_;
  std::vector<std::string> columns_;
  std::vector<io::Param> values_;
};

bool blank(const Value& value) {
  return value.is_null() || (value.is_text() && base::trim(value.as_text()).empty());
}

// A "timezone" means nothing to a crontab that steps its minutes or hours.
void drop_zone_of_steps(Value& crontab) {
  if (!crontab.is_map() || crontab.as_map().empty()) return;
  const auto text_of = [&](std::string_view field) {
    const Value& value = crontab[field];
    if (!value.is_null() && !value.is_text()) {
      throw rest::HttpError(400,
                            Value(Map{{"crontab", List{"The minute and hour must be texts."}}}));
    }
    return value.is_text() ? value.as_text() : std::string();
  };
  if (text_of("hour").find('/') != std::string::npos ||
      text_of("minute").find('/') != std::string::npos) {
    crontab.as_map().erase("timezone");
  }
}

class ScheduleViews {
 public:
  explicit ScheduleViews(const Services& services) : services_(services) {}

  rest::Response list(rest::Request& request) const {
    io::Statement statement;
    const std::string where = selection(request, statement);
    const std::vector<std::string> terms = rest::search_terms(request);
    std::string condition = where;
    if (const std::string found =
            rest::pattern_condition(terms, {"name", "id", "kwargs"}, statement);
        !found.empty()) {
      condition += " AND " + found;
    }
    const rest::PageRequest page = rest::page_request(request);
    const auto order = rest::ordering(request, {"id", "name"});
    const io::Database::Lease db = services_.database.acquire();
    io::Statement count = statement;
    count.sql = "SELECT count(*) FROM voskel_periodic_task AS t WHERE " + condition;
    count.prepare = false;
    std::int64_t total = 0;
    try {
      total = db->execute(count).scalar().integer();
    } catch (const io::SqlError& error) {
      rest::refuse_bad_pattern(error);
    }
    std::string order_sql = rest::order_by_clause(order, "id");
    order_sql = base::replace_all(order_sql, "ORDER BY \"", "ORDER BY t.\"");
    order_sql = base::replace_all(order_sql, ", \"", ", t.\"");
    statement.sql = std::string(kScheduleSelect) +
                    " WHERE t.id IN (SELECT t.id FROM voskel_periodic_task AS t WHERE " +
                    condition + ") " + order_sql + " " + rest::limit_clause(page, statement);
    statement.prepare = false;
    List members;
    for (const io::Row& row : db->execute(statement)) {
      members.push_back(schedule_of(services_.settings, row));
    }
    return rest::Response::json(rest::page_body(std::move(members), total));
  }

  rest::Response retrieve(rest::Request& request) const {
    const std::int64_t id = record_id(services_, *request.route_value("pk"));
    const io::Database::Lease db = services_.database.acquire();
    return rest::Response::json(load_or_404(*db, services_, id));
  }

  rest::Response create(rest::Request& request) const {
    Value body = body_map(request);
    const std::string name = text_or(body, "name", base::replace_all(base::random_uuid(), "-", ""));
    const std::string description = text_or(body, "description", name);
    Value keywords = body.get_or("kwargs", Map{});
    if (!keywords.is_map()) throw rest::HttpError(400, "\"kwargs\" must be a JSON object.");
    keywords = keywords.deep_copy();
    const Value& wf_iri = keywords["wf_iri"];
    if (blank(wf_iri) || !wf_iri.is_text()) {
      throw rest::HttpError(400, Value("wf_iri is required in kwargs."));
    }
    const Value referenceid = keywords["referenceid"];
    const Value exit_if_running = keywords.get_or("exit_if_running", false);
    const Value written[] = {
        name,           description, request.identity ? request.identity->auth_info : Value(),
        referenceid,    name,        base::random_uuid(),
        exit_if_running};
    for (std::size_t i = 0; i < kWrittenKeywords.size(); ++i) {
      keywords.set(kWrittenKeywords[i], written[i]);
    }
    Value crontab = body["crontab"];
    drop_zone_of_steps(crontab);
    body.set("crontab", crontab);
    if (!crontab.truthy() && !body["interval"].truthy()) {
      throw rest::HttpError(400, Value("crontab or interval is required"));
    }
    if (!crontab.truthy()) body.set("crontab", nullptr);
    if (!body["interval"].truthy()) body.set("interval", nullptr);

    const io::Database::Lease db = services_.database.acquire();
    io::Transaction transaction(*db);
    Writes writes(*db, body);
    writes.set("name", name);
    writes.set("description", description);
    writes.set("task", kPeriodicTask);
    writes.set("kwargs", keywords_text(keywords));
    writes.boolean("enabled");
    if (services_.settings.enable_priority) {
      writes.set("priority", utility::resolve_priority(services_.settings, keywords["priority"]));
    } else if (body.contains("priority")) {
      writes.priority(body["priority"]);
    }
    writes.schedules();
    const std::int64_t id = writes.save(std::nullopt);
    const Value saved = load_or_404(*db, services_, id);
    transaction.commit();
    audit(services_, request, saved["kwargs"]["createUser"], without_id(saved), "Create",
          "Created");
    return rest::Response::json(saved, 201);
  }

  rest::Response update(rest::Request& request) const {
    const std::int64_t id = record_id(services_, *request.route_value("pk"));
    Value body = body_map(request);
    const std::string user(request.header("X-User").value_or(""));

    const io::Database::Lease db = services_.database.acquire();
    io::Transaction transaction(*db);
    const Value before = load_or_404(*db, services_, id);
    Value keywords = stored_keywords(*db, id);
    const Value& given = body["kwargs"];
    if (!given.is_null() && !given.is_map()) {
      throw rest::HttpError(400, "\"kwargs\" must be a JSON object.");
    }
    // An empty "kwargs" changes nothing, rather than wiping the keywords that the runs need.
    if (given.truthy()) {
      for (const auto& [key, value] : given.as_map()) {
        if (key != "auth") keywords.set(key, value.deep_copy());
      }
    }
    // The scheduled run finds its record by this name.
    if (body["name"].is_text() && !body["name"].as_text().empty()) {
      keywords.set("schedule_entry_name", body["name"]);
    }

    // PUT replaces the record, so it must give what a record cannot be without; PATCH changes
    // only what it gives.
    const bool full = request.method == "PUT";
    Writes writes(*db, body);
    writes.text("name", full);
    writes.text("description");
    writes.boolean("enabled");
    writes.time("last_run_at");
    writes.set("kwargs", keywords_text(keywords));
    if (services_.settings.enable_priority) {
      writes.set("priority", utility::resolve_priority(services_.settings, keywords["priority"]));
    } else if (body.contains("priority")) {
      writes.priority(body["priority"]);
    }
    writes.schedules();
    writes.save(id);
    const Value saved = load_or_404(*db, services_, id);
    transaction.commit();

    std::string_view operation = "Update";
    std::string_view done = "Updated";
    if (saved["enabled"] != before["enabled"]) {
      const bool started = saved["enabled"].as_bool();
      operation = started ? "Start" : "Stop";
      done = started ? "Started" : "Stopped";
    }
    audit(services_, request, Value(user), without_id(saved), operation, done);
    return rest::Response::json(saved);
  }

  rest::Response destroy(rest::Request& request) const {
    const std::int64_t id = record_id(services_, *request.route_value("pk"));
    const io::Database::Lease db = services_.database.acquire();
    const Value before = load_or_404(*db, services_, id);
    db->execute("DELETE FROM voskel_periodic_task WHERE id = $1", {id});
    audit(services_, request, before["kwargs"]["createUser"], before, "Delete", "Deleted");
    return rest::Response::empty(204);
  }

  rest::Response trigger(rest::Request& request) const {
    const Value body = body_map(request);
    const Value& key = body["id"];
    if (!key.is_text()) throw rest::HttpError(404, "Not found.");
    const std::int64_t id = record_id(services_, key.as_text());
    std::optional<Value> schedule;
    {
      const io::Database::Lease db = services_.database.acquire();
      schedule = load(*db, services_, id, /*periodic_only=*/true);
    }
    // Only a scheduled playbook is fired here, never another periodic job.
    if (!schedule) throw rest::HttpError(404, "Not found.");
    services_.tasks.submit(
        {.name = std::string(kPeriodicTask), .kwargs = (*schedule)["kwargs"].as_map()});
    return rest::Response::message("The associated workflow is successfully triggered");
  }

 private:
  // The list's own selections, over `t`; each narrows the others.
  std::string selection(const rest::Request& request, io::Statement& statement) const {
    std::vector<std::string> conditions = {"true"};
    const auto contains = [&](const std::string& piece) {
      conditions.push_back("strpos(t.kwargs, " + statement.bind(piece) + ") > 0");
    };
    // A value is searched for as the stored text writes it.
    const auto stored = [](std::string_view value) { return keywords_text(Value(value)); };
    if (const auto wf_iri = request.query_value("wf_iri")) {
      const std::string quoted = stored(*wf_iri);
      contains(quoted.substr(1, quoted.size() - 2));
    }
    if (const auto schedule_id = request.query_value("schedule_id")) {
      contains("\"schedule_id\": " + stored(*schedule_id));
    }
    const std::string null_piece = "\"referenceid\": null";
    const std::optional<std::string_view> isnull = request.query_value("referenceid_isnull");
    if (isnull == "true") {
      contains(null_piece);
    } else if (isnull == "false") {
      conditions.push_back("strpos(t.kwargs, " + statement.bind(null_piece) + ") = 0");
    } else if (const auto exact = request.query_value("referenceid_exact");
               exact && !exact->empty()) {
      contains("\"referenceid\": " + stored(*exact));
    }
    if (const auto key = request.query_value("id")) {
      conditions.push_back(id_condition(*key, statement));
    }
    for (const std::string_view field : {"name", "kwargs", "task"}) {
      if (const auto value = request.query_value(field)) {
        conditions.push_back("t." + std::string(field) + " = " + statement.bind(*value));
      }
    }
    if (const auto enabled = request.query_value("enabled")) {
      const std::string word = base::to_lower(*enabled);
      if (word != "true" && word != "false" && word != "1" && word != "0") {
        throw rest::HttpError(400, Value(Map{{"enabled", List{"Enter a valid boolean."}}}));
      }
      conditions.push_back("t.enabled = " + statement.bind(word == "true" || word == "1"));
    }
    return base::join(conditions, " AND ");
  }

  // A key that names no schedule selects none.
  std::string id_condition(std::string_view key, io::Statement& statement) const {
    try {
      return "t.id = " +
             statement.bind(utility::decrypt(services_.settings, utility::KeyOf::schedule, key));
    } catch (const base::Error&) {
      return "false";
    }
  }

  const Services& services_;
};

rest::Table crontab_table() {
  std::vector<rest::Column> columns = {{.name = "id",
                                        .kind = rest::Kind::integer,
                                        .writable = false,
                                        .orderable = true,
                                        .searchable = true,
                                        .filterable = true}};
  for (const char* field :
       {"minute", "hour", "day_of_week", "day_of_month", "month_of_year", "timezone"}) {
    columns.push_back({.name = field});
  }
  return {.name = "voskel_crontab_schedule",
          .columns = std::move(columns),
          .default_order = {{.field = "id"}},
          .search_by_pattern = true};
}

rest::Table interval_table() {
  return {.name = "voskel_interval_schedule",
          .columns = {{.name = "id",
                       .kind = rest::Kind::integer,
                       .writable = false,
                       .orderable = true,
                       .searchable = true,
                       .filterable = true},
                      {.name = "every", .kind = rest::Kind::integer, .required = true},
                      {.name = "period", .required = true}},
          .default_order = {{.field = "id"}},
          .search_by_pattern = true};
}

// A crontab that beat could read, in a zone of the time-zone database: checked before it is
// written, together with what the record holds already.
void check_crontab(io::Database& database, const rest::Request& request) {
  const Value body = body_map(request);
  voskel::CrontabSpec spec;
  if (const auto key = request.route_value("pk")) {
    const std::optional<std::int64_t> id = Value(std::string(*key)).to_integer();
    if (!id) return;  // the record set answers 404
    const io::Database::Lease db = database.acquire();
    const io::Result found =
        db->execute("SELECT * FROM voskel_crontab_schedule WHERE id = $1", {*id});
    if (found.empty()) return;
    spec = {.minute = found[0]["minute"].text(),
            .hour = found[0]["hour"].text(),
            .day_of_week = found[0]["day_of_week"].text(),
            .day_of_month = found[0]["day_of_month"].text(),
            .month_of_year = found[0]["month_of_year"].text(),
            .timezone = found[0]["timezone"].text()};
  }
  const std::pair<const char*, std::string*> fields[] = {{"minute", &spec.minute},
                                                         {"hour", &spec.hour},
                                                         {"day_of_week", &spec.day_of_week},
                                                         {"day_of_month", &spec.day_of_month},
                                                         {"month_of_year", &spec.month_of_year},
                                                         {"timezone", &spec.timezone}};
  FieldErrors errors;
  for (const auto& [field, target] : fields) {
    const Value& value = body[field];
    if (value.is_null()) continue;
    if (!value.is_text()) {
      errors.add(field, "Not a valid string.");
      continue;
    }
    *target = value.as_text();
  }
  errors.raise_if_any();
  try {
    const voskel::Crontab checked(spec);
  } catch (const base::Error& error) {
    throw rest::HttpError(400, Value(Map{{"non_field_errors", List{error.message()}}}));
  }
}

void add_record_routes(rest::Router& router, const std::string& prefix,
                       const std::shared_ptr<const rest::RecordSet>& records,
                       const std::function<void(const rest::Request&)>& check) {
  const auto checked = [records, check](auto call) {
    return [records, check, call](rest::Request& request) {
      if (check) check(request);
      return ((*records).*call)(request);
    };
  };
  router.get(prefix, [records](rest::Request& request) { return records->list(request); });
  router.post(prefix, checked(&rest::RecordSet::create));
  const std::string one = prefix + "{pk}/";
  router.get(one, [records](rest::Request& request) { return records->retrieve(request); });
  router.put(one, checked(&rest::RecordSet::update));
  router.patch(one, checked(&rest::RecordSet::partial_update));
  router.del(one, [records](rest::Request& request) { return records->destroy(request); });
}

}  // namespace

void add_schedule_routes(rest::Router& router, const Services& services) {
  const auto views = std::make_shared<const ScheduleViews>(services);
  const auto bind = [views](rest::Response (ScheduleViews::*call)(rest::Request&) const) {
    return [views, call](rest::Request& request) { return ((*views).*call)(request); };
  };
  const std::string prefix(kPrefix);
  router.get(prefix, bind(&ScheduleViews::list));
  router.post(prefix, bind(&ScheduleViews::create));
  router.post(prefix + "trigger-now/", bind(&ScheduleViews::trigger));
  // Other methods are refused here, before the record routes could read the word as a key.
  router.add("", prefix + "trigger-now/",
             [](rest::Request& request) { return rest::method_not_allowed(request, "POST"); });
  router.get(prefix + "{pk}/", bind(&ScheduleViews::retrieve));
  router.put(prefix + "{pk}/", bind(&ScheduleViews::update));
  router.patch(prefix + "{pk}/", bind(&ScheduleViews::update));
  router.del(prefix + "{pk}/", bind(&ScheduleViews::destroy));

  add_record_routes(
      router, "/wf/api/crontab-schedule/",
      std::make_shared<const rest::RecordSet>(services.database, crontab_table()),
      [&services](const rest::Request& request) { check_crontab(services.database, request); });
  add_record_routes(router, "/wf/api/interval-schedule/",
                    std::make_shared<const rest::RecordSet>(services.database, interval_table()),
                    nullptr);
}

}  // namespace workflow::views
