#include "workflow/tasks/condition_waits.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "rules_engine/models/models.h"
#include "support/threads.h"
#include "workflow/models/family.h"

BRIMOR_CONCURRENT_TESTS("ConditionWaitEnds.");

namespace workflow::tasks::testing {
namespace {

using models::Status;

Value alert_rule() {
  return Map{{"entity_type", "alerts"},
             {"event_type", "update"},
             {"trigger_condition", Map{{"filters", List{}}}}};
}

// start → wait, a condition wait on one alert, then "normal", or "escalate" on time-out.
class ConditionWaitEnds : public TaskTest {
 protected:
  ConditionWaitEnds() {
    register_condition_wait_tasks(registry, world.services);
    start_worker();
  }

  struct Parked {
    models::Workflow run;
    models::StepId wait;
  };

  Parked park(std::string_view func = "delay", std::string_view suffix = "") {
    Map args{{"rule", alert_rule()},
             {"for_each", Map{{"item", List{"/api/3/alerts/a1"}}}},
             {"timeout", Map{{"days", 1}, {"step_iri", Playbook::step_iri("escalate")}}}};
    if (func == "delay") {
      args.set("type", "ConditionBased");
      args.set("delay", Map{});
    }
    const Playbook definition = playbook(suffix)
                                    .step("start", "note")
                                    .step("wait", func, std::move(args))
                                    .step("normal", "note")
                                    .step("escalate", "note")
                                    .chain({"start", "wait", "normal"})
                                    .chain({"wait", "escalate"});
    EXPECT_EQ(wait_for_end(rep_task(definition.build())).state, voskel::TaskState::success);
    const models::Workflow run = run_of(definition.iri());
    EXPECT_EQ(run.status, Status::awaiting);
    return {run, step_named(run.id, "wait").id};
  }

