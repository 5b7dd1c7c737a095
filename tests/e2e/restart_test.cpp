// The service across restarts of its own servers: nothing that was accepted is lost, and every
// process finds its servers again by itself.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/core.h>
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

}  // namespace
}  // namespace e2e
