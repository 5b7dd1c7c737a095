#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "gantrel/audit.h"
#include "listener.h"
#include "support/threads.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/constants.h"
#include "workflow/tasks/maintenance.h"

BRIMOR_CONCURRENT_TESTS("Watchdog.ARunThatMovesOnMeanwhileKeepsItsInputsAndIsNotAudited");

namespace workflow::tasks::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs, steps and inputs written straight into the tables, at times long before any other test's.
class Watchdog : public TaskTest {
 protected:
  Watchdog() { world.settings.voskel_task_time_limit = seconds(600); }

  models::RunId run(std::string_view status, base::Time modified) {
    return observer
        .execute(
            "INSERT INTO workflow_workflow (name, status, modified) VALUES ('r', $1, $2)"
            " RETURNING id",
            {status, modified})
        .scalar()
        .id<models::RunId>();
  }
  std::int64_t step(models::RunId run, std::string_view status, base::Time modified) {
    return observer
        .execute(
            "INSERT INTO workflow_step (workflow_id, name, status, modified)"
            " VALUES ($1, 's', $2, $3) RETURNING id",
            {run, status, modified})
        .scalar()
        .integer();
  }
  void input(models::RunId run, base::Time timeout) {
    observer.execute("INSERT INTO workflow_workflowinput (workflow_id, timeout) VALUES ($1, $2)",
                     {run, timeout});
  }
  std::string status_of(std::string_view table, std::int64_t id) {
    return observer.execute("SELECT status FROM " + std::string(table) + " WHERE id = $1", {id})
        .scalar()
        .text();
  }
  std::int64_t inputs_of(models::RunId run) {
    return observer
        .execute("SELECT count(*) FROM workflow_workflowinput WHERE workflow_id = $1", {run})
        .scalar()
        .integer();
  }

  const base::Time now = base::from_epoch_seconds(978'307'200);  // 2001-01-01
  // The window: 2 h 10 min to 10 min 5 s before now.
  const base::Time latest = now - minutes(10) - seconds(5);
  const base::Time earliest = now - hours(2) - minutes(10);
  Listener audits{world.settings.broker_url,
                  {.exchange = std::string(gantrel::kAuditExchange),
                   .routing_key = "route.audit.terminate_long_running_pb"}};
};

TEST_F(Watchdog, TerminatesTheRunningRunsOfTheWindowWithTheirStepsAndInputs) {
  const models::RunId at_latest = run("active", latest);
  const models::RunId at_earliest = run("incipient", earliest);
  const models::RunId too_recent = run("active", latest + seconds(1));
  const models::RunId too_old = run("active", earliest - seconds(1));
  const models::RunId waiting = run("awaiting", latest - minutes(1));
  const std::int64_t active = step(at_latest, "active", latest);
  const std::int64_t parked = step(at_latest, "awaiting", earliest);
  const std::int64_t not_started = step(at_latest, "incipient", latest);
  const std::int64_t changed_later = step(at_latest, "active", latest + seconds(1));
  input(at_latest, now + hours(24));
  input(at_latest, now - hours(24));
  input(too_recent, now);

  EXPECT_THAT(terminate_long_running_pb(world.services, now), ElementsAre(at_latest, at_earliest));

  EXPECT_EQ(status_of("workflow_workflow", at_latest.value), "terminated");
  EXPECT_EQ(status_of("workflow_workflow", at_earliest.value), "terminated");
  for (const models::RunId untouched : {too_recent, too_old, waiting}) {
    EXPECT_NE(status_of("workflow_workflow", untouched.value), "terminated");
  }
  const models::Workflow ended = stored(at_latest);
  EXPECT_EQ(ended.result, Value(Map{{"Error message",
                                     "QK-WF-54: Workflow terminated on "
                                     "exceeding the permissible time."}}));
  EXPECT_EQ(ended.user, std::optional<std::string>(models::PB_APPLIANCES_IRI));
  EXPECT_EQ(status_of("workflow_step", active), "terminated");
  EXPECT_EQ(status_of("workflow_step", parked), "terminated");
  EXPECT_EQ(status_of("workflow_step", not_started), "incipient");
  EXPECT_EQ(status_of("workflow_step", changed_later), "active");
  EXPECT_EQ(inputs_of(at_latest), 0);
  EXPECT_EQ(inputs_of(too_recent), 1);

  const std::vector<Value> records = audits.take();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["data"], Value(Map{{"workflow_ids", List{at_latest, at_earliest}}}));
  EXPECT_EQ(records[0]["source"], Value("Schedule"));
}

TEST_F(Watchdog, AnswersThePeerThatRequestedARunThatItEnds) {
  Listener peers{world.settings.broker_url, world.settings.remote_response};
  const models::RunId requested =
      observer
          .execute(
              "INSERT INTO workflow_workflow (name, status, modified, peer_details)"
              " VALUES ('r', 'active', $1, $2) RETURNING id",
              {latest, io::Param::json(
                           Value(Map{{"source", "tenant-b"}, {"peer_wf_id", 41}, {"step_id", 5}}))})
          .scalar()
          .id<models::RunId>();
  EXPECT_THAT(terminate_long_running_pb(world.services, now), ElementsAre(requested));
  const std::vector<Value> answers = peers.take();
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_EQ(answers[0]["status"], Value("terminated"));
  EXPECT_EQ(answers[0]["peer_wf_id"], Value(41));
  EXPECT_EQ(answers[0]["result"], Value(Map{{"Error message", errors::qk_wf_54}}));
}

TEST_F(Watchdog, WritesAndAuditsNothingWhenNoRunIsDue) {
  const models::RunId recent = run("active", latest + seconds(1));
  EXPECT_THAT(terminate_long_running_pb(world.services, now), IsEmpty());
  EXPECT_EQ(status_of("workflow_workflow", recent.value), "active");
  EXPECT_THAT(audits.take(), IsEmpty());
}

TEST_F(Watchdog, ARunThatMovesOnMeanwhileKeepsItsInputsAndIsNotAudited) {
  const models::RunId stuck = run("active", latest - minutes(1));
  const models::RunId moving = run("active", latest - minutes(1));
  input(moving, now + hours(1));
  // An evaluator's commit of `moving` is under way when the watchdog looks.
  io::Connection evaluator(world.settings.database_url);
  io::Transaction commit(evaluator);
  evaluator.execute("UPDATE workflow_workflow SET modified = $2 WHERE id = $1", {moving, now});
  auto watchdog = std::async(std::launch::async,
                             [&] { return terminate_long_running_pb(world.services, now); });
  ASSERT_EQ(watchdog.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  commit.commit();

  EXPECT_THAT(watchdog.get(), ElementsAre(stuck));
  EXPECT_EQ(status_of("workflow_workflow", moving.value), "active");
  EXPECT_EQ(inputs_of(moving), 1);
  const std::vector<Value> records = audits.take();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["data"]["workflow_ids"], Value(List{stuck}));
}

}  // namespace
}  // namespace workflow::tasks::testing
