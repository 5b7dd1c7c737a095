#include "standin/standin.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/time.h"
#include "gantrel/signing.h"
#include "io/http_server.h"
#include "rest/authentication.h"
#include "rest/paging.h"
#include "rest/router.h"

namespace standin {

namespace {

constexpr int kHandlerThreads = 4;

base::Value default_proxy() {
  return base::Map{{"proxies", base::Map{}}, {"noProxy", base::List{}}, {"OTHER", base::List{}}};
}

base::Map default_system_settings() {
  return {
      {"uuid", kSystemSettingsUuid},
      {"publicValues", base::Map{{"recommendation", base::Map{{"strategy", "kervoBased"}}},
                                 {"workflow_log_config", base::Map{{"allow_pb_to_override", true},
                                                                   {"debug", false},
                                                                   {"failed_workflow", true}}}}}};
}

std::string iri(std::string_view collection, std::string_view uuid) {
  return fmt::format("/api/3/{}/{}", collection, uuid);
}

// How a query value reads a field: a text as it is, anything else as JSON.
bool field_equals(const base::Value& field, std::string_view wanted) {
  if (field.is_text()) return field.as_text() == wanted;
  return !field.is_null() && base::to_json(field) == wanted;
}

std::optional<double> as_seconds(const base::Value& value) {
  if (value.is_number()) return value.as_number();
  if (!value.is_text()) return std::nullopt;
  const auto time = base::parse_time(value.as_text());
  if (!time) return std::nullopt;
  return static_cast<double>(time->time_since_epoch().count()) / 1e6;
}

bool filter_holds(const base::Value& field, std::string_view op, const base::Value& wanted) {
  // The platform compares a text filter value with the field's text form: "true" finds true.
  if (op == "eq") {
    return base::loosely_equal(field, wanted) ||
           (wanted.is_text() && field_equals(field, wanted.as_text()));
  }
  if (op == "neq") return !base::loosely_equal(field, wanted);
  const auto left = as_seconds(field);
  const auto right = as_seconds(wanted);
  if (!left || !right) return false;
  if (op == "gte") return *left >= *right;
  if (op == "lte") return *left <= *right;
  if (op == "gt") return *left > *right;
  if (op == "lt") return *left < *right;
  return false;
}

// The record's "@id" and the fields asked for, or the whole record.
base::Value selected(const base::Value& record, const base::Value& fields) {
  if (!fields.is_list()) return record.deep_copy();
  base::Map shown{{"@id", record["@id"]}};
  for (const auto& field : fields.items()) {
    if (const auto* value = record.find(field.text())) shown.set(field.text(), value->deep_copy());
  }
  return shown;
}

rest::Response not_found() { return rest::Response::message("Not found.", 404); }

base::Map body_map(const rest::Request& request) {
  auto body = request.json();
  if (!body.is_map()) throw rest::HttpError(400, "The body must be a JSON object.");
  return body.as_map();
}

}  // namespace

struct Standin::State {
  explicit State(const base::Settings& settings)
      : keys(gantrel::Keys::of(settings)), router(rest::signature_authenticator(settings)) {
    add_routes();
    store("system_settings", default_system_settings());
  }

  void add_routes() {
    router.get("/api/3/proxy", [this](rest::Request&) {
      const std::scoped_lock lock(mutex);
      return rest::Response::json(proxy);
    });
    router.post("/api/query/{collection}",
                [this](rest::Request& request) { return query(request); });
    router.put("/api/3/update/{collection}",
               [this](rest::Request& request) { return bulk_update(request); });
    router.get("/api/3/{collection}", [this](rest::Request& request) { return list(request); });
    router.post("/api/3/bulk/{collection}", [this](rest::Request& request) {
      const auto records = body_map(request)["records"];
      if (!records.is_list()) throw rest::HttpError(400, "The body must hold a list \"records\".");
      const std::scoped_lock lock(mutex);
      base::List stored;
      for (const auto& record : records.as_list()) {
        if (!record.is_map()) throw rest::HttpError(400, "Each record must be a JSON object.");
        stored.push_back(store(*request.route_value("collection"), record.as_map()));
      }
      return rest::Response::json(base::Map{{"records", std::move(stored)}}, 201);
    });
    router.post("/api/3/{collection}", [this](rest::Request& request) {
      const std::scoped_lock lock(mutex);
      return rest::Response::json(store(*request.route_value("collection"), body_map(request)),
                                  201);
    });
    router.get("/api/3/{collection}/{uuid}", [this](rest::Request& request) {
      const std::scoped_lock lock(mutex);
      const auto* found = find(request);
      return found ? rest::Response::json(*found) : not_found();
    });
    router.del("/api/3/delete-with-query/{collection}",
               [this](rest::Request& request) { return delete_with_query(request); });
    router.post("/api/integration/execute/",
                [this](rest::Request& request) { return execute(request); });
    router.post("/api/manual-input-email", [this](rest::Request& request) {
      const std::scoped_lock lock(mutex);
      store("manual_input_emails", body_map(request));
      return rest::Response::json(base::Map{{"message", "The e-mails are queued."}});
    });
    router.put("/api/3/{collection}/{uuid}",
               [this](rest::Request& request) { return change(request, true); });
    router.patch("/api/3/{collection}/{uuid}",
                 [this](rest::Request& request) { return change(request, false); });
    router.del("/api/3/{collection}/{uuid}", [this](rest::Request& request) {
      const std::scoped_lock lock(mutex);
      auto& records = collections[std::string(*request.route_value("collection"))];
      const auto removed = std::erase_if(records, [&](const base::Value& record) {
        return record["uuid"] == base::Value(*request.route_value("uuid"));
      });
      return removed ? rest::Response::empty() : not_found();
    });
  }

