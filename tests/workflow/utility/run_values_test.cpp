#include "workflow/utility/run_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/servers.h"
#include "workflow/models/constants.h"

namespace workflow::utility {
namespace {

using base::Map;
using base::Value;

base::Settings priorities(int high, int normal, int low) {
  base::Settings settings;
  settings.high_priority = high;
  settings.normal_priority = normal;
  settings.low_priority = low;
  settings.priority_picklist_map = {{"High", 9}, {"Medium", 5}, {"Low", 1}};
  return settings;
}

TEST(Priority, ResolvesPicklistItemsAndKnownPriorities) {
  const base::Settings usual = priorities(9, 5, 1);
  const base::Settings low_zero = priorities(9, 5, 0);
  const base::Settings high_five = priorities(5, 4, 1);
  const struct {
    const base::Settings& settings;
    Value priority;
    std::optional<int> resolved;
  } cases[] = {
      {usual, Value(), 5},
      {usual, Map{}, 5},
      {usual, "", 5},
      {low_zero, 0, 5},
      {usual, Map{{"itemValue", "High"}}, 9},
      {usual, Map{{"@id", "/api/3/picklists/1"}}, 5},
      {usual, Map{{"itemValue", "Urgent"}}, std::nullopt},
      {usual, 1, 1},
      {usual, 9, 9},
      {usual, 7, 5},
      {usual, "High", 5},
      {high_five, 5.0, 4},
      {usual, true, 5},
      {usual, base::List{9}, 5},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(resolve_priority(each.settings, each.priority), each.resolved) << each.priority;
  }
}

TEST(LogStrategy, FollowsTheServicesConfiguration) {
  io::Cache cache(test::slot().cache_url);
  const struct {
    std::optional<Value> config;
    bool playbook;
    bool debug;
  } cases[] = {
      {std::nullopt, false, true},
      {Map{}, false, true},
      {Map{{"allow_pb_to_override", true}, {"debug", false}}, true, true},
      {Map{{"allow_pb_to_override", true}, {"debug", true}}, false, false},
      {Map{{"allow_pb_to_override", false}, {"debug", true}}, false, true},
      {Map{{"allow_pb_to_override", false}}, true, false},
  };
  for (const auto& each : cases) {
    if (each.config) {
      cache.set(models::WORKFLOW_LOG_CONFIG, *each.config);
    } else {
      cache.erase(models::WORKFLOW_LOG_CONFIG);
    }
    EXPECT_EQ(resolve_wf_log_strategy(cache, each.playbook), each.debug)
        << each.config.value_or("absent") << " " << each.playbook;
  }
}

TEST(AppendTag, AddsATagOnce) {
  const struct {
    std::string tags;
    std::string after;
  } cases[] = {
      {"a,b", "a,b#warning"},
      {"a,b#warning", "a,b#warning"},
      {"#warnings", "#warnings"},
      {"", "#warning"},
  };
  for (const auto& each : cases) {
    models::Workflow run{.tags = each.tags};
    append_tag(run, "#warning");
    EXPECT_EQ(run.tags, each.after);
    EXPECT_FALSE(run.has_unsaved());
  }
}

TEST(PlaybookIri, IsAPathBelowTheWorkflows) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/api/3/workflows/8f2d0c1a-3b1e-4a8e-9d6f-1c2b3a4d5e6f", true},
      {"/api/3/workflows/", true},
      {"/api/3/workflows", false},
      {"/API/3/workflows/1", false},
      {"{{ vars.reference }}", false},
      {"", false},
  };
  for (const auto& [iri, valid] : cases) EXPECT_EQ(is_valid_playbook_iri(iri), valid) << iri;
}

}  // namespace
}  // namespace workflow::utility
