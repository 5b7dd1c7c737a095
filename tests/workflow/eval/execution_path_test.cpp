#include "workflow/eval/execution_path.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "workflow/errors/catalogue.h"

namespace workflow::eval {
namespace {

using ::testing::ElementsAre;

// A run in memory whose steps are named by the routes between them ("a>b"); the first step
// named is the trigger step.
models::Run run_of(const std::vector<std::string>& routes,
                   const std::vector<std::string>& alone = {}) {
  std::map<std::string, models::Step> steps;
  std::int64_t next_id = 1;
  const auto named = [&](const std::string& name) -> models::Step& {
    auto found = steps.find(name);
    if (found == steps.end()) {
      found =
          steps.emplace(name, models::Step{.id = models::StepId{next_id++}, .name = name}).first;
      found->second.initial = next_id == 2;
    }
    return found->second;
  };
  for (const std::string& route : routes) {
    const auto arrow = route.find('>');
    models::Step& from = named(route.substr(0, arrow));
    models::Step& to = named(route.substr(arrow + 1));
    from.next_steps.push_back(to.id);
    to.dependencies.push_back(from.id);
  }
  for (const std::string& name : alone) named(name);
  std::vector<models::Step> list;
  list.reserve(steps.size());
  for (auto& [name, step] : steps) list.push_back(step);
  return {models::Workflow{.id = models::RunId{1}}, std::move(list)};
}

std::vector<std::vector<std::string>> names(const ExecutionPath& path) {
  std::vector<std::vector<std::string>> levels;
  for (const auto& level : path.levels) {
    auto& names = levels.emplace_back();
    for (const models::Step* step : level) names.push_back(step->name);
  }
  return levels;
}

std::vector<std::string> sequence(const ExecutionPath& path) {
  std::vector<std::string> names;
  names.reserve(path.sequence.size());
  for (const models::Step* step : path.sequence) names.push_back(step->name);
  return names;
}

TEST(ExecutionPath, LevelsPutEachStepBehindItsLongestChain) {
  models::Run diamond = run_of({"a>b", "a>c", "b>d", "c>d"});
  const ExecutionPath path = make_path(diamond, true);
  EXPECT_EQ(names(path), (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {"d"}}));
  EXPECT_THAT(sequence(path), ElementsAre("a", "b", "c", "d"));

  models::Run shortcut = run_of({"a>b", "b>c", "a>c"});
  EXPECT_EQ(names(make_path(shortcut, true)),
            (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}}));
}

TEST(ExecutionPath, SequenceModeHasNoLevels) {
  models::Run run = run_of({"a>b", "a>c", "c>d", "b>d"});
  const ExecutionPath path = make_path(run, false);
  EXPECT_TRUE(path.levels.empty());
  EXPECT_EQ(path.sequence.size(), 4U);
  EXPECT_EQ(path.sequence.front()->name, "a");
  EXPECT_EQ(path.sequence.back()->name, "d");
}

TEST(ExecutionPath, StepsTheTriggerCannotReachAreSkipped) {
  models::Run run = run_of({"a>b", "x>y"});
  const ExecutionPath path = make_path(run, true);
  EXPECT_THAT(sequence(path), ElementsAre("a", "b"));
  for (const std::string name : {"x", "y"}) {
    const models::Step& step = *run.find_step_named(name);
    EXPECT_EQ(step.status, models::Status::skipped);
    EXPECT_EQ(step.result, base::Value("This step was unreachable"));
    EXPECT_TRUE(step.has_unsaved());
  }
  EXPECT_FALSE(run.find_step_named("b")->has_unsaved());
}

TEST(ExecutionPath, RefusesCyclesAndRunsWithoutALinkedTrigger) {
  const auto message_of = [](models::Run run) {
    try {
      make_path(run, true);
    } catch (const base::Error& error) {
      return error.kind() + ": " + error.message();
    }
    return std::string("no error");
  };
  // The cycle lies where the trigger step does not reach.
  EXPECT_EQ(message_of(run_of({"a>b", "x>y", "y>x"})),
            "InvalidWorkflowStructure: " + std::string(errors::qk_wf_13));
  models::Run unlinked_trigger = run_of({"x>y"}, {"a"});
  unlinked_trigger.find_step_named("x")->initial = false;
  unlinked_trigger.find_step_named("a")->initial = true;
  EXPECT_EQ(message_of(std::move(unlinked_trigger)), "ValueError: " + std::string(errors::qk_wf_2));
  models::Run without_trigger = run_of({"a>b"});
  without_trigger.find_step_named("a")->initial = false;
  EXPECT_EQ(message_of(std::move(without_trigger)), "ValueError: " + std::string(errors::qk_wf_2));
}

TEST(ExecutionPath, ChainedDiamondsAreVisitedOnceEach) {
  // 2^200 chains lead from the trigger to the last step.
  std::vector<std::string> routes;
  for (int diamond = 0; diamond < 200; ++diamond) {
    const std::string top = "top" + std::to_string(diamond);
    const std::string bottom = "top" + std::to_string(diamond + 1);
    for (const std::string side : {"left", "right"}) {
      const std::string middle = side + std::to_string(diamond);
      routes.push_back(top + ">" += middle);
      routes.push_back(middle + ">" += bottom);
    }
  }
  models::Run run = run_of(routes);
  const auto started = std::chrono::steady_clock::now();
  const ExecutionPath path = make_path(run, true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(path.levels.size(), 401U);
  EXPECT_EQ(path.sequence.size(), 601U);
}

}  // namespace
}  // namespace workflow::eval