  // Under `mutex`. A seeded record may keep a uuid that is a name, as the platform's templates do.
  base::Value store(std::string_view collection, base::Map record, bool keep_uuid = false) {
    const auto& given = record["uuid"];
    const bool kept = given.is_text() &&
                      (base::is_uuid(given.as_text()) || (keep_uuid && !given.as_text().empty()));
    const auto uuid = kept ? given.as_text() : base::random_uuid();
    record.set("@id", iri(collection, uuid));
    record.set("uuid", uuid);
    base::Value stored(std::move(record));
    stored = stored.deep_copy();
    collections[std::string(collection)].push_back(stored);
    return stored.deep_copy();
  }

  // Under `mutex`.
  base::Value* find(const rest::Request& request) {
    const auto found = collections.find(*request.route_value("collection"));
    if (found == collections.end()) return nullptr;
    const base::Value uuid(*request.route_value("uuid"));
    for (auto& record : found->second) {
      if (record["uuid"] == uuid) return &record;
    }
    return nullptr;
  }

  rest::Response list(const rest::Request& request) {
    const std::scoped_lock lock(mutex);
    base::List members;
    const auto found = collections.find(*request.route_value("collection"));
    if (found != collections.end()) {
      for (const auto& record : found->second) {
        const bool matches = std::ranges::all_of(request.query, [&](const auto& pair) {
          return pair.first.starts_with('$') || field_equals(record[pair.first], pair.second);
        });
        if (matches) members.push_back(record.deep_copy());
      }
    }
    const auto total = static_cast<std::int64_t>(members.size());
    const auto limit = request.query_value("$limit");
    if (limit && !limit->empty() && limit->size() < 10 &&
        std::ranges::all_of(*limit, [](char c) { return c >= '0' && c <= '9'; })) {
      members.resize(std::min(members.size(), std::stoul(std::string(*limit))));
    }
    return rest::Response::json(rest::page_body(std::move(members), total));
  }

  // {"filters": [{"field", "operator", "value"}], "logic": "AND", "__selectFields": [...]}. Times
  // compare as epoch seconds, whether given as numbers or as ISO 8601 texts.
  rest::Response query(const rest::Request& request) {
    const auto body = body_map(request);
    const std::scoped_lock lock(mutex);
    base::List members;
    const auto found = collections.find(*request.route_value("collection"));
    if (found != collections.end()) {
      for (const auto& record : found->second) {
        const bool matches = std::ranges::all_of(body["filters"].items(), [&](const auto& filter) {
          return filter_holds(record[filter["field"].text()], filter["operator"].text(),
                              filter["value"]);
        });
        if (matches) members.push_back(selected(record, body["__selectFields"]));
      }
    }
    const auto total = static_cast<std::int64_t>(members.size());
    return rest::Response::json(rest::page_body(std::move(members), total));
  }

  // {"data": [partial records named by "@id"]}: each one's fields are written, null included.
  rest::Response bulk_update(const rest::Request& request) {
    const auto body = body_map(request);
    const std::scoped_lock lock(mutex);
    auto& records = collections[std::string(*request.route_value("collection"))];
    std::int64_t updated = 0;
    for (const auto& partial : body["data"].items()) {
      for (auto& record : records) {
        if (record["@id"] != partial["@id"]) continue;
        for (const auto& [key, value] : partial.entries()) record.set(key, value.deep_copy());
        ++updated;
      }
    }
    return rest::Response::json(base::Map{{"updated", updated}});
  }

  rest::Response change(const rest::Request& request, bool replace) {
    auto fields = body_map(request);
    const std::scoped_lock lock(mutex);
    auto* record = find(request);
    if (!record) return not_found();
    base::Map changed = replace ? base::Map{} : record->as_map();
    changed.update(fields);
    changed.set("@id", (*record)["@id"]);
    changed.set("uuid", (*record)["uuid"]);
    *record = base::Value(std::move(changed)).deep_copy();
    return rest::Response::json(record->deep_copy());
  }

