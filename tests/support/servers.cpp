#include "support/servers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

namespace test {
namespace {

using Names = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kTemplate = "brimor_template";

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error("test servers: " + text);
}

std::string state_folder() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing changes the environment of a test process.
  const char* state = std::getenv("BRIMORDEV_TEST_STATE");
  if (state == nullptr || *state == '\0') {
    fail(
        "BRIMORDEV_TEST_STATE is not set; run scripts/test, which starts the servers for the "
        "tests");
  }
  return state;
}

// The "export NAME=value" lines of the env file that scripts/lib/servers.sh writes.
Names read_env_file(const std::string& state) {
  std::ifstream file(state + "/env");
  if (!file) fail(fmt::format("{}/env is missing; run scripts/test", state));
  Names names;
  constexpr std::string_view kExport = "export ";
  for (std::string line; std::getline(file, line);) {
    const auto equals = line.find('=');
    if (!line.starts_with(kExport) || equals == std::string::npos) continue;
    names.emplace(line.substr(kExport.size(), equals - kExport.size()), line.substr(equals + 1));
  }
  return names;
}

const std::string& entry(const Names& names, std::string_view name) {
  const auto found = names.find(name);
  if (found == names.end()) fail(fmt::format("the env file has no {}; run scripts/test", name));
  return found->second;
}

// The URL with its last path segment replaced.
std::string with_path(const std::string& url, std::string_view last) {
  return url.substr(0, url.rfind('/') + 1) + std::string(last);
}

// Locks one slot's file for the rest of the process: the descriptor is never closed, and the system
// releases the lock when the process ends, however it ends.
int lock_slot(const std::string& state, int count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    for (int number = 0; number < count; ++number) {
      const std::string path = fmt::format("{}/slots/{}.lock", state, number);
      const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (descriptor < 0) fail(fmt::format("cannot open {}", path));
      if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return number;
      ::close(descriptor);
    }
    if (std::chrono::steady_clock::now() > give_up) {
      fail(fmt::format("all {} slots stayed taken for a minute; run fewer tests at once", count));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void recreate_database(const std::string& server_url, const std::string& name) {
  const std::string url = with_path(server_url, "postgres?connect_timeout=10");
  const std::unique_ptr<PGconn, decltype(&PQfinish)> db(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(db.get()) != CONNECTION_OK) {
    fail(fmt::format("cannot reach PostgreSQL: {}", PQerrorMessage(db.get())));
  }
  PQsetNoticeProcessor(
      db.get(), [](void*, const char*) {}, nullptr);
  for (const std::string& sql : {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name),
                                 fmt::format("CREATE DATABASE {} TEMPLATE {}", name, kTemplate)}) {
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(db.get(), sql.c_str()),
                                                               &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      fail(fmt::format("{}: {}", sql, PQerrorMessage(db.get())));
    }
  }
}

// Empties one database of the server that `server_url`, redis://:password@host:port/n, names.
void empty_cache(const std::string& server_url, int number) {
  const std::string_view url = server_url;
  const auto at = url.rfind('@');
  const auto colon = url.find(':', at);
  const auto slash = url.find('/', at);
  if (!url.starts_with("redis://:") || at == std::string_view::npos || colon == slash) {
    fail("cannot read the cache's URL");
  }
  const std::string password(url.substr(9, at - 9));
  const std::string host(url.substr(at + 1, colon - at - 1));
  const int port = std::stoi(std::string(url.substr(colon + 1, slash - colon - 1)));
  const std::unique_ptr<redisContext, decltype(&redisFree)> redis(
      redisConnectWithTimeout(host.c_str(), port, timeval{.tv_sec = 10, .tv_usec = 0}), &redisFree);
  if (!redis || redis->err != 0) fail("cannot reach Redis");
  const auto command = [&](const char* format, auto... arguments) {
    const std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(redisCommand(redis.get(), format, arguments...)),
        &freeReplyObject);
    if (!reply || reply->type == REDIS_REPLY_ERROR) fail(fmt::format("Redis refused {}", format));
  };
  command("AUTH %s", password.c_str());
  command("SELECT %d", number);
  command("FLUSHDB");
}

