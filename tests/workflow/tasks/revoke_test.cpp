#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "listener.h"
#include "support/threads.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/constants.h"
#include "workflow/models/workflow_input.h"
#include "workflow/tasks/tasks.h"
#include "workflow/views/plain_views.h"

BRIMOR_CONCURRENT_TESTS("Revoke.");

namespace workflow::tasks::testing {
namespace {

using ::testing::UnorderedElementsAre;

class Revoke : public TaskTest {
 protected:
  Revoke() {
    observer.execute_script("TRUNCATE workflow_workflow, workflow_step CASCADE");
    // Notes each item and takes its time, with the family's lock released.
    functions.add({.key = "slow",
                   .name = "slow",
                   .description = "for the tests",
                   .function = [this](builtins::StepCall& call) -> builtins::StepReturn {
                     journal.note("slow");
                     call.context.unlocked(
                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
                     return Value(Map{});
                   }});
  }

  rest::Response revoke(const std::string& body, io::Headers headers = {}) {
    rest::Request request{.method = "POST",
                          .path = "/wf/workflow/revoke/",
                          .target = "/wf/workflow/revoke/",
                          .headers = std::move(headers),
                          .body = body};
    return views::revoke_view(world.services, request);
  }
  static Value answer_of(const rest::Response& response) { return base::parse_json(response.body); }

  models::Workflow run(std::string name, models::Status status, std::optional<std::string> task,
                       std::string iri = "/pb/a") {
    return models::insert(observer, models::Workflow{.name = std::move(name),
                                                     .template_iri = std::move(iri),
                                                     .status = status,
                                                     .task_id = std::move(task),
                                                     .owners = {"public"}});
  }
  models::Step step(const models::Workflow& of, std::string name, models::Status status) {
    return models::insert(
        observer, models::Step{.workflow = of.id, .name = std::move(name), .status = status});
  }

  // The names of the runs that the audit entries name.
  static std::vector<std::string> audited(Listener& audits) {
    std::vector<std::string> names;
    for (const Value& entry : audits.take()) names.push_back(entry["wf_name"].as_text());
    std::ranges::sort(names);
    return names;
  }

  Listener audits{world.settings.broker_url,
                  {.exchange = std::string(gantrel::kAuditExchange),
                   .routing_key = "route.audit.terminate_pb"}};
  Listener inputs{world.settings.broker_url,
                  {.exchange = std::string(gantrel::kNotifierExchange),
                   .routing_key = "route.notifier.manualInput"}};
};

TEST_F(Revoke, SelectsByStatusPlaybookAndRun) {
  struct Case {
    const char* body;  // "{id}" stands for the id of the finished run
    std::vector<std::string> selected;
  };
  const Case cases[] = {
      {"{}", {"active", "awaiting", "incipient"}},
      {R"({"state": "active"})", {"active"}},
      {R"({"state": []})", {"active", "awaiting", "failed", "finished", "incipient"}},
      {R"({"state": null})", {}},
      {R"({"wfLogId": {id}})", {}},
      {R"({"wfLogId": "{id}", "state": ["finished"]})", {"finished"}},
      {R"({"playbookIRI": "/pb/b", "wfLogId": 0})", {"active"}},
      {R"({"playbookIRI": "", "state": "failed"})", {"failed"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.body);
    observer.execute_script("TRUNCATE workflow_workflow CASCADE");
    run("awaiting", models::Status::awaiting, "t-1");
    run("incipient", models::Status::incipient, "t-2");
    run("active", models::Status::active, "t-3", "/pb/b");
    const models::Workflow finished = run("finished", models::Status::finished, "t-4");
    run("failed", models::Status::failed, "t-5");
    std::string body = each.body;
    if (const auto at = body.find("{id}"); at != std::string::npos) {
      body.replace(at, 4, std::to_string(finished.id.value));
    }
    const rest::Response response = revoke(body);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(answer_of(response), Value(Map{{"message", "Success."}}));
    EXPECT_EQ(audited(audits), each.selected);
  }
}

TEST_F(Revoke, EndsTheSelectedRunsAndTheRunsOfTheirTasks) {
  const models::Workflow selected = run("selected", models::Status::active, "t-1", "/pb/x");
  const models::Workflow no_task = run("no task", models::Status::active, std::nullopt, "/pb/x");
  const models::Workflow empty_task = run("empty task", models::Status::awaiting, "", "/pb/x");
  const models::Workflow sibling = run("sibling", models::Status::incipient, "t-1", "/pb/other");
  const models::Workflow untouched =
      run("untouched", models::Status::active, std::nullopt, "/pb/y");
  const models::Workflow untouched_empty =
      run("untouched empty", models::Status::active, "", "/pb/y");
  step(selected, "running", models::Status::active);
  step(selected, "waiting", models::Status::awaiting);
  step(selected, "not yet", models::Status::incipient);
  step(selected, "done", models::Status::finished);
  const auto first = models::insert(
      observer,
      models::WorkflowInput{.workflow = sibling.id, .record = "/api/3/alerts/1", .type = "input"});
  const auto second = models::insert(
      observer,
      models::WorkflowInput{.workflow = sibling.id, .record = "/api/3/alerts/2", .type = "input"});

  const std::string body = R"({"playbookIRI": "/pb/x"})";
  const rest::Response response = revoke(body, {{"X-User", "u-9"}});
  ASSERT_EQ(response.status, 200) << response.body;

  for (const models::Workflow& ended : {selected, no_task, empty_task, sibling}) {
    EXPECT_EQ(stored(ended.id).status, models::Status::terminated) << ended.name;
  }
  EXPECT_EQ(stored(untouched.id).status, models::Status::active);
  EXPECT_EQ(stored(untouched_empty.id).status, models::Status::active);
  EXPECT_THAT(step_statuses(selected.id),
              UnorderedElementsAre("running terminated", "waiting terminated", "not yet incipient",
                                   "done finished"));
  EXPECT_EQ(step_named(selected.id, "waiting").result, Value(errors::qk_wf_43));
  EXPECT_EQ(world.tasks.status("t-1").state, voskel::TaskState::revoked);

  // Every pending input is deleted and announced.
  EXPECT_FALSE(models::find_input(observer, first.id));
  EXPECT_FALSE(models::find_input(observer, second.id));
  std::vector<std::string> announced;
  for (const Value& message : inputs.take()) {
    EXPECT_EQ(message["operation"], Value("Delete")) << base::to_json(message);
    announced.push_back(base::to_json(message));
  }
  EXPECT_EQ(announced.size(), 2U);

  // Only the selection is audited, with the caller's data.
  const std::vector<Value> entries = audits.take();
  ASSERT_EQ(entries.size(), 3U);
  std::vector<std::string> names;
  for (const Value& entry : entries) {
    names.push_back(entry["wf_name"].as_text());
    EXPECT_EQ(entry["user_id"], Value(""));
    EXPECT_EQ(entry["source"], Value("Gantrel"));
    EXPECT_EQ(entry["wf_iri"], Value("/pb/x"));
    EXPECT_EQ(entry["data"], base::parse_json(body));
  }
  EXPECT_THAT(names, UnorderedElementsAre("selected", "no task", "empty task"));
}

TEST_F(Revoke, AuditsTheBodysUserAndTheForwardedSource) {
  run("one", models::Status::active, "t-1");
  ASSERT_EQ(revoke(R"({"user": "/api/3/people/7"})", {{"X-Forwarded-For", "10.0.0.9"}}).status,
            200);
  const std::vector<Value> entries = audits.take();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0]["user_id"], Value("/api/3/people/7"));
  EXPECT_EQ(entries[0]["source"], Value("10.0.0.9"));
}

TEST_F(Revoke, StopsRunsThatLoopWaitOrAreDelayedForGood) {
  start_worker();
  List items;
  for (int i = 0; i < 40; ++i) items.emplace_back(i);
  const Playbook looping = playbook("-loop")
                               .step("loop", "slow", Map{{"for_each", Map{{"item", items}}}})
                               .step("after", "note")
                               .chain({"loop", "after"});
  const Playbook delayed = playbook("-delay")
                               .step("hold", "delay", Map{{"delay", Map{{"seconds", 2}}}})
                               .step("after", "note")
                               .chain({"hold", "after"});
  const Playbook waiting =
      playbook("-wait").step("hold", "park").step("after", "note").chain({"hold", "after"});

  const std::string delayed_task = rep_task(delayed.build());
  const std::string waiting_task = rep_task(waiting.build());
  ASSERT_EQ(wait_for_end(delayed_task).state, voskel::TaskState::success);
  ASSERT_EQ(wait_for_end(waiting_task).state, voskel::TaskState::success);
  const std::string looping_task = rep_task(looping.build());
  ASSERT_TRUE(eventually([&] { return journal.count("slow") >= 2; }));

  for (const Playbook* each : {&looping, &delayed, &waiting}) {
    const rest::Response response =
        revoke(base::to_json(Value(Map{{"playbookIRI", each->iri()}, {"state", List{}}})));
    ASSERT_EQ(response.status, 200) << response.body;
  }
  // The task now reads as revoked; its execution still comes to its end.
  EXPECT_EQ(world.tasks.status(looping_task).state, voskel::TaskState::revoked);
  ASSERT_TRUE(eventually([&] { return ended_tasks.count(looping_task) >= 1; }));
  const std::size_t looped = journal.count("slow");
  EXPECT_LT(looped, 40U);

  // The waiting run is continued as an answered input would continue it.
  const models::Workflow held = run_of(waiting.iri());
  wait_for_end(submit({.name = std::string(EVAL_TASK),
                       .args = {held.id, step_named(held.id, "hold").id},
                       .task_id = "answered"}));
  // The delayed run's continuation falls due meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  for (const Playbook* each : {&looping, &delayed, &waiting}) {
    const models::Workflow after = run_of(each->iri());
    EXPECT_EQ(after.status, models::Status::terminated) << each->iri();
    EXPECT_EQ(step_named(after.id, "after").status, models::Status::incipient) << each->iri();
  }
  EXPECT_EQ(step_named(run_of(looping.iri()).id, "loop").status, models::Status::terminated);
  EXPECT_EQ(journal.count("slow"), looped);
  EXPECT_EQ(journal.count("after"), 0U);
}

TEST_F(Revoke, PurgeEmptiesTheTaskQueue) {
  submit({.name = "workflow.tasks.eval_task", .args = {1}, .task_id = "waiting"});
  rest::Request request{.method = "POST", .path = "/wf/workflow/purge/"};
  const rest::Response response = views::purge_view(world.services, request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(answer_of(response), Value(Map{{"message", "Success."}}));
  EXPECT_EQ(world.tasks.purge(), 0);
}

}  // namespace
}  // namespace workflow::tasks::testing
