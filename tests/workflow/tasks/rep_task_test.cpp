#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fixture.h"
#include "support/threads.h"
#include "workflow/tasks/tasks.h"

BRIMOR_CONCURRENT_TESTS("RepTask.");

namespace workflow::tasks::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RepTask : public TaskTest {
 protected:
  RepTask() { start_worker(8); }
};

TEST_F(RepTask, BuildsTheRunAndEvaluatesIt) {
  const Playbook definition =
      playbook().step("start", "note").step("hold", "park").chain({"start", "hold"});
  const std::string task_id =
      rep_task(definition.build(), {{"websocket_id", "socket-1"}, {"env", Map{{"kept", 1}}}});
  const voskel::TaskStatus status = wait_for_end(task_id);
  ASSERT_EQ(status.state, voskel::TaskState::success) << status.result;
  EXPECT_EQ(status.result.items().at(1), Value(true));

  const models::Workflow run = run_of(definition.iri());
  EXPECT_EQ(run.status, models::Status::awaiting);
  EXPECT_EQ(run.task_id, task_id);
  EXPECT_THAT(step_statuses(run.id), ElementsAre("start finished", "hold awaiting"));
  EXPECT_EQ(step_named(run.id, "hold").task_id, task_id);
  EXPECT_EQ(run.env["kept"], Value(1));
  EXPECT_EQ(run.env["auth_info"], Value(Map{{"auth_method", "QK HMAC"}, {"user", "caller-uuid"}}));
  EXPECT_EQ(run.env["websocket_id"], Value("socket-1"));
  EXPECT_EQ(run.env["__schedule"], Value(Map{{"email", nullptr}}));
  ASSERT_TRUE(run.env.contains("last_run_at"));
  EXPECT_TRUE(run.env["last_run_at"].is_null());
  EXPECT_THAT(journal.entries(), ElementsAre("start"));
}

TEST_F(RepTask, GivesTheRunTheTaskIdItIsHanded) {
  const Playbook definition = playbook().step("start", "note");
  const std::string task_id = rep_task(definition.build(), {{"task_id", "the-schedule-task"}});
  const voskel::TaskStatus status = wait_for_end(task_id);
  ASSERT_EQ(status.state, voskel::TaskState::success);
  EXPECT_EQ(status.result.items().at(1), Value(false));
  const models::Workflow run = run_of(definition.iri());
  EXPECT_EQ(run.status, models::Status::finished);
  EXPECT_EQ(run.task_id, "the-schedule-task");
  EXPECT_EQ(step_named(run.id, "start").task_id, "the-schedule-task");
}

TEST_F(RepTask, ARefusedDefinitionStoresNothing) {
  const Playbook definition = playbook().step("start", "note").erase("triggerStep");
  const voskel::TaskStatus status = wait_for_end(rep_task(definition.build()));
  EXPECT_EQ(status.state, voskel::TaskState::failure);
  EXPECT_TRUE(runs_of(definition.iri()).empty());
}

TEST_F(RepTask, AScheduleWithoutRecordGivesNoPreviousRunTime) {
  const Playbook definition = playbook().step("start", "park");
  const std::string task_id =
      rep_task(definition.build(),
               {{"schedule_entry_name", "no such schedule"},
                {"schedule_details",
                 Map{{"name", "nightly"},
                     {"auth_info", "secret"},
                     {"last_run_at", "yesterday"},
                     {"inputParameters", Map{{"query", Map{{"email", "a@example.org"}}}}}}}});
  ASSERT_EQ(wait_for_end(task_id).state, voskel::TaskState::success);
  const models::Workflow run = run_of(definition.iri());
  EXPECT_EQ(run.status, models::Status::awaiting);
  EXPECT_TRUE(run.env["last_run_at"].is_null());
  EXPECT_EQ(run.env["__schedule"],
            Value(Map{{"name", "nightly"},
                      {"inputParameters", Map{{"query", Map{{"email", "a@example.org"}}}}},
                      {"email", "a@example.org"}}));
}

TEST_F(RepTask, ExitIfRunningLetsOneRunOfAScheduleStartAtATime) {
  const Playbook definition = playbook().step("start", "park");
  const Map nightly{{"schedule_details",
                     Map{{"name", "nightly"}, {"schedule_id", 7}, {"exit_if_running", true}}}};
  std::vector<std::string> started;
  started.reserve(8);
  for (int start = 0; start < 8; ++start) started.push_back(rep_task(definition.build(), nightly));
  for (const std::string& task_id : started) {
    ASSERT_EQ(wait_for_end(task_id).state, voskel::TaskState::success);
  }
  const std::vector<models::Workflow> runs = runs_of(definition.iri());
  ASSERT_EQ(runs.size(), 8U);
  std::vector<models::Workflow> waiting;
  std::vector<models::Workflow> skipped;
  for (const models::Workflow& run : runs) {
    (run.status == models::Status::skipped ? skipped : waiting).push_back(run);
  }
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(waiting[0].status, models::Status::awaiting);
  // The first run may not have reached its wait when another start saw it.
  const std::string other = fmt::format("with id '{}' is in '", waiting[0].id.value);
  for (const models::Workflow& run : skipped) {
    ASSERT_TRUE(run.result.is_text());
    const std::string message = run.result.as_text();
    EXPECT_THAT(message, StartsWith("QK-WF-37: "));
    EXPECT_THAT(message, HasSubstr(other));
    EXPECT_EQ(run.env["result"], Value(message));
    EXPECT_THAT(run.tags, EndsWith("#warning"));
    EXPECT_THAT(step_statuses(run.id), ElementsAre("start skipped"));
    EXPECT_EQ(step_named(run.id, "start").result, Value(message));
  }

  // Another schedule of the playbook, and a start without exit-if-running, go ahead.
  Map weekly = nightly;
  weekly.set("schedule_details",
             Map{{"name", "weekly"}, {"schedule_id", 8}, {"exit_if_running", true}});
  ASSERT_EQ(wait_for_end(rep_task(definition.build(), weekly)).state, voskel::TaskState::success);
  ASSERT_EQ(wait_for_end(rep_task(definition.build())).state, voskel::TaskState::success);
  const std::vector<models::Workflow> after = runs_of(definition.iri());
  ASSERT_EQ(after.size(), 10U);
  EXPECT_EQ(after[8].status, models::Status::awaiting);
  EXPECT_EQ(after[9].status, models::Status::awaiting);
}

}  // namespace
}  // namespace workflow::tasks::testing
