#include "workflow/utility/skipping.h"

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workflow/models/constants.h"

namespace workflow::utility {
namespace {

using base::Map;
using base::Value;
using models::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A run in memory whose decision "pick" is still running: its steps by name, linked along
// routes.
class Branches {
 public:
  Branches() { step("pick", Status::active, "cond"); }

  Branches& step(const std::string& name, Status status = Status::incipient,
                 std::string func = "no_op", Value data = Map{}) {
    models::Step& added = steps_[name];
    if (added.id.value == 0) added.id = models::StepId{static_cast<std::int64_t>(steps_.size())};
    added.name = name;
    added.func = std::move(func);
    added.status = status;
    added.data = std::move(data);
    return *this;
  }
  Branches& route(const std::string& from, const std::string& to) {
    if (!steps_.contains(from)) step(from);
    if (!steps_.contains(to)) step(to);
    steps_[from].next_steps.push_back(steps_[to].id);
    steps_[to].dependencies.push_back(steps_[from].id);
    return *this;
  }
  models::Run build() const {
    std::vector<models::Step> steps;
    for (const auto& [name, step] : steps_) steps.push_back(step);
    return {models::Workflow{.id = models::RunId{1}, .status = Status::active}, std::move(steps)};
  }

 private:
  std::map<std::string, models::Step> steps_;
};

std::vector<std::string> skipped(const models::Run& run) {
  std::vector<std::string> names;
  for (const models::Step* step : run.steps()) {
    if (step->status == Status::skipped && step->has_unsaved()) names.push_back(step->name);
  }
  return names;
}

// Skips the steps named, in this order, for the decision "pick".
std::vector<std::string> skip(const Branches& branches, std::initializer_list<const char*> names,
                              int depth = 50) {
  models::Run run = branches.build();
  std::vector<models::Step*> remaining;
  for (const char* name : names) remaining.push_back(run.find_step_named(name));
  skip_decision_or_input(run, remaining, run.find_step_named("pick")->id, depth);
  return skipped(run);
}

TEST(DecisionSkipping, SkipsAStepThatOnlyTheDecisionLeadsTo) {
  EXPECT_THAT(skip(Branches().route("pick", "next"), {"next"}), ElementsAre("next"));
  EXPECT_THAT(skip(Branches().route("pick", "next"), {}), IsEmpty());
}

TEST(DecisionSkipping, KeepsAStepThatALivePredecessorStillLeadsTo) {
  const struct {
    Status status;
    std::string func;
    Value data;
    bool skipped;
  } cases[] = {
      {Status::incipient, "no_op", Map{}, false},
      {Status::active, "no_op", Map{}, false},
      {Status::awaiting, "no_op", Map{}, false},
      {Status::finished, "no_op", Map{}, false},
      {Status::finished_with_error, "cond", Map{}, false},
      {Status::failed, "no_op", Map{}, false},
      {Status::terminated, "no_op", Map{}, false},
      {Status::skipped, "no_op", Map{{std::string(models::WHEN_SKIPPED_KEY), false}}, false},
      {Status::skipped, "no_op", Map{}, true},
      {Status::finished, "cond", Map{}, true},
      {Status::finished, "manual_input", Map{}, true},
  };
  for (const auto& each : cases) {
    const Branches branches = Branches()
                                  .step("other", each.status, each.func, each.data)
                                  .route("pick", "join")
                                  .route("other", "join");
    EXPECT_EQ(skip(branches, {"join"}) == std::vector<std::string>{"join"}, each.skipped)
        << models::to_text(each.status) << " " << each.func << " " << each.data;
  }
}

TEST(DecisionSkipping, PassesAgainOverStepsListedBeforeTheirPredecessors) {
  const Branches branches = Branches().route("pick", "a").route("pick", "b").route("a", "b");
  EXPECT_THAT(skip(branches, {"b", "a"}), ElementsAre("a", "b"));
  EXPECT_THAT(skip(branches, {"b", "a"}, 0), ElementsAre("a"));
  EXPECT_THAT(skip(branches, {"a", "b"}, 0), ElementsAre("a", "b"));
}

TEST(DecisionSkipping, CarriesTheSkipDownTheBranch) {
  const Branches branches = Branches()
                                .route("pick", "a")
                                .route("a", "a2")
                                .route("a2", "join")
                                .route("pick", "b")
                                .route("b", "join");
  EXPECT_THAT(skip(branches, {"a"}), ElementsAre("a", "a2"));
}

}  // namespace
}  // namespace workflow::utility
