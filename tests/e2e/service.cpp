#include "e2e/service.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "gantrel/signing.h"
#include "io/cache.h"
#include "io/http_client.h"
#include "standin/standin.h"
#include "support/servers.h"
#include "voskel/message.h"

extern char** environ;

namespace e2e {
namespace {

// Bodies above this are recorded without their content.
constexpr std::size_t kMaxRecordedBody = std::size_t{4} << 20;

// With BRIMORDEV_ANSWER_LOG naming a folder, every answer of a web process goes into this test
// process's file there, one JSON line each: method, target, status, content type and body.
// tests/e2e/answers_match_api.py holds them to docs/openapi.json once the tests have run.
void record(const std::string& method, const std::string& target,
            const io::HttpResponse& response) {
  static const char* const folder = std::getenv("BRIMORDEV_ANSWER_LOG");
  if (folder == nullptr || *folder == '\0') return;
  static std::mutex mutex;
  const std::scoped_lock lock(mutex);
  static std::ofstream out = [] {
    std::filesystem::create_directories(folder);
    return std::ofstream(std::filesystem::path(folder) / fmt::format("{}.jsonl", ::getpid()),
                         std::ios::app);
  }();
  const bool whole = response.body.size() <= kMaxRecordedBody;
  const base::Map line{
      {"method", method},
      {"target", base::to_valid_utf8(target)},
      {"status", response.status},
      {"content_type", std::string(io::find_header(response.headers, "Content-Type").value_or(""))},
      {"body", whole ? base::Value(base::to_valid_utf8(response.body)) : base::Value()},
      {"whole", whole}};
  out << base::to_json(base::Value(line)) << '\n' << std::flush;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket to find a free port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool found = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!found) throw std::runtime_error("cannot find a free loopback port");
  return ntohs(address.sin_port);
}

}  // namespace

Child::Child(const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& env, const std::string& log,
             const std::string& folder) {
  std::vector<std::string> variables;
  for (const char* keep : {"PATH", "HOME", "LANG"}) {
    if (const char* value = std::getenv(keep))
      variables.push_back(fmt::format("{}={}", keep, value));
  }
  for (const auto& [key, value] : env) variables.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + arguments[0]);
}

