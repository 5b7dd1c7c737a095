#include "workflow/models/run.h"

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "workflow/models/constants.h"

namespace workflow::models {
namespace {

using base::Map;
using base::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A run held in memory, its steps named, numbered in the order given and linked along chains.
class Playbook {
 public:
  Playbook& step(const std::string& name, Status status = Status::incipient,
                 std::string func = "no_op", Value data = Map{}) {
    const bool known = steps_.contains(name);
    Step& added = steps_[name];
    if (!known) added.id = StepId{static_cast<std::int64_t>(steps_.size())};
    added.name = name;
    added.func = std::move(func);
    added.status = status;
    added.data = std::move(data);
    added.template_iri = "/api/3/workflow_steps/" + name;
    return *this;
  }
  // A decision that has finished and chose `chosen`.
  Playbook& decide(const std::string& name, const std::string& chosen) {
    return step(name, Status::finished, "cond",
                Map{{std::string(DECISION_CHOICE_KEY), "/api/3/workflow_steps/" + chosen}});
  }
  Playbook& chain(std::initializer_list<std::string> names) {
    const std::string* previous = nullptr;
    for (const std::string& name : names) {
      if (!steps_.contains(name)) step(name);
      if (previous != nullptr) {
        steps_[*previous].next_steps.push_back(steps_[name].id);
        steps_[name].dependencies.push_back(steps_[*previous].id);
      }
      previous = &name;
    }
    return *this;
  }
  models::Run build(Status status = Status::active) const {
    std::vector<Step> steps;
    for (const auto& [name, step] : steps_) steps.push_back(step);
    return {Workflow{.id = RunId{1}, .status = status}, std::move(steps)};
  }

 private:
  std::map<std::string, Step> steps_;
};

std::vector<std::string> names_with(const models::Run& run, Status status) {
  std::vector<std::string> names;
  for (const Step* step : run.steps()) {
    if (step->status == status) names.push_back(step->name);
  }
  return names;
}

TEST(Finished, EndsAnActiveRunOnceNoStepCanGoOn) {
  const struct {
    Status run;
    std::vector<Status> steps;
    bool finished;
    Status after;
  } cases[] = {
      {Status::active, {Status::finished, Status::skipped}, true, Status::finished},
      {Status::active,
       {Status::finished, Status::finished_with_error},
       true,
       Status::finished_with_error},
      {Status::active, {Status::finished, Status::awaiting}, false, Status::active},
      {Status::active, {Status::finished, Status::incipient}, false, Status::active},
      {Status::awaiting, {Status::finished}, false, Status::awaiting},
      {Status::failed, {Status::finished}, false, Status::failed},
      {Status::finished, {Status::finished}, true, Status::finished},
  };
  for (const auto& each : cases) {
    Playbook playbook;
    for (std::size_t i = 0; i < each.steps.size(); ++i) {
      playbook.step("step " + std::to_string(i), each.steps[i]);
    }
    models::Run run = playbook.build(each.run);
    EXPECT_EQ(run.finished(), each.finished);
    EXPECT_EQ(run.workflow().status, each.after);
    EXPECT_EQ(run.workflow().has_unsaved(), each.after != each.run);
  }
}

TEST(Skip, CarriesOnDownTheBranch) {
  models::Run run = Playbook()
                        .decide("pick", "left")
                        .chain({"pick", "left", "join"})
                        .chain({"pick", "right", "right 2", "right 3"})
                        .chain({"right 2", "join"})
                        .build();
  run.skip(*run.find_step_named("right"));
  EXPECT_THAT(names_with(run, Status::skipped), ElementsAre("right", "right 2", "right 3"));
  EXPECT_EQ(run.find_step_named("join")->status, Status::incipient);
  EXPECT_TRUE(run.find_step_named("right 3")->has_unsaved());
}

TEST(Skip, StopsAtAJoinWithALivePredecessor) {
  const Value own_condition = Map{{std::string(WHEN_SKIPPED_KEY), true}};
  const struct {
    std::string name;
    Playbook other_branch;
    bool join_skipped;
  } cases[] = {
      {"an incipient step", Playbook().step("other"), false},
      {"a step that waits", Playbook().step("other", Status::awaiting), false},
      {"a finished step", Playbook().step("other", Status::finished), false},
      {"a step skipped by its own condition",
       Playbook().step("other", Status::skipped, "no_op", own_condition), false},
      {"a step that failed", Playbook().step("other", Status::failed), false},
      {"a skipped branch", Playbook().step("other", Status::skipped), true},
      {"a decision that chose another step", Playbook().decide("other", "elsewhere"), true},
      {"a decision that chose the join", Playbook().decide("other", "join"), false},
      {"a finished decision that kept no choice",
       Playbook().step("other", Status::finished, "manual_input"), true},
  };
  for (const auto& each : cases) {
    Playbook playbook = each.other_branch;
    models::Run run =
        playbook.chain({"untaken", "join"}).chain({"other", "join"}).chain({"join", "end"}).build();
    run.skip(*run.find_step_named("untaken"));
    const Status join = run.find_step_named("join")->status;
    EXPECT_EQ(join == Status::skipped, each.join_skipped) << each.name;
    EXPECT_EQ(run.find_step_named("end")->status == Status::skipped, each.join_skipped)
        << each.name;
  }
}

TEST(Skip, LeavesStepsThatHaveStartedAlone) {
  models::Run run =
      Playbook().chain({"untaken", "ran", "next"}).step("ran", Status::finished).build();
  run.skip(*run.find_step_named("untaken"));
  EXPECT_EQ(run.find_step_named("ran")->status, Status::finished);
  EXPECT_EQ(run.find_step_named("next")->status, Status::incipient);
}

TEST(Graph, HoldsTheStepsThatRoutesTouch) {
  models::Run run =
      Playbook().chain({"start", "a", "end"}).chain({"start", "end"}).step("loose").build();
  const Graph graph = run.graph();
  const StepId start = run.find_step_named("start")->id;
  const StepId a = run.find_step_named("a")->id;
  const StepId end = run.find_step_named("end")->id;
  EXPECT_THAT(graph.nodes, ElementsAre(start, a, end));
  EXPECT_THAT(graph.successors(start), ElementsAre(a, end));
  EXPECT_THAT(graph.predecessors(end), ElementsAre(start, a));
  EXPECT_THAT(graph.successors(end), IsEmpty());
  EXPECT_THROW(graph.successors(run.find_step_named("loose")->id), base::Error);
}

TEST(Graph, OfAOneStepPlaybookHoldsThatStep) {
  models::Run run = Playbook().step("only").build();
  EXPECT_THAT(run.graph().nodes, ElementsAre(run.find_step_named("only")->id));
  EXPECT_THAT(Playbook().build().graph().nodes, IsEmpty());
}

TEST(RunSteps, AreFoundByIdNameAndIri) {
  models::Run run = Playbook().chain({"start", "end"}).build();
  Step& end = *run.find_step_named("end");
  EXPECT_EQ(&run.step(end.id), &end);
  EXPECT_EQ(run.find_step_by_iri("/api/3/workflow_steps/end"), &end);
  EXPECT_EQ(run.find_step(StepId{99}), nullptr);
  EXPECT_THROW(run.step(StepId{99}), base::Error);
  EXPECT_THAT(run.next_steps(*run.find_step_named("start")), ElementsAre(&end));
}

}  // namespace
}  // namespace workflow::models