std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One call of RabbitMQ's management API; the URL holds the credentials.
void call_broker_api(const std::string& method, const std::string& url, const std::string& body,
                     std::initializer_list<long> accepted) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "content-type: application/json"), &curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &ignore_body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  if (const CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
    fail(fmt::format("cannot reach RabbitMQ's management API: {}", curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (std::find(accepted.begin(), accepted.end(), status) == accepted.end()) {
    fail(fmt::format("RabbitMQ answered {} to {} {}", status, method, url.substr(url.rfind('@'))));
  }
}

// Deletes the vhost with every queue and exchange in it, and makes it anew. The broker answers 500
// now and then while it is busy with other vhosts, so each try that fails is made again.
void recreate_vhost(const std::string& api_url, const std::string& vhost, const std::string& user) {
  constexpr int kTries = 10;
  for (int attempt = 1;; ++attempt) {
    try {
      call_broker_api("DELETE", fmt::format("{}/api/vhosts/{}", api_url, vhost), "", {204, 404});
      call_broker_api("PUT", fmt::format("{}/api/vhosts/{}", api_url, vhost), "", {201, 204});
      call_broker_api("PUT", fmt::format("{}/api/permissions/{}/{}", api_url, vhost, user),
                      R"({"configure": ".*", "write": ".*", "read": ".*"})", {201, 204});
      return;
    } catch (const std::exception&) {
      if (attempt == kTries) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
  }
}

std::string broker_user(const std::string& broker_url) {
  const auto start = broker_url.find("://") + 3;
  return broker_url.substr(start, broker_url.find(':', start) - start);
}

Slot take_slot() {
  const std::string state = state_folder();
  const Names names = read_env_file(state);
  const int count = std::stoi(entry(names, "SERVERS_SLOTS"));
  if (count < 1) fail("the servers have no slots; run scripts/test");
  Slot slot;
  slot.number = lock_slot(state, count);
  const std::string database = fmt::format("brimor_slot{}", slot.number);
  const std::string vhost = fmt::format("slot{}", slot.number);
  const std::string& broker_url = entry(names, "BRIMOR_BROKER_URL");
  slot.database_url = with_path(entry(names, "BRIMOR_DATABASE_URL"), database);
  slot.broker_url = with_path(broker_url, vhost);
  slot.cache_url = with_path(entry(names, "BRIMOR_CACHE_URL"), std::to_string(slot.number));
  recreate_database(slot.database_url, database);
  empty_cache(slot.cache_url, slot.number);
  recreate_vhost(entry(names, "SERVERS_RABBITMQ_ADMIN_URL"), vhost, broker_user(broker_url));
  return slot;
}

}  // namespace

void bind_queue(const std::string& exchange, const std::string& queue,
                const std::string& routing_key) {
  const Slot& own = slot();
  const std::string api_url = entry(read_env_file(state_folder()), "SERVERS_RABBITMQ_ADMIN_URL");
  const std::string vhost = fmt::format("slot{}", own.number);
  // As the publisher declares it, so that its own declaration agrees.
  call_broker_api("PUT", fmt::format("{}/api/exchanges/{}/{}", api_url, vhost, exchange),
                  R"({"type": "topic", "durable": true})", {201, 204});
  call_broker_api("PUT", fmt::format("{}/api/queues/{}/{}", api_url, vhost, queue),
                  R"({"durable": true, "arguments": {"x-max-priority": 9}})", {201, 204});
  call_broker_api("POST",
                  fmt::format("{}/api/bindings/{}/e/{}/q/{}", api_url, vhost, exchange, queue),
                  fmt::format(R"({{"routing_key": "{}"}})", routing_key), {201});
}

const Slot& slot() {
  static const Slot taken = take_slot();
  return taken;
}

const Slot& second_slot() {
  slot();
  static const Slot taken = take_slot();
  return taken;
}

base::Settings settings() {
  const Slot& own = slot();
  const Names overrides = {
      {"DATABASE_URL", own.database_url},
      {"BROKER_URL", own.broker_url},
      {"CACHE_URL", own.cache_url},
      // Nothing listens there: a test that needs the platform starts a stand-in of its own.
      {"GANTREL_URL", "http://127.0.0.1:9"},
      {"APPLIANCE_PUBLIC_KEY", "test-public-key"},
      {"APPLIANCE_PRIVATE_KEY", "test-private-key"},
      {"SECRET_KEY", "test-secret-key"},
  };
  return base::Settings::parse(base::read_file(BRIMOR_CONFIG_INI),
                               [&](const std::string& key) -> std::optional<std::string> {
                                 const auto found = overrides.find(key);
                                 if (found == overrides.end()) return std::nullopt;
                                 return found->second;
                               });
}

}  // namespace test