  bool ended(models::RunId run) { return stored(run).status == Status::finished; }
  std::size_t rules() { return rules_engine::models::all_rules(observer).size(); }
  void expire_all() {
    observer.execute(
        "UPDATE rules_engine_rule SET expiry = now() - interval '1 second'"
        " WHERE parent_rule_id IS NULL");
  }
  Resume met(const Parked& parked) {
    return resume_rule_based_playboook(world.services, parked.run.id, parked.wait,
                                       Playbook::step_iri("escalate"));
  }
};

TEST_F(ConditionWaitEnds, AMetWaitResumesOnceAndSkipsTheTimeOutBranch) {
  const Parked parked = park();
  EXPECT_EQ(rules(), 2U);
  EXPECT_EQ(met(parked), Resume::resumed);
  // A second last child, and the time-out after it, find the wait over.
  EXPECT_EQ(met(parked), Resume::not_waiting);
  EXPECT_EQ(rules(), 0U);
  ASSERT_TRUE(eventually([&] { return ended(parked.run.id); }));
  rule_based_timeout_task(world.services);
  EXPECT_EQ(journal.count("normal"), 1U);
  EXPECT_EQ(journal.count("escalate"), 0U);
  EXPECT_EQ(step_named(parked.run.id, "escalate").status, Status::skipped);
  EXPECT_EQ(step_named(parked.run.id, "wait").status, Status::finished);
}

TEST_F(ConditionWaitEnds, AnExpiredWaitTakesTheEscalationBranchAndGoes) {
  const Parked parked = park();
  rule_based_timeout_task(world.services);
  EXPECT_EQ(rules(), 2U) << "not expired yet";
  expire_all();
  rule_based_timeout_task(world.services);
  EXPECT_EQ(rules(), 0U);
  ASSERT_TRUE(eventually([&] { return ended(parked.run.id); }));
  EXPECT_EQ(met(parked), Resume::not_waiting);
  EXPECT_EQ(journal.count("escalate"), 1U);
  EXPECT_EQ(journal.count("normal"), 0U);
  EXPECT_EQ(step_named(parked.run.id, "normal").status, Status::skipped);
}

// Only an awaiting run is resumed. The time-out waits for an evaluator that holds the family, which
// may be about to park the run, and then drops the wait of a run that does not await.
// A run whose other wait has just ended goes on, and parks again on this one: what ends this wait
// meanwhile waits for that, and a wait of a run that has ended goes without a resume.
TEST_F(ConditionWaitEnds, AWaitOfARunBetweenWaitsComesAgainAndOneOfAnEndedRunGoes) {
  const Parked parked = park();
  expire_all();
  const auto set_status = [&](std::string_view status) {
    observer.execute("UPDATE workflow_workflow SET status = $2 WHERE id = $1",
                     {parked.run.id, std::string(status)});
  };
  set_status("active");
  EXPECT_EQ(met(parked), Resume::busy);
  {
    const auto held = models::Family::open(world.database, parked.run.id, std::chrono::seconds(5));
    ASSERT_TRUE(held);
    rule_based_timeout_task(world.services);
    EXPECT_EQ(rules(), 2U) << "kept while the family is held";
  }
  rule_based_timeout_task(world.services);
  EXPECT_EQ(rules(), 2U) << "kept while the run goes on between waits";
  EXPECT_EQ(step_named(parked.run.id, "wait").status, Status::awaiting);

  set_status("awaiting");
  rule_based_timeout_task(world.services);
  EXPECT_EQ(rules(), 0U);
  ASSERT_TRUE(eventually([&] { return ended(parked.run.id); }));
  EXPECT_EQ(step_named(parked.run.id, "escalate").status, Status::finished);

  const Parked other = park("delay", "-other");
  expire_all();
  observer.execute("UPDATE workflow_workflow SET status = 'terminated' WHERE id = $1",
                   {other.run.id});
  EXPECT_EQ(met(other), Resume::not_waiting);
  rule_based_timeout_task(world.services);
  EXPECT_EQ(rules(), 0U);
  EXPECT_EQ(step_named(other.run.id, "wait").status, Status::awaiting);
}

TEST_F(ConditionWaitEnds, AResumeTaskComesAgainUntilTheFamilyIsFree) {
  const Parked parked = park();
  const Value action = Map{{"wf_id", parked.run.id},
                           {"step_id", parked.wait},
                           {"step_iri", Playbook::step_iri("escalate")}};
  std::string task;
  {
    const auto held = models::Family::open(world.database, parked.run.id, std::chrono::seconds(5));
    ASSERT_TRUE(held);
    task = submit(resume_submission(action, false));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(step_named(parked.run.id, "wait").status, Status::awaiting);
  }
  ASSERT_TRUE(eventually([&] { return ended(parked.run.id); }));
  EXPECT_EQ(journal.count("normal"), 1U);
}

TEST_F(ConditionWaitEnds, OnlyAStepOfThatRunThatWaitsOnRulesResumes) {
  const Parked first = park("delay", "-first");
  const Parked direct = park("create_condition_rule", "-direct");
  EXPECT_EQ(resume_rule_based_playboook(world.services, first.run.id, direct.wait),
            Resume::not_waiting);
  EXPECT_EQ(step_named(direct.run.id, "wait").status, Status::awaiting);

  const Playbook parking =
      playbook("-park").step("start", "note").step("hold", "park").chain({"start", "hold"});
  EXPECT_EQ(wait_for_end(rep_task(parking.build())).state, voskel::TaskState::success);
  const models::Workflow other = run_of(parking.iri());
  EXPECT_EQ(resume_rule_based_playboook(world.services, other.id, step_named(other.id, "hold").id),
            Resume::not_waiting);

  EXPECT_EQ(met(direct), Resume::resumed);
  ASSERT_TRUE(eventually([&] { return ended(direct.run.id); }));
  EXPECT_THROW(resume_rule_based_playboook(world.services, models::RunId{999'999'999}, direct.wait),
               base::Error);
}

}  // namespace
}  // namespace workflow::tasks::testing
