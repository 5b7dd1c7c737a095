#include "standin/standin.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "gantrel/signing.h"
#include "io/consumer.h"
#include "io/http_client.h"
#include "io/http_server.h"
#include "rest/authentication.h"
#include "rest/paging.h"
#include "rest/router.h"
#include "workflow/models/constants.h"
#include "workflow/utility/record_keys.h"

namespace standin {

namespace {

constexpr int kHandlerThreads = 4;
constexpr base::Logger kLog("standin");
constexpr std::string_view kForwarded = "/api/wf/";
constexpr auto kCallPatience = std::chrono::seconds(40);
// A message that could not be passed on comes back after this long.
constexpr auto kRetryPause = std::chrono::milliseconds(300);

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
  explicit State(const base::Settings& given)
      : settings(given),
        keys(gantrel::Keys::of(given)),
        router(rest::signature_authenticator(given)) {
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
    router.post("/api/peer/run", [this](rest::Request& request) { return peer_run(request); });
    router.post("/api/peer/answer",
                [this](rest::Request& request) { return peer_answer(request); });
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
    if (http.target.starts_with(kForwarded)) return forward(http);
    auto canned_response = canned_answer(http);
    if (!canned_response) return router.handle(std::move(http));
    if (!gantrel::verify(http.method, http.target, http.headers, http.body, keys)) {
      return {.status = 401, .body = R"({"message":"Authentication credentials are wrong."})"};
    }
    return *canned_response;
  }

  // The installation that join() gave. Under `mutex`.
  std::optional<Instance> joined() const {
    const std::scoped_lock lock(mutex);
    return instance;
  }
  Instance joined_or_refuse() const {
    auto found = joined();
    if (!found) throw rest::HttpError(503, "This stand-in stands beside no service.");
    return *found;
  }

  io::HttpResponse send_signed(std::string method, std::string url, const base::Value& body,
                               const base::Value& auth_info = {}) {
    io::HttpRequest out{.method = std::move(method),
                        .target = std::move(url),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = base::to_json(body)};
    gantrel::sign(out, auth_info, keys);
    return http.send(out, {.timeout = kCallPatience});
  }

  // "/api/wf/<rest>" is the service's "/wf/<rest>", asked as the same caller.
  io::HttpResponse forward(const io::HttpRequest& incoming) {
    if (!gantrel::verify(incoming.method, incoming.target, incoming.headers, incoming.body, keys)) {
      return {.status = 401, .body = R"({"message":"Authentication credentials are wrong."})"};
    }
    const auto found = joined();
    if (!found) return {.status = 503, .body = R"({"message":"No service to forward to."})"};
    io::HttpRequest out{
        .method = incoming.method,
        .target = found->service_url + incoming.target.substr(kForwarded.size() - 4),
        .body = incoming.body};
    for (std::string_view name :
         {"Content-Type", "X-User-Email", "X-PB-Owners", "X-Forwarded-For"}) {
      if (const auto value = io::find_header(incoming.headers, name)) {
        out.headers.emplace_back(std::string(name), std::string(*value));
      }
    }
    base::Value auth_info;
    if (const auto user = io::find_header(incoming.headers, "X-User")) {
      auth_info = base::Map{{"user", std::string(*user)}};
    }
    gantrel::sign(out, auth_info, keys);
    try {
      return http.send(out, {.timeout = kCallPatience});
    } catch (const std::exception& error) {
      return {.status = 502,
              .body = base::to_json(base::Map{{"message", std::string(error.what())}})};
    }
  }

  // Hands an answer to the run's waiting step on the service.
  io::HttpResponse resume_on_service(const Instance& at, const base::Value& run,
                                     const base::Value& step, const base::Value& status,
                                     const base::Value& result) {
    if (!run.is_integer()) throw rest::HttpError(400, "The answer names no run (\"peer_wf_id\").");
    const std::string key =
        workflow::utility::encrypt(settings, workflow::utility::KeyOf::run, run.as_integer());
    return send_signed(
        "POST", at.service_url + "/wf/api/workflows/" + key + "/resume/",
        base::Map{{"remote_status", status.is_null() ? base::Value("finished") : status},
                  {"remote_result", result},
                  {"step_id", step}});
  }

  static rest::Response relayed(const io::HttpResponse& answer, int success = 200) {
    const auto body = base::try_parse_json(answer.body);
    return rest::Response::json(body ? *body : base::Value(base::Map{{"message", answer.body}}),
                                answer.status < 300 ? success : answer.status);
  }

  // A peer asks this installation to run one of its playbooks.
  rest::Response peer_run(const rest::Request& request) {
    const Instance at = joined_or_refuse();
    const auto message = body_map(request);
    const base::Value& alias = message["playbook_alias_id"];
    base::Value playbook;
    {
      const std::scoped_lock lock(mutex);
      for (const auto& record : collections["workflows"]) {
        if (alias.truthy() && record["aliasName"] == alias) {
          playbook = record.deep_copy();
          break;
        }
      }
    }
    if (playbook.is_null()) {
      return rest::Response::message(
          fmt::format("No playbook of the tenant {} has the alias {}.", at.tenant, alias.text()),
          404);
    }
    playbook.set("env", message["env"].is_map() ? message["env"] : base::Value(base::Map{}));
    playbook.set(workflow::models::EVAL_INPUT_PARAMS_FROM_ENV, true);
    playbook.set("peer_details", base::Map{{"source", message["source"]},
                                           {"peer_wf_id", message["peer_wf_id"]},
                                           {"step_id", message["step_id"]}});
    kLog.info("running {} for the tenant {}", alias.text(), message["source"].text());
    return relayed(send_signed("POST", at.service_url + "/wf/workflow/start/", playbook), 202);
  }

