#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/threads.h"
#include "workflow/eval/fixture.h"
#include "workflow/models/status.h"
#include "workflow/utility/exception.h"

BRIMOR_CONCURRENT_TESTS("PathModes/Walk.", "Branches.");

namespace workflow::eval::testing {
namespace {

using models::Status;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class Walk : public Engine, public ::testing::WithParamInterface<bool> {
 protected:
  Walk() { world.settings.parallel_path = GetParam(); }
};

TEST_P(Walk, AChainRunsInOrderAndFinishesTheRun) {
  const models::RunId id = execute(Playbook().chain({"start", "one", "two", "three"}));
  EXPECT_THAT(ran, ElementsAre("start", "one", "two", "three"));
  const Stored run = stored(id);
  EXPECT_EQ(run.run.status, Status::finished);
  EXPECT_THAT(run.steps_with(Status::finished), ElementsAre("start", "one", "two", "three"));
  EXPECT_EQ(run.run.env["result"], base::Value("dqv_steps_result.three"));
  EXPECT_EQ(run.run.env["audit_info"]["quenta_playbook_iri"], base::Value("/api/3/workflows/pb"));
}

TEST_P(Walk, JoinRunsAfterTheUntakenBranchIsSkipped) {
  const models::RunId id = execute(Playbook()
                                       .step("pick", "decide", {{"take", "left"}})
                                       .chain({"pick", "left", "join"})
                                       .chain({"pick", "right", "right 2", "join"})
                                       .chain({"join", "end"}));
  const Stored run = stored(id);
  EXPECT_THAT(run.steps_with(Status::skipped), ElementsAre("right", "right 2"));
  EXPECT_EQ(run.status("join"), Status::finished);
  EXPECT_EQ(run.status("end"), Status::finished);
  EXPECT_EQ(run.run.status, Status::finished);
  EXPECT_THAT(ran, ElementsAre("pick", "left", "join", "end"));
}

TEST_P(Walk, AStepSkippedByItsConditionLetsItsSuccessorsRun) {
  const models::RunId id = execute(Playbook()
                                       .step("maybe", "no_op", {{"when", "{{ 1 == 2 }}"}})
                                       .chain({"start", "maybe", "after"}));
  const Stored run = stored(id);
  EXPECT_EQ(run.status("maybe"), Status::skipped);
  EXPECT_EQ(run.step("maybe").data["when_skipped"], base::Value(true));
  EXPECT_EQ(run.status("after"), Status::finished);
  EXPECT_THAT(ran, ElementsAre("start", "after"));
}

TEST_P(Walk, AWaitingStepParksTheRunUntilItsWaitEnds) {
  const Playbook playbook = Playbook().step("ask", "wait").chain({"start", "ask", "after"});
  const models::RunId id = playbook.store(db);
  const builtins::StepReturn parked = evaluate(id);
  ASSERT_TRUE(std::holds_alternative<builtins::StepOutcome>(parked));
  EXPECT_TRUE(std::get<builtins::StepOutcome>(parked).awaiting);
  Stored run = stored(id);
  EXPECT_EQ(run.run.status, Status::awaiting);
  EXPECT_EQ(run.status("ask"), Status::awaiting);
  EXPECT_EQ(run.status("after"), Status::incipient);

  // Woken without the step: nothing happens.
  EXPECT_TRUE(value(evaluate(id)).is_null());
  EXPECT_EQ(stored(id).run.status, Status::awaiting);

  evaluate(id, run.step("ask").id);
  run = stored(id);
  EXPECT_EQ(run.run.status, Status::finished);
  EXPECT_EQ(run.status("ask"), Status::finished);
  EXPECT_TRUE(run.step("ask").completed.has_value());
  EXPECT_EQ(run.status("after"), Status::finished);
  EXPECT_THAT(ran, ElementsAre("start", "ask", "after"));
}

TEST_P(Walk, AWakeUpFinishesOnlyAnAwaitingStepOfItsRun) {
  const models::RunId id =
      Playbook().step("ask", "wait").chain({"start", "ask", "after"}).store(db);
  const models::RunId other = Playbook().chain({"elsewhere", "more"}).store(db);
  evaluate(id);
  const Stored parked = stored(id);

  // A step of another run, and one of this run that has already finished, wake nothing.
  EXPECT_TRUE(value(evaluate(id, stored(other).step("elsewhere").id)).is_null());
  EXPECT_TRUE(value(evaluate(id, parked.step("start").id)).is_null());
  EXPECT_EQ(stored(other).status("elsewhere"), Status::incipient);
  EXPECT_EQ(stored(id).status("ask"), Status::awaiting);

  EXPECT_EQ(value(evaluate(id, models::StepId{999999})),
            base::Value(base::Map{{"Status", "Paused forever"}}));
  EXPECT_EQ(stored(id).run.status, Status::awaiting);
}

TEST_P(Walk, AnEndedRunGivesItsResult) {
  const models::RunId id = execute(Playbook().step("start", "echo", {{"n", 1}}));
  const Stored run = stored(id);
  EXPECT_EQ(run.run.status, Status::finished);
  ran.clear();
  EXPECT_EQ(value(evaluate(id)), run.run.result);
  EXPECT_TRUE(ran.empty());
}

TEST_P(Walk, OneCommitPerStep) {
  const auto commits_for = [&](int length) {
    Playbook playbook;
    playbook.step("s0");
    for (int at = 1; at < length; ++at) {
      playbook.chain({"s" + std::to_string(at - 1), "s" + std::to_string(at)});
    }
    const models::RunId id = playbook.store(db);
    commits();
    evaluate(id);
    EXPECT_EQ(stored(id).run.status, Status::finished);
    return commits();
  };
  const int ten = commits_for(10);
  const int fifty = commits_for(50);
  EXPECT_EQ(fifty - ten, 40);
  EXPECT_LE(ten, 10 + 2);
}

INSTANTIATE_TEST_SUITE_P(PathModes, Walk, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "levels" : "sequence"; });

class Branches : public Engine {
 protected:
  Branches() {
    world.settings.parallel_path = true;
    // Waits with the family's mutex released, and notes how many branches wait at once.
    define("nap", [this](builtins::StepCall& call) -> builtins::StepReturn {
      ran.push_back(call.context.step.name);
      call.context.unlocked([this] {
        const int now = ++napping_;
        int seen = most_;
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        --napping_;
      });
      return base::Value(base::Map{{"napped", call.context.step.name}});
    });
  }

