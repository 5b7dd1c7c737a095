#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gantrel/signing.h"
#include "io/consumer.h"
#include "io/postgres.h"
#include "rest/authentication.h"
#include "rest/calls.h"
#include "support/world.h"
#include "voskel/message.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"
#include "workflow/services.h"
#include "workflow/views/api_routes.h"

namespace workflow::views::tests {

using rest::testing::Answer;

// The API's routes over this process's own servers, called with signed requests; the runs and
// steps are made with the models.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    db_.execute_script("TRUNCATE workflow_workflow, workflow_step CASCADE");
    voskel::declare_queues(world_.settings);
    world_.tasks.purge();
    add_workflow_api_routes(router_, world_.services);
  }

  // Sent as the platform sends it, for the person "u-1".
  Answer call(std::string method, std::string target, std::string body = {},
              io::Headers headers = {}) {
    io::HttpRequest request{.method = std::move(method),
                            .target = std::move(target),
                            .headers = std::move(headers),
                            .body = std::move(body)};
    request.headers.emplace_back("Host", "brimor.test:9191");
    gantrel::sign(request, base::Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}},
                  gantrel::Keys::of(world_.settings));
    return rest::testing::read(router_.handle(std::move(request)));
  }
  Answer get(std::string target, io::Headers headers = {}) {
    return call("GET", std::move(target), {}, std::move(headers));
  }

  models::Workflow run(models::Workflow run) {
    if (run.owners.empty()) run.owners = {"public"};
    return models::insert(db_, std::move(run));
  }
  models::Step step(const models::Workflow& of, std::string name, models::Step step = {}) {
    step.workflow = of.id;
    step.name = std::move(name);
    return models::insert(db_, std::move(step));
  }
  models::Step iteration(const models::Step& loop, models::Step step = {}) {
    step.parent = loop.id;
    step.name = loop.name;
    return models::insert(db_, std::move(step));
  }

  static std::string at(models::RunId id) {
    return "/wf/api/workflows/" + std::to_string(id.value) + "/";
  }
  static std::string at(models::StepId id) {
    return "/wf/api/steps/" + std::to_string(id.value) + "/";
  }

  // The ids of a page's members, in their order.
  static std::vector<std::int64_t> ids_of(const Answer& page) {
    std::vector<std::int64_t> ids;
    for (const base::Value& member : page.json["hydra:member"].items()) {
      ids.push_back(member["id"].as_integer());
    }
    return ids;
  }
  template <class... Records>
  static std::vector<std::int64_t> ids(const Records&... records) {
    return {records.id.value...};
  }
  static std::vector<std::string> keys_of(const base::Value& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.entries()) keys.push_back(key);
    return keys;
  }

  // The messages in the task queue, in the order of delivery; they stay there.
  std::vector<voskel::TaskMessage> queued() {
    std::vector<voskel::TaskMessage> messages;
    io::RabbitMQConsumer consumer(world_.settings.broker_url, voskel::task_queue_spec(), 100);
    while (auto delivery = consumer.next(std::chrono::milliseconds(300))) {
      messages.push_back(voskel::decode(delivery->body));
    }
    return messages;
  }

  test::World world_{test::Platform::none};
  io::Connection db_{world_.settings.database_url};
  rest::Router router_{rest::signature_authenticator(world_.settings)};
};

}  // namespace workflow::views::tests
