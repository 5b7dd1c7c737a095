#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"

namespace workflow::views::tests {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using models::Workflow;
using ::testing::HasSubstr;

class Retry : public ApiTest {
 protected:
  Answer retry(models::RunId id) { return get(at(id) + "retry/"); }
};

TEST_F(Retry, ResetsEveryFailedAndTerminatedStepAndQueuesTheRunUnderANewTask) {
  test::bind_queue("texchange.quenta.audit", "retry_audits", "route.audit.retry_failed_pb");
  io::purge_queue(world_.settings.broker_url, "retry_audits");
  const Workflow failed = run({.name = "flaky",
                               .template_iri = "/api/3/workflows/flaky",
                               .status = Status::failed,
                               .env = Map{{"auth_info", Map{}}},
                               .result = Map{{"Error message", "boom"}},
                               .task_id = "old-task",
                               .priority = 0,
                               .tags = "a,b",
                               .graph = Map{{"s", List{}}}});
  const models::Step done = step(failed, "done", {.result = 1, .status = Status::finished});
  const models::Step broke =
      step(failed, "broke", {.result = Map{{"Error message", "x"}}, .status = Status::failed});
  const models::Step cut = step(failed, "cut", {.result = "t", .status = Status::terminated});

  const Answer answered = retry(failed.id);
  ASSERT_EQ(answered.status, 200) << answered.json;
  EXPECT_EQ(answered.json["result"], Value("workflow retry queued"));
  const std::string task_id = answered.json["task_id"].text();
  EXPECT_NE(task_id, "old-task");
  EXPECT_FALSE(task_id.empty());

  for (const models::Step& reset : {broke, cut}) {
    const models::Step after = models::load_step(db_, reset.id);
    EXPECT_EQ(after.status, Status::incipient) << reset.name;
    EXPECT_EQ(after.result, Value(Map{})) << reset.name;
  }
  EXPECT_EQ(models::load_step(db_, done.id).status, Status::finished);
  EXPECT_EQ(models::load_step(db_, done.id).result, Value(1));
  const Workflow after = models::load_run(db_, failed.id);
  EXPECT_EQ(after.status, Status::active);
  EXPECT_EQ(after.result, Value(Map{}));
  EXPECT_EQ(after.tags, "a,b#retriggered");

  const std::vector<voskel::TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].name, "workflow.tasks.eval_task");
  EXPECT_EQ(Value(messages[0].args), Value(List{failed.id.value}));
  EXPECT_EQ(messages[0].task_id, task_id);
  EXPECT_EQ(messages[0].priority, world_.settings.normal_priority);
  {
    // The audit names the playbook.
    io::RabbitMQConsumer consumer(world_.settings.broker_url, {.name = "retry_audits"}, 10);
    const auto delivery = consumer.next(std::chrono::seconds(5));
    ASSERT_TRUE(delivery);
    const Value audit = base::parse_json(delivery->body);
    EXPECT_EQ(audit["wf_iri"], Value("/api/3/workflows/flaky"));
    EXPECT_EQ(audit["wf_name"], Value("flaky"));
    EXPECT_EQ(audit["source"], Value("Gantrel"));
    consumer.ack(delivery->tag);
  }

  // A second retry marks the run once.
  db_.execute("UPDATE workflow_step SET status = 'failed' WHERE id = $1", {broke.id});
  ASSERT_EQ(retry(failed.id).status, 200);
  EXPECT_EQ(models::load_run(db_, failed.id).tags, "a,b#retriggered");
}

TEST_F(Retry, ARunThatCannotBeRetriedIsLeftAsItWas) {
  const struct {
    const char* name;
    Workflow run;
    Status step;
    const char* message;
  } cases[] = {
      {"nothing failed",
       {.status = Status::finished, .env = Map{{"k", 1}}, .graph = Map{{"s", List{}}}},
       Status::finished,
       "QK-WF-39: There is no failed step for the playbook re-triggered"},
      {"logs cleared",
       {.status = Status::failed, .env = Map{}, .graph = Map{}},
       Status::failed,
       "logs were cleared"},
  };
  for (const auto& each : cases) {
    Workflow made = each.run;
    made.tags = "x";
    made.result = Map{{"kept", true}};
    made = run(made);
    const models::Step only = step(made, "only", {.status = each.step});
    const Answer answered = retry(made.id);
    EXPECT_EQ(answered.status, 400) << each.name;
    EXPECT_THAT(answered.json["message"].text(), HasSubstr(each.message)) << each.name;
    const Workflow after = models::load_run(db_, made.id);
    EXPECT_EQ(after.status, each.run.status) << each.name;
    EXPECT_EQ(after.tags, "x") << each.name;
    EXPECT_EQ(after.result, Value(Map{{"kept", true}})) << each.name;
    EXPECT_EQ(models::load_step(db_, only.id).status, each.step) << each.name;
  }
  EXPECT_EQ(retry(models::RunId{987'654}).status, 404);
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace workflow::views::tests
