#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "base/settings.h"
#include "base/value.h"
#include "io/http.h"
#include "io/http_server.h"
#include "support/servers.h"

namespace standin {
class Standin;
}  // namespace standin

namespace e2e {

// One brimor process started by a test, and killed by its pid when the test is done.
class Child {
 public:
  // Runs in `folder`, the repository's root unless told.
  Child(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
        const std::string& log, const std::string& folder = BRIMOR_SOURCE_DIR);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGKILL, or SIGTERM followed by a wait for the process to end.
  void kill_hard();
  int terminate();
  // Waits for the process to end by itself and gives its exit status.
  int wait();

 private:
  pid_t pid_ = -1;
};

struct Answer {
  int status = 0;
  std::string body;
  base::Value json() const;
};

// The real service of this test process: `brimor web` and `brimor worker` started against the
// test's slot and a stand-in for the platform, with the program built beside the tests.
class Service {
 public:
  // `overrides` are settings keys, BRIMOR_<KEY> without the prefix. A second installation beside
  // the first runs on test::second_slot().
  explicit Service(const std::map<std::string, std::string>& overrides = {},
                   const test::Slot& slot = test::slot());
  ~Service();

  // Starts (or restarts) one process kind: "web", "worker", "beat".
  void start(const std::string& kind);
  // The processes started from now on run in `folder`, as an installed service does, and read
  // `config` when one is given instead of the repository's config.ini.
  void run_from(const std::string& folder, const std::string& config = "");
  Child& process(const std::string& kind);
  void stop(const std::string& kind);

  // A request to the web process, signed with the test keys unless `sign` is false.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              bool sign = true, io::Headers headers = {});
  // The raw request, as a client sends it.
  io::HttpResponse send(io::HttpRequest request);

  const base::Settings& settings() const { return settings_; }
  // The stand-in for the platform that the processes call.
  standin::Standin& platform();
  std::string url() const;
  const std::map<std::string, std::string>& env() const { return env_; }
  std::string log_of(const std::string& kind) const;

 private:
  std::map<std::string, std::string> env_;
  base::Settings settings_;
  std::string folder_;
  std::string working_directory_ = BRIMOR_SOURCE_DIR;
  std::uint16_t port_ = 0;
  std::map<std::string, std::unique_ptr<Child>> children_;
  struct Platform;
  std::unique_ptr<Platform> platform_;
};

// A playbook definition: a trigger step named "start", then the steps and routes added.
class Playbook {
 public:
  explicit Playbook(const std::string& name);
  Playbook& step(const std::string& id, base::Map arguments);
  // Routes along the names: chain({"a", "b", "c"}) is a → b → c.
  Playbook& chain(const std::vector<std::string>& ids);
  std::string json() const;
  static std::string iri(const std::string& id) { return "/api/3/workflow_steps/" + id; }

 private:
  base::Value definition_;
};

// What became of a started playbook, once its task is done: the run with its steps by name.
struct Outcome {
  base::Value run;
  base::Value step(const std::string& name) const;
};

// Makes two installations peers: `here` as tenant-a and `there` as tenant-b, which here's cache
// knows as a dedicated tenant.
void join_as_peers(Service& here, Service& there);

// Starts the definition with its step results kept; gives the task id.
std::string start_playbook(Service& on, const std::string& definition);
// Waits for the run of the task to end.
Outcome wait_for_run(Service& on, const std::string& task_id,
                     std::chrono::seconds patience = std::chrono::seconds(30));
// Both.
Outcome run_to_end(Service& on, const std::string& definition,
                   std::chrono::seconds patience = std::chrono::seconds(30));

// The tests of a suite share one installation, whose web and worker processes run from the
// suite's start to its end.
class ServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_service(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  // `prepare` gives the stand-in what the suite needs before the processes start.
  static void start_service(const std::function<void(Service&)>& prepare = {});

  static inline Service* service = nullptr;
};

// A loopback HTTP server that counts the requests to each path (its query left out) and answers
// each with `answer(path, count)`, count taking this request in: by default 200 and
// {"hits": count}.
class CountingServer {
 public:
  using Answering = std::function<io::HttpResponse(const std::string& path, int count)>;
  explicit CountingServer(Answering answer = hits_answer);
  // The default answer.
  static io::HttpResponse hits_answer(const std::string& path, int count);

  int hits(const std::string& path);
  std::string url(const std::string& path) const;

 private:
  Answering answer_;
  std::mutex mutex_;
  std::map<std::string, int> hits_;
  io::HttpServer server_;
};

// Polls `holds` until it is true or `patience` passes.
bool eventually(const std::function<bool()>& holds,
                std::chrono::milliseconds patience = std::chrono::seconds(20));

}  // namespace e2e
