#include "workflow/views/plain_views.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <unistd.h>

#include "fixture.h"

namespace workflow::views::tests {
namespace {

class PlainViews : public ApiTest {
 protected:
  PlainViews() { add_plain_view_routes(router_, world_.services); }

  // The one task that the request queued, taken off the queue.
  voskel::TaskMessage only_queued() {
    std::vector<voskel::TaskMessage> messages;
    io::RabbitMQConsumer consumer(world_.settings.broker_url, voskel::task_queue_spec(), 100);
    while (auto delivery = consumer.next(std::chrono::milliseconds(300))) {
      messages.push_back(voskel::decode(delivery->body));
      consumer.ack(delivery->tag);
    }
    EXPECT_EQ(messages.size(), 1U);
    return messages.empty() ? voskel::TaskMessage{} : messages.front();
  }
};

TEST_F(PlainViews, StartQueuesTheDefinitionWithTheCallersIdentity) {
  const Answer answer = call("POST", "/wf/workflow/start/", R"({"name": "triage", "steps": []})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(keys_of(answer.json), std::vector<std::string>{"task_id"});

  const voskel::TaskMessage task = only_queued();
  EXPECT_EQ(task.name, "workflow.tasks.rep_task");
  EXPECT_EQ(task.task_id, answer.json["task_id"].as_text());
  ASSERT_EQ(task.args.size(), 1U);
  EXPECT_EQ(task.args[0], base::parse_json(R"({"name": "triage", "steps": []})"));
  EXPECT_EQ(task.kwargs.size(), 1U);
  EXPECT_EQ(task.kwargs["auth"],
            base::Value(base::Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}}));
}

TEST_F(PlainViews, GetAndPostStartAlike) {
  const std::string body = R"({"name": "same", "priority": 9})";
  ASSERT_EQ(call("GET", "/wf/workflow/start/", body).status, 200);
  ASSERT_EQ(call("POST", "/wf/workflow/start/", body).status, 200);
  const auto messages = queued();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].args, messages[1].args);
  EXPECT_EQ(base::Value(messages[0].kwargs), base::Value(messages[1].kwargs));
  EXPECT_EQ(messages[0].priority, messages[1].priority);
}

TEST_F(PlainViews, ForceDebugIsSetByAnyNonEmptyQueryValue) {
  struct Case {
    const char* query;
    const char* body;
    base::Value force_debug;  // null: absent
  };
  const Case cases[] = {
      {"?force_debug=false", R"({"name": "a"})", true},
      {"?force_debug=0", R"({"name": "a", "force_debug": false})", true},
      {"?force_debug=", R"({"name": "a", "force_debug": "kept"})", "kept"},
      {"", R"({"name": "a"})", {}},
  };
  for (const Case& each : cases) {
    ASSERT_EQ(call("POST", std::string("/wf/workflow/start/") + each.query, each.body).status, 200);
    const voskel::TaskMessage task = only_queued();
    ASSERT_EQ(task.args.size(), 1U);
    EXPECT_EQ(task.args[0]["force_debug"], each.force_debug) << each.query;
  }
}

TEST_F(PlainViews, PrioritiesResolveOnlyWhenEnabled) {
  struct Case {
    bool enabled;
    const char* body;
    std::optional<int> priority;
  };
  const Case cases[] = {
      {false, R"({"priority": 9})", std::nullopt},
      {true, R"({})", world_.settings.normal_priority},
      {true, R"({"priority": {"itemValue": "Medium"}})",
       world_.settings.priority_picklist_map.at("Medium")},
      {true, R"({"priority": 1})", 1},
      {true, R"({"priority": "High"})", world_.settings.normal_priority},
  };
  for (const Case& each : cases) {
    world_.settings.enable_priority = each.enabled;
    ASSERT_EQ(call("POST", "/wf/workflow/create-and-start/", each.body).status, 200);
    EXPECT_EQ(only_queued().priority, each.priority) << each.body;
  }
}

TEST_F(PlainViews, AnEmptyBodyIsAnEmptyDefinition) {
  const Answer answer = call("POST", "/wf/workflow/start/");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(only_queued().args[0], base::Value(base::Map{}));
}

