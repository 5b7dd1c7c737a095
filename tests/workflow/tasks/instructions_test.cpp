#include "workflow/tasks/instructions.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "gantrel/notifier.h"
#include "gantrel/signing.h"
#include "io/consumer.h"
#include "listener.h"
#include "rest/authentication.h"
#include "rest/calls.h"
#include "support/threads.h"
#include "workflow/tasks/maintenance.h"
#include "workflow/views/api_routes.h"

BRIMOR_CONCURRENT_TESTS("Instructions.");

namespace workflow::tasks::testing {
namespace {

using ::testing::ElementsAre;

// The API, a worker with the maintenance jobs and the relay of instructions between them.
class Instructions : public TaskTest {
 protected:
  Instructions() {
    world.settings.database_folder = "/";
    io::declare_queue(world.settings.broker_url, instruction_queue_spec());
    register_maintenance_tasks(registry, world.services);
    views::add_workflow_api_routes(router, world.services);
    start_worker(2);
    relaying = std::thread([this] { relay.run(); });
  }
  ~Instructions() override {
    relay.stop();
    relaying.join();
  }

  rest::testing::Answer call(std::string method, std::string target, std::string body) {
    io::HttpRequest request{.method = std::move(method),
                            .target = std::move(target),
                            .headers = {{"Host", "brimor.test"}, {"X-Forwarded-For", "10.1.2.3"}},
                            .body = std::move(body)};
    gantrel::sign(request, Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}},
                  gantrel::Keys::of(world.settings));
    return rest::testing::read(router.handle(std::move(request)));
  }

  // The statuses that clients hear of `operation`, until `last` comes.
  std::vector<std::string> heard(Listener& listener, const std::string& last) {
    std::vector<std::string> statuses;
    eventually([&] {
      for (const Value& each : listener.take()) statuses.push_back(each["status"].text());
      return !statuses.empty() && statuses.back() == last;
    });
    return statuses;
  }

  // A copy of every instruction that the API publishes.
  Listener published{world.settings.broker_url, instruction_route()};
  rest::Router router{rest::signature_authenticator(world.settings)};
  InstructionRelay relay{world.services};
  std::thread relaying;
};

TEST_F(Instructions, AVacuumRequestRunsFromTheCallToItsNotification) {
  Listener started{world.settings.broker_url,
                   {.exchange = std::string(gantrel::kNotifierExchange),
                    .routing_key = "route.notifier.wfvacuum"}};
  Listener done{world.settings.broker_url,
                {.exchange = std::string(gantrel::kNotifierExchange),
                 .routing_key = "route.notifier.wfVacuum"}};
  const rest::testing::Answer answer =
      call("POST", "/wf/api/workflows/auto_vacuum/", R"({"userId": "body user"})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json,
            Value(Map{{"result", "vacuum on workflow logs started"}, {"status", "started"}}));
  // The caller's X-User wins over the body's.
  EXPECT_EQ(published.take(),
            std::vector<Value>{
                Value(Map{{"userId", "u-1"}, {"source", "10.1.2.3"}, {"action", "full_vacuum"}})});
  EXPECT_THAT(heard(started, "inprogress"), ElementsAre("inprogress"));
  EXPECT_THAT(heard(done, "completed"), ElementsAre("completed"));
}

TEST_F(Instructions, APurgeRequestRunsFromTheCallToItsNotification) {
  Listener purged{world.settings.broker_url,
                  {.exchange = std::string(gantrel::kNotifierExchange),
                   .routing_key = "route.notifier.wfPurge"}};
  const models::RunId old =
      observer
          .execute(
              "INSERT INTO workflow_workflow (name, created) VALUES ('old', '1990-01-01')"
              " RETURNING id")
          .scalar()
          .id<models::RunId>();
  const rest::testing::Answer answer =
      call("DELETE", "/wf/api/workflows/delete/", R"({"date": "1991-01-01", "action": "x"})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json, Value(Map{{"result", "deleting workflows"}}));
  EXPECT_EQ(published.take(),
            std::vector<Value>{Value(Map{
                {"date", "1991-01-01"}, {"action", "clean_workflow"}, {"source", "10.1.2.3"}})});
  EXPECT_THAT(heard(purged, "completed"), ElementsAre("completed"));
  EXPECT_FALSE(models::find_run(observer, old));

  // The body is not checked here: the purge itself refuses a request without a mode.
  EXPECT_EQ(call("DELETE", "/wf/api/workflows/delete/", "{}").status, 200);
  EXPECT_THAT(heard(purged, "failed"), ElementsAre("failed"));
}

}  // namespace
}  // namespace workflow::tasks::testing
