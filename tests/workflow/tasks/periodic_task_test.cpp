#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "standin/standin.h"
#include "support/threads.h"
#include "workflow/tasks/tasks.h"

BRIMOR_CONCURRENT_TESTS("PeriodicTask.");

namespace workflow::tasks::testing {
namespace {

using ::testing::StartsWith;

// Schedules that fire playbooks which the stand-in platform holds.
class PeriodicTask : public TaskTest {
 protected:
  PeriodicTask() {
    world.settings.gantrel_url = standin.url();
    start_worker(4);
  }

  // The playbook as the record API keeps it: active, with the uuid that its IRI ends in.
  std::string publish(const Playbook& definition) {
    Value record = definition.build();
    const std::string iri = definition.iri();
    record.set("uuid", iri.substr(iri.rfind('/') + 1));
    record.set("isActive", true);
    standin.seed("workflows", record.as_map());
    return iri;
  }

  std::string fire(Map kwargs) {
    kwargs.set("auth", Map{{"auth_method", "QK HMAC"}, {"user", "scheduler"}});
    return submit({.name = std::string(PERIODIC_TASK), .kwargs = std::move(kwargs)});
  }

  void add_schedule(const std::string& name, const std::string& last_run_at) {
    observer.execute(
        "WITH i AS (INSERT INTO voskel_interval_schedule (every, period) VALUES (1, 'days')"
        " RETURNING id) INSERT INTO voskel_periodic_task (name, task, enabled, interval_id,"
        " last_run_at) SELECT $1, 'workflow.tasks.periodic_task', false, id, $2 FROM i",
        {name, last_run_at});
  }

  standin::Standin standin{world.settings};
};

TEST_F(PeriodicTask, StartsThePlaybookUnderItsOwnTaskIdWithTheScheduleDetails) {
  const std::string iri = publish(playbook().step("start", "park"));
  add_schedule("nightly", "2026-01-02T03:04:05Z");
  const std::string task_id = fire({{"wf_iri", iri},
                                    {"schedule_entry_name", "nightly"},
                                    {"name", "nightly"},
                                    {"schedule_id", "s-1"},
                                    {"last_run_at", "stale"}});
  ASSERT_EQ(wait_for_end(task_id).state, voskel::TaskState::success);

  const models::Workflow run = run_of(iri);
  EXPECT_EQ(run.status, models::Status::awaiting);
  EXPECT_EQ(run.task_id, task_id);
  EXPECT_EQ(step_named(run.id, "start").task_id, task_id);
  EXPECT_EQ(run.env["auth_info"]["user"], Value("scheduler"));
  EXPECT_EQ(run.env["__schedule"],
            Value(Map{{"name", "nightly"}, {"schedule_id", "s-1"}, {"email", nullptr}}));
  EXPECT_THAT(run.env["last_run_at"].as_text(), StartsWith("2026-01-02T03:04:05"));
}

TEST_F(PeriodicTask, AMissingPlaybookEndsQuietlyAndAnOutageFails) {
  const std::string gone = playbook().iri();
  const voskel::TaskStatus missing = wait_for_end(fire({{"wf_iri", gone}}));
  EXPECT_EQ(missing.state, voskel::TaskState::success);
  EXPECT_TRUE(missing.result.is_null());

  standin.answer("POST", "/api/query/workflows", {.status = 503, .body = "down for maintenance"});
  EXPECT_EQ(wait_for_end(fire({{"wf_iri", gone}})).state, voskel::TaskState::failure);
  EXPECT_TRUE(runs_of(gone).empty());
}

TEST_F(PeriodicTask, ExitIfRunningSkipsAFiringWhileTheLastRunWaits) {
  const std::string iri = publish(playbook().step("start", "park"));
  const Map nightly{
      {"wf_iri", iri}, {"name", "nightly"}, {"schedule_id", "s-1"}, {"exit_if_running", true}};
  ASSERT_EQ(wait_for_end(fire(nightly)).state, voskel::TaskState::success);
  const voskel::TaskStatus second = wait_for_end(fire(nightly));
  ASSERT_EQ(second.state, voskel::TaskState::success);
  EXPECT_THAT(second.result.as_text(), StartsWith("QK-WF-37: "));

  const std::vector<models::Workflow> runs = runs_of(iri);
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[0].status, models::Status::awaiting);
  EXPECT_EQ(runs[1].status, models::Status::skipped);
}

}  // namespace
}  // namespace workflow::tasks::testing
