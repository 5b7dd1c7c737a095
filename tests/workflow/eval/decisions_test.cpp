#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "flow_world.h"
#include "support/threads.h"
#include "workflow/models/constants.h"
#include "workflow/utility/exception.h"

BRIMOR_CONCURRENT_TESTS("Decisions.IfLeavesOtherNextStepsAlone");

namespace workflow::eval {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using test::iri;
using test::Playbook;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Decisions : public test::FlowTest {
 protected:
  // A decision with two branches, left and right, that meet again at the join.
  static Playbook branches(std::string func, Map decision_args) {
    Playbook playbook;
    playbook.step("start", "no_op")
        .step("pick", std::move(func), std::move(decision_args))
        .step("left", "no_op")
        .step("right", "no_op")
        .step("right 2", "no_op")
        .step("join", "no_op")
        .chain({"start", "pick", "left", "join"})
        .chain({"pick", "right", "right 2", "join"});
    return playbook;
  }
  static Map if_args(Value condition) {
    return {{"condition", std::move(condition)},
            {"true_step_iri", iri("left")},
            {"false_step_iri", iri("right")}};
  }
  static Map pair(std::string_view step, Value condition) {
    return {{"step_iri", iri(step)}, {"condition", std::move(condition)}};
  }
  static Map fallback(std::string_view step) {
    return {{"step_iri", iri(step)}, {"default", true}};
  }
};

TEST_F(Decisions, IfSkipsTheUntakenBranchAndTheJoinRuns) {
  const auto run = branches("if", if_args("{{ 1 < 2 }}")).store(db);
  execute(run.run);
  EXPECT_THAT(steps_with(run, Status::skipped), ElementsAre("right", "right 2"));
  EXPECT_EQ(status(run["join"]), Status::finished);
  EXPECT_EQ(stored(run["pick"]).result, Value(iri("left")));
  EXPECT_EQ(stored(run.run).status, Status::finished);
}

TEST_F(Decisions, IfTakesTheFalseStepOtherwise) {
  const auto run = branches("if", if_args("{{ 1 > 2 }}")).store(db);
  execute(run.run);
  EXPECT_THAT(steps_with(run, Status::skipped), ElementsAre("left"));
  EXPECT_THAT(steps_with(run, Status::finished),
              ElementsAre("join", "pick", "right", "right 2", "start"));
  EXPECT_EQ(stored(run["pick"]).result, Value(iri("right")));
}

TEST_F(Decisions, IfLeavesOtherNextStepsAlone) {
  // Without a false step nothing is skipped on a true condition; with a false condition only the
  // true step is, and a third next step runs whatever the condition says.
  for (const bool condition : {true, false}) {
    const auto run =
        branches("if", {{"condition", condition}, {"true_step_iri", iri("left")}}).store(db);
    execute(run.run);
    EXPECT_EQ(steps_with(run, Status::skipped),
              condition ? std::vector<std::string>{} : std::vector<std::string>{"left"});
    EXPECT_EQ(status(run["right"]), Status::finished) << condition;
    EXPECT_EQ(stored(run["pick"]).result, condition ? Value(iri("left")) : Value(""));
  }
}

TEST_F(Decisions, IfWithoutItsTrueStepFailsAndSkipsNothing) {
  const auto run =
      branches("if", {{"condition", true}, {"true_step_iri", iri("nowhere")}}).store(db);
  try {
    execute(run.run);
    ADD_FAILURE();
  } catch (const utility::QKWorkflowException& error) {
    EXPECT_THAT(error.what(), HasSubstr("If statement must have at least one step to follow"));
  }
  EXPECT_THAT(steps_with(run, Status::skipped), IsEmpty());
}

TEST_F(Decisions, CondTakesTheFirstConditionThatHoldsAndRendersNoFurther) {
  const auto run =
      branches("cond",
               {{"conditions", List{pair("left", "{{ 1 > 2 }}"), pair("right", "{{ 2 > 1 }}"),
                                    // Never rendered: the choice is made.
                                    pair("join", "{{ 1 / 0 }}")}}})
          .store(db);
  execute(run.run);
  EXPECT_THAT(steps_with(run, Status::skipped), ElementsAre("left"));
  EXPECT_THAT(steps_with(run, Status::finished),
              ElementsAre("join", "pick", "right", "right 2", "start"));
  EXPECT_EQ(stored(run["pick"]).result, Value(iri("right")));
  EXPECT_EQ(stored(run["pick"]).data[models::DECISION_CHOICE_KEY], Value(iri("right")));
}

TEST_F(Decisions, CondFallsBackToItsDefault) {
  const struct {
    List conditions;
    Value chosen;
  } cases[] = {
      {{fallback("left"), pair("right", false)}, iri("left")},
      {{fallback("left"), pair("right", true)}, iri("right")},
      {{pair("right", true), fallback("left")}, iri("right")},
      {{fallback("left"), Map{{"step_iri", ""}, {"condition", true}}}, iri("left")},
  };
  for (const auto& each : cases) {
    const auto run = branches("cond", {{"conditions", each.conditions}}).store(db);
    execute(run.run);
    EXPECT_EQ(stored(run["pick"]).result, each.chosen) << Value(each.conditions);
    EXPECT_EQ(status(run["join"]), Status::finished);
  }
}

TEST_F(Decisions, CondWithoutAChoiceSkipsEveryNextStepAndFinishes) {
  for (const List& conditions : {List{}, List{pair("left", false), pair("right", false)},
                                 List{Map{{"step_iri", ""}, {"default", true}}}}) {
    const auto run = branches("cond", {{"conditions", conditions}}).store(db);
    execute(run.run);
    EXPECT_THAT(steps_with(run, Status::skipped), ElementsAre("join", "left", "right", "right 2"))
        << Value(conditions);
    EXPECT_EQ(stored(run["pick"]).result, Value(Map{}));
    EXPECT_EQ(stored(run.run).status, Status::finished);
  }
}

TEST_F(Decisions, CondRefusesMalformedPairsAndConditionsThatAreNoBooleans) {
  const struct {
    List conditions;
    std::string_view failure;
  } cases[] = {
      {{Map{{"condition", true}}}, "QK-WF-10"},
      {{Map{{"step_iri", iri("left")}}}, "QK-WF-10"},
      {{fallback("left"), Map{{"option", "x"}}}, "QK-WF-10"},
      {{pair("left", "{{ 1 }}")}, "is not boolean, it is a int"},
      {{pair("left", "yes")}, R"(Condition: \"yes\" is not boolean)"},
  };
  for (const auto& each : cases) {
    const auto run = branches("cond", {{"conditions", each.conditions}}).store(db);
    try {
      execute(run.run);
      ADD_FAILURE() << Value(each.conditions);
    } catch (const utility::QKWorkflowException& error) {
      EXPECT_THAT(error.what(), HasSubstr(each.failure)) << Value(each.conditions);
    }
    EXPECT_THAT(steps_with(run, Status::skipped), IsEmpty());
  }
}

TEST_F(Decisions, CondKeepsANextStepThatAnotherLiveRouteLeadsTo) {
  // "shared" follows both the decision and "left"; taking "left" leaves it to run after "left".
  Playbook playbook;
  playbook.step("start", "no_op")
      .step("pick", "cond", {{"conditions", List{pair("left", true)}}})
      .step("left", "no_op")
      .step("right", "no_op")
      .step("shared", "no_op")
      .chain({"start", "pick", "left", "shared"})
      .chain({"pick", "right"})
      .chain({"pick", "shared"});
  const auto run = playbook.store(db);
  execute(run.run);
  EXPECT_THAT(steps_with(run, Status::skipped), ElementsAre("right"));
  EXPECT_EQ(status(run["shared"]), Status::finished);
}

TEST_F(Decisions, CondInALoopRendersItsConditionsOnce) {
  // Each record picks a branch; a record's text that looks like a template stays text.
  const Map env{
      {"records", List{Map{{"n", 1}, {"note", "plain"}}, Map{{"n", 5}, {"note", "{{ 1 == 1 }}"}}}}};
  const Map loop{{"item", "{{ vars.records }}"}};
  const auto run =
      branches("cond",
               {{"conditions", List{pair("left", "{{ vars.item.n > 3 }}"), fallback("right")}},
                {"for_each", loop}})
          .store(db, env);
  execute(run.run);
  EXPECT_EQ(stored(run["pick"]).result, Value(List{iri("right"), iri("left")}));

  const auto data = branches("cond", {{"conditions", List{pair("left", "{{ vars.item.note }}")}},
                                      {"for_each", Map{{"item", "{{ vars.records }}"},
                                                       {"condition", "{{ vars.item.n > 3 }}"}}}})
                        .store(db, env);
  try {
    execute(data.run);
    ADD_FAILURE();
  } catch (const utility::QKWorkflowException& error) {
    EXPECT_THAT(error.what(), HasSubstr(R"(Condition: \"{{ 1 == 1 }}\" is not boolean)"));
  }
}

}  // namespace
}  // namespace workflow::eval