  // A peer's run has ended: its answer goes to the step that waits for it.
  rest::Response peer_answer(const rest::Request& request) {
    const Instance at = joined_or_refuse();
    const auto message = body_map(request);
    return relayed(resume_on_service(at, message["peer_wf_id"], message["step_id"],
                                     message["status"], message["result"]));
  }

  // The service asks a peer to run a playbook.
  void pass_request(const base::Value& message) {
    const Instance at = joined_or_refuse();
    const std::string destination = message["destination"].text();
    const auto peer = at.peers.find(destination);
    std::string refusal;
    if (peer == at.peers.end()) {
      refusal = fmt::format("No installation serves the tenant {}.", destination);
    } else {
      base::Value sent = message.deep_copy();
      sent.set("source", at.tenant);
      const io::HttpResponse answer = send_signed("POST", peer->second + "/api/peer/run", sent);
      if (answer.status >= 500) {
        throw std::runtime_error(
            fmt::format("the peer {} answered {}", destination, answer.status));
      }
      if (answer.status < 400) return;
      const auto body = base::try_parse_json(answer.body);
      refusal = body && (*body)["message"].is_text() ? (*body)["message"].as_text() : answer.body;
    }
    kLog.warning("the request for the tenant {} fails: {}", destination, refusal);
    const io::HttpResponse answer =
        resume_on_service(at, message["peer_wf_id"], message["step_id"], "failed",
                          base::Map{{"Error message", refusal}});
    if (answer.status >= 500) {
      throw std::runtime_error(fmt::format("the service answered {}", answer.status));
    }
  }

  // The service answers a peer whose request it ran.
  void pass_response(const base::Value& message) {
    const Instance at = joined_or_refuse();
    const std::string destination = message["destination"].text();
    const auto peer = at.peers.find(destination);
    if (peer == at.peers.end()) {
      kLog.warning("an answer for the tenant {}, which no installation serves, is dropped",
                   destination);
      return;
    }
    const io::HttpResponse answer = send_signed("POST", peer->second + "/api/peer/answer", message);
    if (answer.status >= 500) {
      throw std::runtime_error(fmt::format("the peer {} answered {}", destination, answer.status));
    }
    if (answer.status >= 400) {
      kLog.warning("the peer {} refused an answer: {}", destination, answer.body);
    }
  }

  // Passes each message of the queue on, until stopped; one that cannot be passed comes again.
  void relay(const std::stop_token& stop, const std::string& queue,
             void (State::*pass)(const base::Value&)) {
    while (!stop.stop_requested()) {
      try {
        io::RabbitMQConsumer consumer(settings.broker_url, {.name = queue}, 1);
        while (!stop.stop_requested()) {
          const auto delivery = consumer.next(std::chrono::milliseconds(200));
          if (!delivery) continue;
          const auto message = base::try_parse_json(delivery->body);
          bool passed = true;
          if (!message || !message->is_map()) {
            kLog.warning("a message of {} that is no JSON object is dropped", queue);
          } else {
            try {
              (this->*pass)(*message);
            } catch (const std::exception& error) {
              kLog.warning("a message of {} waits: {}", queue, error.what());
              passed = false;
            }
          }
          if (passed) {
            consumer.ack(delivery->tag);
          } else {
            consumer.reject(delivery->tag, true);
            std::this_thread::sleep_for(kRetryPause);
          }
        }
      } catch (const std::exception& error) {
        kLog.warning("the relay of {} starts again: {}", queue, error.what());
        std::this_thread::sleep_for(kRetryPause);
      }
    }
  }

  mutable std::mutex mutex;
  std::map<std::string, std::vector<base::Value>, std::less<>> collections;
  base::Value proxy = default_proxy();
  std::vector<std::pair<std::pair<std::string, std::string>, io::HttpResponse>> canned;
  std::vector<Received> requests;

  std::optional<Instance> instance;

  base::Settings settings;
  gantrel::Keys keys;
  io::ProxyTable proxies;
  io::HttpClient http{proxies};
  rest::Router router;
  // Last, so that they stop before what their handlers use goes away.
  std::unique_ptr<io::HttpServer> server;
  std::vector<std::jthread> relays;
};

Standin::Standin(const base::Settings& settings, const base::Endpoint& listen)
    : state_(std::make_unique<State>(settings)) {
  state_->server = std::make_unique<io::HttpServer>(
      listen, kHandlerThreads, [state = state_.get()](io::HttpRequest request) {
        return state->handle(std::move(request));
      });
}

Standin::~Standin() {
  state_->server.reset();
  state_->relays.clear();
}

void Standin::join(Instance instance) {
  State& state = *state_;
  const std::string requests = "standin." + instance.tenant + ".remote-requests";
  const std::string responses = "standin." + instance.tenant + ".remote-responses";
  io::bind_queue(state.settings.broker_url, {.name = requests}, state.settings.remote_request);
  io::bind_queue(state.settings.broker_url, {.name = responses}, state.settings.remote_response);
  {
    const std::scoped_lock lock(state.mutex);
    state.instance = std::move(instance);
  }
  if (!state.relays.empty()) return;
  state.relays.emplace_back([&state, requests](const std::stop_token& stop) {
    state.relay(stop, requests, &State::pass_request);
  });
  state.relays.emplace_back([&state, responses](const std::stop_token& stop) {
    state.relay(stop, responses, &State::pass_response);
  });
}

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