  std::atomic<int> napping_ = 0;
  std::atomic<int> most_ = 0;
};

TEST_F(Branches, RunSideBySideAndTheJoinWaitsForAll) {
  const models::RunId id = execute(Playbook()
                                       .step("left", "nap")
                                       .step("middle", "nap")
                                       .step("right", "nap")
                                       .chain({"start", "left", "join"})
                                       .chain({"start", "middle", "join"})
                                       .chain({"start", "right", "join"}));
  EXPECT_EQ(most_.load(), 3);
  const Stored run = stored(id);
  EXPECT_EQ(run.run.status, Status::finished);
  EXPECT_THAT(run.steps_with(Status::finished),
              UnorderedElementsAre("start", "left", "middle", "right", "join"));
  EXPECT_EQ(ran.back(), "join");
  for (const std::string name : {"left", "middle", "right"}) {
    EXPECT_EQ(run.step(name).result, base::Value(base::Map{{"napped", name}}));
  }
}

TEST_F(Branches, AFailingBranchIsMarkedFailedAndItsSiblingsEnd) {
  const models::RunId id = Playbook()
                               .step("left", "nap")
                               .step("broken", "fail")
                               .step("waits", "wait")
                               .chain({"start", "left", "join"})
                               .chain({"start", "broken", "join"})
                               .chain({"start", "waits", "join"})
                               .store(db);
  EXPECT_THROW(evaluate(id), utility::QKWorkflowException);
  const Stored run = stored(id);
  EXPECT_EQ(run.status("broken"), Status::failed);
  EXPECT_THAT(run.step("broken").result["Error message"].text(), ::testing::HasSubstr("boom"));
  EXPECT_EQ(run.status("left"), Status::finished);
  EXPECT_EQ(run.status("waits"), Status::awaiting);
  EXPECT_EQ(run.status("join"), Status::incipient);
}

TEST_F(Branches, ABranchThatWaitsStopsTheWalkAfterItsLevel) {
  const models::RunId id = execute(Playbook()
                                       .step("waits", "wait")
                                       .chain({"start", "waits", "after"})
                                       .chain({"start", "other", "other 2"}));
  const Stored run = stored(id);
  EXPECT_EQ(run.run.status, Status::awaiting);
  EXPECT_EQ(run.status("other"), Status::finished);
  EXPECT_EQ(run.status("other 2"), Status::incipient);
  EXPECT_EQ(run.status("after"), Status::incipient);
}

}  // namespace
}  // namespace workflow::eval::testing