TEST_F(PlainViews, ADefinitionThatIsNoObjectIsRefusedWhereItMustBeRead) {
  world_.settings.enable_priority = true;
  EXPECT_EQ(call("POST", "/wf/workflow/start/", "[1, 2]").status, 400);
  EXPECT_EQ(call("POST", "/wf/workflow/start/?force_debug=1", "[1, 2]").status, 400);
  EXPECT_TRUE(queued().empty());
}

TEST_F(PlainViews, ADefinitionOverItsLimitsIsRefusedByBothStartsWithTheLimitNamed) {
  world_.settings.playbook_max_bytes = 200;
  world_.settings.playbook_max_steps = 2;
  const std::string three_steps = R"({"name": "big", "steps": [{}, {}, {}]})";
  const std::string too_long = R"({"name": ")" + std::string(200, 'x') + R"("})";
  struct Case {
    std::string body;
    int status;
    std::string named;
  };
  for (const char* path : {"/wf/workflow/start/", "/wf/workflow/create-and-start/"}) {
    for (const Case& each : {Case{three_steps, 400, "PLAYBOOK_MAX_STEPS (2)"},
                             Case{too_long, 413, "PLAYBOOK_MAX_BYTES (200)"}}) {
      const Answer answer = call("POST", path, each.body);
      EXPECT_EQ(answer.status, each.status) << path << " " << each.named;
      EXPECT_THAT(answer.json["message"].text(), testing::HasSubstr(each.named)) << path;
    }
  }
  EXPECT_TRUE(queued().empty());
  // At the limits, a start goes through.
  EXPECT_EQ(call("POST", "/wf/workflow/start/", R"({"name": "two", "steps": [{}, {}]})").status,
            200);
}

TEST_F(PlainViews, CreateAndStartTakesOnlyPost) {
  EXPECT_EQ(call("GET", "/wf/workflow/create-and-start/", "{}").status, 405);
  EXPECT_TRUE(queued().empty());
}

TEST_F(PlainViews, TheOutputFormatIsReadAnewForEachRequest) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / fmt::format("output-{}.json", ::getpid());
  world_.settings.output_format_file = file;
  std::ofstream(file) << R"({"version": 1})";
  EXPECT_EQ(get("/wf/workflow/output/").json, base::parse_json(R"({"version": 1})"));
  std::ofstream(file) << R"({"version": 2})";
  EXPECT_EQ(get("/wf/workflow/output/").json, base::parse_json(R"({"version": 2})"));
  std::ofstream(file) << "not json";
  EXPECT_EQ(get("/wf/workflow/output/").status, 500);
  std::filesystem::remove(file);
  EXPECT_EQ(get("/wf/workflow/output/").status, 500);
}

TEST_F(PlainViews, TheLivenessCheckNeedsNoSignature) {
  const io::HttpResponse answer =
      router_.handle({.method = "GET", .target = "/wf/workflow/healthcheck/?x=1"});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "Brimor is online and hasn't exploded!");
}

TEST_F(PlainViews, TheJobCheckShowsWhatTheTaskQueueKnows) {
  const auto job = [&](const std::string& id) {
    return rest::testing::read(
        router_.handle({.method = "GET", .target = "/wf/workflow/healthcheck/job/" + id + "/"}));
  };
  EXPECT_EQ(job("").status, 404);
  const Answer unknown = job("no-such-task");
  EXPECT_EQ(unknown.json, base::parse_json(R"({"status": "pending", "result": null})"));
  const Answer without = rest::testing::read(
      router_.handle({.method = "GET", .target = "/wf/workflow/healthcheck/job/"}));
  EXPECT_EQ(without.json, base::parse_json(R"({"task_id": 8})"));
}

TEST_F(PlainViews, ARevokeThatSelectsNothingReadableIsRefusedWithTheReason) {
  const models::Workflow active = run({.name = "active", .status = models::Status::active});
  const std::pair<const char*, const char*> cases[] = {
      {R"({"wfLogId": "not-a-number"})", R"('wfLogId' must be a run's id, not "not-a-number".)"},
      {R"({"wfLogId": [1]})", "'wfLogId' must be a run's id, not [1]."},
      {R"({"playbookIRI": 5})", "'playbookIRI' must be a text."}};
  for (const auto& [body, reason] : cases) {
    const Answer refused = call("POST", "/wf/workflow/revoke/", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.message(), reason) << body;
  }
  EXPECT_EQ(models::find_run(db_, active.id)->status, models::Status::active);
}

}  // namespace
}  // namespace workflow::views::tests
