// The service across restarts of its own servers: nothing that was accepted is lost, and every
// process finds its servers again by itself.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/service.h"
#include "io/cache.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"

namespace e2e {
namespace {

// PostgreSQL, RabbitMQ and Redis of this test alone, since it restarts them.
class PrivateServers {
 public:
  PrivateServers()
      : state_(fmt::format("{}/brimor-restart-{}", std::filesystem::temp_directory_path().string(),
                           ::getpid())) {
    std::filesystem::create_directories(state_);
    std::filesystem::permissions(state_, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec);
    run("servers_start");
    std::ifstream env(state_ + "/env");
    for (std::string line; std::getline(env, line);) {
      const auto equals = line.find('=');
      if (!line.starts_with("export BRIMOR_") || equals == std::string::npos) continue;
      const std::string key = line.substr(14, equals - 14);
      if (key == "DATABASE_URL" || key == "BROKER_URL" || key == "CACHE_URL") {
        urls_[key] = line.substr(equals + 1);
      }
    }
  }
  ~PrivateServers() {
    run("servers_stop", "discard");
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }

  // Stops and starts all three, keeping their data.
  void restart() {
    run("servers_stop");
    run("servers_start");
  }
  const std::map<std::string, std::string>& urls() const { return urls_; }

 private:
  void run(const std::string& function, const std::string& extra = "") {
    const std::string command =
        fmt::format("bash -c 'source {}/scripts/lib/servers.sh && {} {} {}' >>{}/servers.log 2>&1",
                    BRIMOR_SOURCE_DIR, function, state_, extra, state_);
    if (std::system(command.c_str()) != 0) {
      throw std::runtime_error(function + " failed; see " + state_ + "/servers.log");
    }
  }

  std::string state_;
  std::map<std::string, std::string> urls_;
};

TEST(Restarts, ADelayedTaskSurvivesARestartOfEverythingAndEveryProcessReconnects) {
  PrivateServers servers;
  Service service(servers.urls());
  Child migrate({BRIMOR_BINARY, "migrate"}, service.env(), service.log_of("migrate"));
  ASSERT_TRUE(eventually([&] { return !migrate.running(); }));
  service.start("web");
  service.start("worker");

  io::Database database(service.settings().database_url);
  io::Cache cache(service.settings().cache_url);
  io::RabbitMQPublisher publisher(service.settings().broker_url);
  voskel::Outbox outbox(database, publisher);
  voskel::TaskQueue tasks(service.settings(), database, cache, publisher, outbox);
  const std::string delayed = tasks.submit({.name = "workflow.tasks.rep_task",
                                            .args = {base::Map{{"name", "later"}}},
                                            .start_time = base::now() + std::chrono::seconds(6)});
  {
    // It waits in the outbox, not on a worker.
    auto db = database.acquire();
    EXPECT_EQ(db->execute("SELECT count(*) FROM voskel_outbox").scalar().integer(), 1);
  }

  service.process("worker").kill_hard();
  servers.restart();
  service.start("worker");

  EXPECT_TRUE(eventually(
      [&] {
        const Answer job = service.call(
            "GET", fmt::format("/wf/workflow/healthcheck/job/{}/", delayed), "", false);
        return job.status == 200 && job.json()["status"] != base::Value("pending");
      },
      std::chrono::seconds(60)))
      << "the delayed task never ran";

  // The web process that lived through the restart queues and reports again.
  Answer started;
  EXPECT_TRUE(eventually([&] {
    started = service.call("POST", "/wf/workflow/start/", R"({"name": "after"})");
    return started.status == 200;
  })) << started.body;
  EXPECT_TRUE(service.process("web").running());
}

// How often the worker log says that a step began.
int began(const Service& service, const std::string& step) {
  std::ifstream log(service.log_of("worker"));
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Executing step " + step + " (") != std::string::npos) ++count;
  }
  return count;
}

TEST(Restarts, AStepWhoseArgumentsKeepKillingTheWorkerCarriesTheFailureItself) {
  Service service;
  service.start("web");
  service.start("worker");
  // Arguments that keep the worker busy for seconds while they are expanded.
  base::Map arguments{{"script", "no_op"}};
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    arguments.set(name,
                  "{% for i in range(3000) %}{% for j in range(3000) %}{% endfor %}{% endfor %}");
  }
  const std::string task_id =
      start_playbook(service, Playbook("deadly")
                                  .step("first", base::Map{{"script", "no_op"}})
                                  .step("deadly", std::move(arguments))
                                  .step("last", base::Map{{"script", "no_op"}})
                                  .chain({"start", "first", "deadly", "last"})
                                  .json());
  // The message comes again after each of five deaths, and fails its run at the sixth start.
  for (int start = 1; start <= 5; ++start) {
    ASSERT_TRUE(eventually([&] { return began(service, "deadly") == start; })) << start;
    service.process("worker").kill_hard();
    service.start("worker");
  }
  const Outcome outcome = wait_for_run(service, task_id, std::chrono::seconds(60));
  EXPECT_EQ(outcome.run["status"], base::Value("failed"));
  EXPECT_THAT(outcome.run["result"]["Error message"].text(), testing::HasSubstr("WorkerLostError"));
  EXPECT_EQ(outcome.step("deadly")["status"], base::Value("failed"));
  EXPECT_EQ(outcome.step("deadly")["result"], outcome.run["result"]);
  EXPECT_EQ(outcome.step("start")["status"], base::Value("finished"));
  EXPECT_EQ(outcome.step("first")["status"], base::Value("finished"));
  EXPECT_EQ(outcome.step("last")["status"], base::Value("incipient"));
  // Nothing that was committed ran again.
  EXPECT_EQ(began(service, "first"), 1);
}

}  // namespace
}  // namespace e2e
