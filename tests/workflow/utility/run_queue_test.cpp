#include "workflow/utility/run_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace workflow::utility {
namespace {

using base::Map;
using base::Value;

base::Settings with_priorities(bool enabled) {
  base::Settings settings;
  settings.enable_priority = enabled;
  settings.high_priority = 9;
  settings.normal_priority = 5;
  settings.low_priority = 1;
  return settings;
}

TEST(RunSubmission, HandsOnTheDefinitionAndTheCaller) {
  const Value definition = Map{{"name", "Enrich"}, {"priority", 9}};
  const Value auth = Map{{"auth_method", "QK HMAC"}, {"user", "/api/3/people/1"}};
  const voskel::Submission submission =
      rep_task_submission(with_priorities(true), definition, auth);
  EXPECT_EQ(submission.name, "workflow.tasks.rep_task");
  EXPECT_EQ(submission.args, base::List{definition});
  EXPECT_EQ(Value(submission.kwargs), Value(Map{{"auth", auth}}));
  EXPECT_EQ(submission.priority, 9);
  EXPECT_TRUE(submission.task_id.empty());
  EXPECT_EQ(submission.start_time, std::nullopt);
}

TEST(RunSubmission, HasAPriorityOnlyWhenPrioritiesAreOn) {
  const struct {
    bool enabled;
    Value definition;
    std::optional<int> priority;
  } cases[] = {
      {false, Map{{"priority", 9}}, std::nullopt},
      {false, "not a definition", std::nullopt},
      {true, Map{{"name", "no priority"}}, 5},
      {true, Map{{"priority", Map{{"itemValue", "Unknown"}}}}, std::nullopt},
  };
  for (const auto& each : cases) {
    const voskel::Submission submission =
        rep_task_submission(with_priorities(each.enabled), each.definition, Value());
    EXPECT_EQ(submission.priority, each.priority) << each.definition;
    EXPECT_EQ(submission.args, base::List{each.definition});
  }
}

TEST(RunSubmission, PassesOnTheCallersIdentityAndNoSecret) {
  const std::pair<Value, Value> cases[] = {
      {Map{{"auth_method", "QK HMAC"}, {"user", "/api/3/people/1"}, {"signature", "a1b2"}},
       Map{{"auth_method", "QK HMAC"}, {"user", "/api/3/people/1"}}},
      {Map{{"auth_method", "QK HMAC"}}, Map{{"auth_method", "QK HMAC"}}},
      {Value(), Value()},
      {"a private key", Value()},
  };
  for (const auto& [auth, identity] : cases) {
    EXPECT_EQ(rep_task_submission(with_priorities(false), Map{}, auth).kwargs["auth"], identity)
        << auth;
  }
}

TEST(RunSubmission, RefusesADefinitionThatIsNoMapWhenPrioritiesAreOn) {
  try {
    rep_task_submission(with_priorities(true), base::List{1}, Value());
    FAIL() << "no error";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "TypeError");
  }
}

}  // namespace
}  // namespace workflow::utility
