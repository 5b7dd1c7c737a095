#include "rules_engine/ombrels/vorlane.h"

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "io/cache.h"

namespace rules_engine::ombrels {
namespace {

using base::List;
using base::Map;
using base::Value;

constexpr base::Logger kLog("rules_engine.ombrels.vorlane");

constexpr std::string_view kSubActionSet = "set";
constexpr std::string_view kSubActionClear = "clear";

constexpr std::chrono::seconds kDay{86400};
constexpr std::chrono::seconds kHour{3600};
constexpr auto kShiftHorizon = std::chrono::days{3};

// Now as query filters want it: 2026-01-31T09:30:00.123456+00:00, without a zero fraction.
std::string filter_time(base::Time time) {
  std::string text = base::to_iso(time);
  if (text.ends_with("Z")) text.pop_back();
  if (text.ends_with(".000000")) text.resize(text.size() - 7);
  return text + "+00:00";
}

double epoch_seconds_with_fraction(base::Time time) {
  return static_cast<double>(time.time_since_epoch().count()) / 1e6;
}

// A cached value counts only when it holds something.
std::optional<Value> cached(io::Cache& cache, std::string_view key) {
  auto value = cache.get(key);
  if (!value || !value->truthy()) return std::nullopt;
  return value;
}

// The collection of /api/3/<collection>/<uuid>, which must be safe in a path.
std::string record_type_of(const Value& record) {
  if (!record.is_map()) throw base::type_error("a record must be a map, not {}", record.repr());
  const Value& iri = record.at("@id");
  if (!iri.is_text()) throw base::type_error("a record's @id must be text, not {}", iri.repr());
  const auto fields = base::split(iri.as_text(), "/");
  if (fields.size() < 4) throw base::value_error("{} is no record IRI", iri.repr());
  return require_segment(Value(fields[3]), "the record type");
}

Value query(const Value& filters, std::initializer_list<const char*> fields) {
  List selected;
  for (const char* field : fields) selected.emplace_back(field);
  return Map{{"filters", filters}, {"logic", "AND"}, {"__selectFields", selected}};
}

Value filter(const char* field, const char* op, const std::string& value) {
  return Map{{"field", field}, {"operator", op}, {"value", value}};
}

bool runs_at(const Value& shift, double now) {
  return shift.at("startDate").as_number() <= now && shift.at("endDate").as_number() >= now;
}

}  // namespace

void VorlaneHandler::handle(Vessard& data) {
  queue_settings_ = get_queue_settings();
  const Value& sub_action = data.action["sub_action"];
  const bool clear = sub_action == Value(kSubActionClear);
  const bool set = sub_action == Value(kSubActionSet);
  if (!clear && !set) {
    kLog.info("No queue change for the sub-action {}", sub_action.repr());
    return;
  }
  std::vector<std::pair<std::string, List>> updates;
  for (const Value& event : data.notification_data.items()) {
    try {
      const Value& record = event.at("data").at("newData");
      auto [body, type] = clear ? prepare_clear_payload(record, data.action)
                                : prepare_update_payload(record, data.action);
      if (!body.truthy() || !body["@id"].truthy()) continue;
      auto found = std::find_if(updates.begin(), updates.end(),
                                [&](const auto& entry) { return entry.first == type; });
      if (found == updates.end()) found = updates.insert(updates.end(), {type, List{}});
      found->second.push_back(std::move(body));
    } catch (const base::Error& error) {
      kLog.error("Passing over a malformed event: {}", error.what());
    }
  }
  make_bulk_requests(updates);
}

void VorlaneHandler::make_bulk_requests(const std::vector<std::pair<std::string, List>>& updates) {
  for (const auto& [type, bodies] : updates) {
    const std::string path = "/api/3/update/" + type;
    for (std::size_t start = 0; start < bodies.size(); start += kBatchSize) {
      const auto end = std::min(bodies.size(), start + kBatchSize);
      const List batch(bodies.begin() + static_cast<std::ptrdiff_t>(start),
                       bodies.begin() + static_cast<std::ptrdiff_t>(end));
      try {
        request(path, "PUT", Map{{"data", batch}});
      } catch (const base::Error& error) {
        kLog.error("Error while updating {} {} records: {}", batch.size(), type, error.what());
      }
    }
  }
}

VorlaneHandler::Payload VorlaneHandler::prepare_clear_payload(const Value& record,
                                                              const Value& action) {
  std::string type = record_type_of(record);
  try {
    const Value& in_queue = record["dqvQueue"];
    if (!in_queue.truthy()) return {nullptr, type};
    if (!in_queue.is_text()) {
      throw base::type_error("a record's dqvQueue must be text, not {}", in_queue.repr());
    }
    const Value& queue = action["queue"];
    if (queue.truthy() && queue != Value(base::last_segment(in_queue.as_text()))) {
      return {nullptr, type};
    }
    return {Map{{"@id", record["@id"]}, {"dqvQueue", nullptr}}, type};
  } catch (const base::Error& error) {
    kLog.error("Error while clearing queue: {}", error.what());
    return {nullptr, type};
  }
}

VorlaneHandler::Payload VorlaneHandler::prepare_update_payload(const Value& record,
                                                               const Value& action) {
  std::string type = record_type_of(record);
  try {
    const Value queue = get_or_set_queue(action["queue"]);
    if (!queue.is_map()) throw base::type_error("the queue is no record: {}", queue.repr());
    Value body = Map{
        {"@id", record["@id"]},
        {"dqvQueue", queue["@id"].truthy() ? queue["@id"]
                                           : Value("/api/3/dqv_queues/" + queue["uuid"].text())}};
    const Value& parameters = queue["assignmentParameters"];
    if (!parameters.truthy()) return {body, type};
    const Value& field = queue_settings_["assigneeFields"][type];
    if (!field.truthy()) return {body, type};

    const Value& method = queue["assignmentMethod"];
    Value assignee;
    if (method == Value("queue_lead")) {
      const Value candidate = queue["leader"].truthy() ? queue["leader"] : Value();
      if (!parameters["requireShift"].truthy() || is_on_shift(candidate)) assignee = candidate;
    } else if (method == Value("round_robin")) {
      assignee = next_round_robin_assignee(queue, parameters);
    }
    if (!assignee.truthy()) {
      const Value& fallback = parameters["secondaryOption"];
      if (fallback == Value("shift_lead")) {
        const auto shifts = get_current_shifts();
        if (!shifts.empty()) assignee = shifts.front()["leader"];
      } else if (fallback == Value("queue_lead")) {
        assignee = queue["leader"];
      }
    }
    if (assignee.truthy()) body.set(field.text(), assignee);
    return {body, type};
  } catch (const base::Error& error) {
    kLog.error("Error while changing queue: {}", error.what());
    return {nullptr, type};
  }
}

Value VorlaneHandler::next_round_robin_assignee(const Value& queue, const Value& parameters) {
  List users = queue["members"].is_null() ? List{} : queue.at("members").deep_copy().as_list();
  filter_users_on_leave(users);
  List eligible;
  if (parameters["requireShift"].truthy()) {
    for (const Value& member : users) {
      if (is_on_shift(member)) eligible.push_back(member);
    }
  } else {
    eligible = std::move(users);
  }
  if (eligible.empty()) return nullptr;
  round_robin_index_ = get_round_robin_index(require_segment(queue["uuid"], "the queue uuid"));
  kLog.info("next round robin: {}", round_robin_index_);
  const auto count = static_cast<std::int64_t>(eligible.size());
  return eligible[static_cast<std::size_t>(((round_robin_index_ % count) + count) % count)];
}

std::int64_t VorlaneHandler::get_round_robin_index(const std::string& queue_uuid) {
  return services_.cache.increment("queue_" + queue_uuid + "_round_robin_index", -1, kDay);
}

Value VorlaneHandler::get_queue_settings() {
  if (auto settings = cached(services_.cache, "queue_settings")) return *settings;
  kLog.debug("Reloading queue settings cache");
  const Value answer = request("/api/3/system_view_templates/qk_queue_management", "GET");
  const Value& config = answer.at("config");
  if (!config.is_list()) throw base::type_error("the queue settings' config is no list");
  Value settings = Map{};
  for (const Value& entry : config.as_list()) {
    if (entry["type"] == Value("velqQueueSettings")) settings = entry;
  }
  services_.cache.set("queue_settings", settings, kDay);
  return settings;
}

Value VorlaneHandler::get_or_set_queue(const Value& queue_uuid) {
  const std::string& uuid = require_segment(queue_uuid, "the queue");
  const std::string key = "queue_" + uuid;
  if (auto queue = cached(services_.cache, key)) return *queue;
  Value queue = request("/api/3/dqv_queues/" + uuid + "?$relationships=true&$export=true", "GET");
  services_.cache.set(key, queue, kDay);
  return queue;
}

Value VorlaneHandler::get_or_set_shifts() {
  if (auto shifts = cached(services_.cache, "shift_cache")) return *shifts;
  kLog.debug("Reloading shift cache");
  const base::Time now = base::now();
  const Value answer =
      request("/api/query/shifts?$export=true&$limit=1000", "POST",
              query(List{filter("endDate", "gte", filter_time(now)),
                         filter("startDate", "lte", filter_time(now + kShiftHorizon))},
                    {"startDate", "endDate", "leader", "users"}));
  Value shifts = answer["hydra:member"];
  services_.cache.set("shift_cache", shifts, kDay);
  return shifts;
}

std::vector<Value> VorlaneHandler::get_current_shifts() {
  const Value shifts = get_or_set_shifts();
  const double now = epoch_seconds_with_fraction(base::now());
  std::vector<Value> running;
  for (const Value& shift : shifts.items()) {
    if (runs_at(shift, now)) running.push_back(shift);
  }
  return running;
}

bool VorlaneHandler::is_on_shift(const Value& user_iri) {
  const Value shifts = get_or_set_shifts();
  const double now = epoch_seconds_with_fraction(base::now());
  bool on_shift = false;
  for (const Value& shift : shifts.items()) {
    if (runs_at(shift, now)) {
      const List& users = shift.at("users").items();
      on_shift = on_shift || std::find(users.begin(), users.end(), user_iri) != users.end();
    }
  }
  return on_shift;
}

void VorlaneHandler::filter_users_on_leave(List& users) {
  const base::Time now = base::now();
  Value leave;
  if (auto stored = cached(services_.cache, "leave_cache")) {
    leave = *stored;
  } else {
    kLog.debug("Reloading leave cache");
    const Value answer = request("/api/query/leave_schedules?$export=true", "POST",
                                 query(List{filter("toDate", "gte", filter_time(now)),
                                            filter("fromDate", "lte", filter_time(now))},
                                       {"toDate", "fromDate", "analyst"}));
    leave = answer["hydra:member"];
    if (leave.is_list() && leave.truthy()) services_.cache.set("leave_cache", leave, kHour);
  }
  for (const Value& absence : leave.items()) {
    const auto found = std::find(users.begin(), users.end(), absence["analyst"]);
    if (found != users.end()) users.erase(found);
  }
}

}  // namespace rules_engine::ombrels