  // Deletes the records that match every "eq" filter of the body, a list query.
  rest::Response delete_with_query(const rest::Request& request) {
    const base::Value query = request.json();
    const std::scoped_lock lock(mutex);
    auto& records = collections[std::string(*request.route_value("collection"))];
    const auto matches = [&](const base::Value& record) {
      if (!query["filters"].is_list()) return false;
      return std::ranges::all_of(query["filters"].as_list(), [&](const base::Value& filter) {
        return filter["operator"] == base::Value("eq") &&
               record[filter["field"].text()] == filter["value"];
      });
    };
    const auto removed = std::erase_if(records, matches);
    return rest::Response::json(base::Map{{"deleted", static_cast<std::int64_t>(removed)}});
  }

  // A connector operation. One whose config names an "agent" is handed to it and answers with
  // the request that the agent will run; any other succeeds at once with its parameters.
  rest::Response execute(const rest::Request& request) {
    const base::Value call = request.json();
    const base::Value& agent = call["config"]["agent"];
    if (agent.truthy()) {
      return rest::Response::json(
          base::Map{{"id", base::random_uuid()},
                    {"agent", agent},
                    {"status", "awaiting"},
                    {"request_payload",
                     base::Map{{"connector", call["connector"]}, {"version", call["version"]}}}});
    }
    return rest::Response::json(
        base::Map{{"status", "Success"}, {"data", call["params"]}, {"message", "Executed"}});
  }

  std::optional<io::HttpResponse> canned_answer(const io::HttpRequest& http) {
    const std::string_view path = std::string_view(http.target).substr(0, http.target.find('?'));
    const std::scoped_lock lock(mutex);
    for (const auto& [key, response] : canned) {
      if (key.first == http.method && key.second == path) return response;
    }
    return std::nullopt;
  }

  io::HttpResponse handle(io::HttpRequest http) {
    Received received{
        .method = http.method, .target = http.target, .headers = http.headers, .body = http.body};
    auto response = answer(std::move(http));
    received.status = response.status;
    const std::scoped_lock lock(mutex);
    requests.push_back(std::move(received));
    return response;
  }

  io::HttpResponse answer(io::HttpRequest http) {
    auto canned_response = canned_answer(http);
    if (!canned_response) return router.handle(std::move(http));
    if (!gantrel::verify(http.method, http.target, http.headers, http.body, keys)) {
      return {.status = 401, .body = R"({"message":"Authentication credentials are wrong."})"};
    }
    return *canned_response;
  }

  mutable std::mutex mutex;
  std::map<std::string, std::vector<base::Value>, std::less<>> collections;
  base::Value proxy = default_proxy();
  std::vector<std::pair<std::pair<std::string, std::string>, io::HttpResponse>> canned;
  std::vector<Received> requests;

  gantrel::Keys keys;
  rest::Router router;
  // Last, so that it stops before what its handlers use goes away.
  std::unique_ptr<io::HttpServer> server;
};

Standin::Standin(const base::Settings& settings, const base::Endpoint& listen)
    : state_(std::make_unique<State>(settings)) {
  state_->server = std::make_unique<io::HttpServer>(
      listen, kHandlerThreads, [state = state_.get()](io::HttpRequest request) {
        return state->handle(std::move(request));
      });
}

Standin::~Standin() { state_->server.reset(); }

std::uint16_t Standin::port() const { return state_->server->port(); }

std::string Standin::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

base::Value Standin::seed(std::string_view collection, base::Map record) {
  const std::scoped_lock lock(state_->mutex);
  return state_->store(collection, std::move(record), true);
}

std::optional<base::Value> Standin::record(std::string_view collection,
                                           std::string_view uuid) const {
  const std::scoped_lock lock(state_->mutex);
  const auto found = state_->collections.find(collection);
  if (found == state_->collections.end()) return std::nullopt;
  for (const auto& record : found->second) {
    if (record["uuid"] == base::Value(uuid)) return record.deep_copy();
  }
  return std::nullopt;
}

std::vector<base::Value> Standin::records(std::string_view collection) const {
  const std::scoped_lock lock(state_->mutex);
  std::vector<base::Value> copies;
  const auto found = state_->collections.find(collection);
  if (found == state_->collections.end()) return copies;
  for (const auto& record : found->second) copies.push_back(record.deep_copy());
  return copies;
}

void Standin::set_proxy(const base::Value& proxy) {
  const std::scoped_lock lock(state_->mutex);
  state_->proxy = proxy.deep_copy();
}

void Standin::answer(std::string method, std::string path, io::HttpResponse response) {
  const std::scoped_lock lock(state_->mutex);
  state_->canned.emplace_back(std::pair(std::move(method), std::move(path)), std::move(response));
}

std::vector<Received> Standin::requests() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->requests;
}

void Standin::clear_requests() {
  const std::scoped_lock lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace standin