Child::~Child() { kill_hard(); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

base::Value Answer::json() const { return base::parse_json(body); }

struct Service::Platform {
  explicit Platform(const base::Settings& settings) : standin(settings) {}
  standin::Standin standin;
};

Service::Service(const std::map<std::string, std::string>& overrides, const test::Slot& slot) {
  folder_ = fmt::format("{}/e2e-{}-{}", std::filesystem::temp_directory_path().string(), ::getpid(),
                        slot.number);
  std::filesystem::create_directories(folder_ + "/tmp");
  port_ = free_port();
  std::map<std::string, std::string> keys = {
      {"DATABASE_URL", slot.database_url},
      {"BROKER_URL", slot.broker_url},
      {"CACHE_URL", slot.cache_url},
      {"APPLIANCE_PUBLIC_KEY", "test-public-key"},
      {"APPLIANCE_PRIVATE_KEY", "test-private-key"},
      {"SECRET_KEY", "test-secret-key"},
      {"GANTREL_URL", "http://127.0.0.1:9"},
      {"HTTP_LISTEN", fmt::format("127.0.0.1:{}", port_)},
      {"LOG_LEVEL", "info"},
      // As scripts/lib/servers.sh configures the test broker.
      {"BROKER_CONSUMER_TIMEOUT", "86400"},
      {"TMP_FILE_ROOT", folder_ + "/tmp"},
  };
  for (auto& [key, value] : overrides) keys[key] = value;
  const auto parse = [&] {
    return base::Settings::parse(base::read_file(BRIMOR_SOURCE_DIR "/config.ini"),
                                 [&](const std::string& key) -> std::optional<std::string> {
                                   const auto found = keys.find(key);
                                   if (found == keys.end()) return std::nullopt;
                                   return found->second;
                                 });
  };
  settings_ = parse();
  platform_ = std::make_unique<Platform>(settings_);
  if (!overrides.contains("GANTREL_URL")) {
    keys["GANTREL_URL"] = fmt::format("http://127.0.0.1:{}", platform_->standin.port());
  }
  settings_ = parse();
  // What `brimor migrate` does for an installation: the slot's vhost starts empty.
  voskel::declare_queues(settings_);
  env_["BRIMOR_CONFIG"] = BRIMOR_SOURCE_DIR "/config.ini";
  for (const auto& [key, value] : keys) env_["BRIMOR_" + key] = value;
}

Service::~Service() {
  children_.clear();
  // BRIMORDEV_KEEP_STATE=1 keeps the processes' logs for a look after the test.
  const char* keep = std::getenv("BRIMORDEV_KEEP_STATE");
  if (keep != nullptr && std::string_view(keep) == "1") return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void Service::start(const std::string& kind) {
  children_.erase(kind);
  children_[kind] = std::make_unique<Child>(std::vector<std::string>{BRIMOR_BINARY, kind}, env_,
                                            log_of(kind), working_directory_);
  if (kind == "web") {
    const bool up = eventually([&] {
      try {
        return call("GET", "/wf/workflow/healthcheck/", "", false).status == 200;
      } catch (const std::exception&) {
        return false;
      }
    });
    if (!up) throw std::runtime_error("brimor web did not come up; see " + log_of(kind));
  }
}

void Service::run_from(const std::string& folder, const std::string& config) {
  working_directory_ = folder;
  env_["BRIMOR_CONFIG"] = config.empty() ? BRIMOR_SOURCE_DIR "/config.ini" : config;
}

standin::Standin& Service::platform() { return platform_->standin; }

Child& Service::process(const std::string& kind) { return *children_.at(kind); }

std::string Service::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void Service::stop(const std::string& kind) { children_.erase(kind); }

std::string Service::log_of(const std::string& kind) const { return folder_ + "/" + kind + ".log"; }

io::HttpResponse Service::send(io::HttpRequest request) {
  static io::ProxyTable no_proxies;
  static io::HttpClient client(no_proxies);
  const std::string target = request.target;
  request.target = fmt::format("http://127.0.0.1:{}{}", port_, target);
  io::HttpResponse response = client.send(request, {.timeout = std::chrono::seconds(30)});
  record(request.method, target, response);
  return response;
}

Answer Service::call(const std::string& method, const std::string& path, const std::string& body,
                     bool sign, io::Headers headers) {
  io::HttpRequest request{.method = method,
                          .target = fmt::format("http://127.0.0.1:{}{}", port_, path),
                          .headers = std::move(headers),
                          .body = body};
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  if (sign) gantrel::sign(request, base::Value(), gantrel::Keys::of(settings_));
  static io::ProxyTable no_proxies;
  static io::HttpClient client(no_proxies);
  const io::HttpResponse response = client.send(request, {.timeout = std::chrono::seconds(30)});
  record(method, path, response);
  return {response.status, response.body};
}

Playbook::Playbook(const std::string& name) {
  definition_ = base::Map{{"@id", "/api/3/workflows/" + name},
                          {"name", name},
                          {"triggerStep", iri("start")},
                          {"steps", base::List{}},
                          {"routes", base::List{}}};
  step("start", base::Map{{"script", "no_op"}});
}

Playbook& Playbook::step(const std::string& id, base::Map arguments) {
  definition_.as_map().find("steps")->as_list().push_back(
      base::Map{{"@id", iri(id)}, {"name", id}, {"arguments", std::move(arguments)}});
  return *this;
}

Playbook& Playbook::chain(const std::vector<std::string>& ids) {
  for (std::size_t at = 1; at < ids.size(); ++at) {
    definition_.as_map().find("routes")->as_list().push_back(
        base::Map{{"sourceStep", iri(ids[at - 1])}, {"targetStep", iri(ids[at])}});
  }
  return *this;
}

std::string Playbook::json() const { return base::to_json(definition_); }

base::Value Outcome::step(const std::string& name) const {
  for (const base::Value& each : run["steps"].items()) {
    if (each["name"] == base::Value(name)) return each;
  }
  return {};
}

std::string start_playbook(Service& on, const std::string& definition) {
  const Answer started = on.call("POST", "/wf/workflow/start/?force_debug=true", definition);
  if (started.status != 200) {
    throw std::runtime_error(
        fmt::format("the start answered {}: {}", started.status, started.body));
  }
  return started.json()["task_id"].text();
}

Outcome run_to_end(Service& on, const std::string& definition, std::chrono::seconds patience) {
  return wait_for_run(on, start_playbook(on, definition), patience);
}

Outcome wait_for_run(Service& on, const std::string& task_id, std::chrono::seconds patience) {
  Outcome outcome;
  const bool ended = eventually(
      [&] {
        const base::Value list = on.call("GET", "/wf/api/workflows/?task_id=" + task_id).json();
        const base::Value& members = list["hydra:member"];
        if (members.items().empty()) return false;
        const std::string status = members.items()[0]["status"].text();
        if (status == "incipient" || status == "active" || status == "awaiting") return false;
        outcome.run = on.call("GET", fmt::format("/wf/api/workflows/{}/",
                                                 members.items()[0]["id"].as_integer()))
                          .json();
        return true;
      },
      patience);
  if (!ended) throw std::runtime_error("the run of task " + task_id + " did not end");
  return outcome;
}

void join_as_peers(Service& here, Service& there) {
  here.platform().join({.tenant = "tenant-a",
                        .service_url = here.url(),
                        .peers = {{"tenant-b", there.platform().url()}}});
  there.platform().join({.tenant = "tenant-b",
                         .service_url = there.url(),
                         .peers = {{"tenant-a", here.platform().url()}}});
  io::Cache(here.settings().cache_url).set("TENANTtenant-b", base::Map{{"isDedicated", true}});
}

void ServiceSuite::start_service(const std::function<void(Service&)>& prepare) {
  service = new Service();
  if (prepare) prepare(*service);
  service->start("web");
  service->start("worker");
}

CountingServer::CountingServer(Answering answer)
    : answer_(std::move(answer)),
      server_({"127.0.0.1", 0}, 8, [this](const io::HttpRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        int count = 0;
        {
          const std::lock_guard lock(mutex_);
          count = ++hits_[path];
        }
        return answer_(path, count);
      }) {}

io::HttpResponse CountingServer::hits_answer(const std::string& /*path*/, int count) {
  return io::HttpResponse{.status = 200,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = fmt::format(R"({{"hits": {}}})", count)};
}

int CountingServer::hits(const std::string& path) {
  const std::lock_guard lock(mutex_);
  return hits_[path];
}

std::string CountingServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", server_.port(), path);
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

}  // namespace e2e
