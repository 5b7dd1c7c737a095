#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "base/value.h"
#include "flow_world.h"
#include "rules_engine/models/models.h"
#include "workflow/utility/exception.h"

namespace workflow::eval {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using rules_engine::models::Rule;
using test::Playbook;
using ::testing::UnorderedElementsAreArray;

Value alert_rule(Value filters = List{}) {
  return Map{{"entity_type", "alerts"},
             {"event_type", "update"},
             {"trigger_condition", Map{{"logic", "AND"}, {"filters", std::move(filters)}}}};
}

Value uuid_filter(Value value) {
  return Map{{"field", "uuid"}, {"operator", "eq"}, {"value", std::move(value)}};
}

class ConditionWaits : public test::FlowTest {
 protected:
  // start → wait → after, the wait a condition-based delay with these arguments.
  Playbook::Stored waiting(Map args, Map env = {}) {
    args.set("type", "ConditionBased");
    args.set("delay", Map{});
    return Playbook()
        .step("start", "no_op")
        .step("wait", "delay", std::move(args))
        .step("after", "no_op")
        .chain({"start", "wait", "after"})
        .store(db, std::move(env));
  }

  std::vector<Rule> parents() {
    std::vector<Rule> found;
    for (Rule& rule : rules_engine::models::all_rules(observer)) {
      if (!rule.parent_rule) found.push_back(std::move(rule));
    }
    return found;
  }
  std::vector<std::string> watched_records() {
    std::vector<std::string> found;
    for (const Rule& rule : rules_engine::models::all_rules(observer)) {
      if (rule.parent_rule) found.push_back(rule.entity_id.value_or("<none>"));
    }
    return found;
  }
};

TEST_F(ConditionWaits, WatchOneRecordPerItemUnderOneWaitThatNamesTheStep) {
  const Value high = List{Map{{"field", "severity"}, {"operator", "eq"}, {"value", "high"}}};
  const struct {
    const char* what;
    Map args;
    std::vector<std::string> records;
  } cases[] = {
      {"no items: any record", {{"rule", alert_rule()}}, {""}},
      {"IRIs",
       {{"rule", alert_rule()},
        {"for_each", Map{{"item", List{"/api/3/alerts/one", "/api/3/alerts/two"}}}}},
       {"one", "two"}},
      {"records by uuid or @id",
       {{"rule", alert_rule()},
        {"for_each", Map{{"item", List{Value(Map{{"uuid", "u-1"}}),
                                       Value(Map{{"@id", "/api/3/alerts/u-2"}})}}}}},
       {"u-1", "u-2"}},
      {"items from a template, with a condition that holds for one",
       {{"rule", alert_rule(high)},
        {"for_each",
         Map{{"item", "{{ vars.alerts }}"}, {"condition", "{{ vars.item.endswith('keep') }}"}}}},
       {"keep"}},
      {"a uuid filter names the record for every item",
       {{"rule", alert_rule(List{uuid_filter("fixed")})},
        {"for_each", Map{{"item", List{"/api/3/alerts/a", "/api/3/alerts/b"}}}}},
       {"fixed", "fixed"}},
      {"a uuid filter of a nested group names none",
       {{"rule", alert_rule(List{Map{{"filters", List{uuid_filter("fixed")}}}})},
        {"for_each", Map{{"item", List{"/api/3/alerts/a"}}}}},
       {"a"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    observer.execute("DELETE FROM rules_engine_rule");
    const auto run =
        waiting(each.args, {{"alerts", List{"/api/3/alerts/drop", "/api/3/alerts/keep"}}});
    execute(run.run);
    EXPECT_EQ(status(run["wait"]), Status::awaiting);
    EXPECT_EQ(status(run["after"]), Status::incipient);
    EXPECT_EQ(stored(run.run).status, Status::awaiting);
    EXPECT_THAT(watched_records(), UnorderedElementsAreArray(each.records));
    const std::vector<Rule> waits = parents();
    ASSERT_EQ(waits.size(), 1U);
    EXPECT_FALSE(waits[0].is_active);
    EXPECT_EQ(waits[0].workflow, run.run);
    EXPECT_EQ(waits[0].actions,
              Value(List{Map{{"wf_id", run.run}, {"step_id", run["wait"]}, {"step_iri", ""}}}));
    EXPECT_FALSE(waits[0].expiry);
    for (const Rule& child : rules_engine::models::child_rules(observer, waits[0].uuid)) {
      EXPECT_TRUE(child.is_active);
      EXPECT_EQ(child.entity_type, "alerts");
      EXPECT_EQ(child.event_type, "update");
      EXPECT_EQ(child.workflow, run.run);
      EXPECT_EQ(child.actions, Value(List{Map{{"type", "condition_wait"}}}));
    }
  }
}

TEST_F(ConditionWaits, NamedDirectlyWatchTheirItemsAsOneWait) {
  const auto run =
      Playbook()
          .step("wait", "create_condition_rule",
                {{"rule", alert_rule()},
                 {"for_each", Map{{"item", List{"/api/3/alerts/one", "/api/3/alerts/two"}}}}})
          .step("after", "no_op")
          .chain({"wait", "after"})
          .store(db);
  execute(run.run);
  EXPECT_EQ(status(run["wait"]), Status::awaiting);
  EXPECT_EQ(parents().size(), 1U);
  EXPECT_THAT(watched_records(), UnorderedElementsAreArray({"one", "two"}));
}

TEST_F(ConditionWaits, NameTheirTimeOutAndItsBranch) {
  const base::Time before = base::now();
  const auto run = waiting(
      {{"rule", alert_rule()},
       {"timeout", Map{{"days", 1}, {"hours", 2}, {"minutes", 3}, {"step_iri", "/escalate"}}}});
  execute(run.run);
  const std::vector<Rule> waits = parents();
  ASSERT_EQ(waits.size(), 1U);
  EXPECT_EQ(waits[0].actions.items().at(0)["step_iri"], Value("/escalate"));
  ASSERT_TRUE(waits[0].expiry);
  EXPECT_GE(*waits[0].expiry, before + std::chrono::minutes(24 * 60 + 2 * 60 + 3));
}

TEST_F(ConditionWaits, WithNothingToWaitForTheRunGoesOn) {
  const struct {
    const char* what;
    Map args;
  } cases[] = {
      {"an empty item list", {{"rule", alert_rule()}, {"for_each", Map{{"item", List{}}}}}},
      {"an empty item list and a uuid filter",
       {{"rule", alert_rule(List{uuid_filter("fixed")})}, {"for_each", Map{{"item", List{}}}}}},
      {"a condition that holds for no item",
       {{"rule", alert_rule()},
        {"for_each", Map{{"item", List{"/api/3/alerts/a"}}, {"condition", "{{ false }}"}}}}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const auto run = waiting(each.args);
    execute(run.run);
    EXPECT_EQ(status(run["wait"]), Status::finished);
    EXPECT_EQ(stored(run["wait"]).result, Value(Map{}));
    EXPECT_EQ(status(run["after"]), Status::finished);
    EXPECT_TRUE(rules_engine::models::all_rules(observer).empty());
  }
}

TEST_F(ConditionWaits, ABrokenWaitFailsItsStepAndLeavesNoRules) {
  const struct {
    const char* what;
    Map args;
  } cases[] = {
      {"no rule", {}},
      {"a rule that is no map", {{"rule", "alerts"}}},
      {"a rule without its entity type", {{"rule", Map{{"event_type", "update"}}}}},
      {"a condition that is no map",
       {{"rule",
         Map{{"entity_type", "alerts"}, {"event_type", "update"}, {"trigger_condition", 1}}}}},
      {"a condition past a cap",
       {{"rule", Map{{"entity_type", "alerts"},
                     {"event_type", "update"},
                     {"trigger_condition", Map{{"filters", List(1001, Value(Map{}))}}}}}}},
      {"items that are no list",
       {{"rule", alert_rule()}, {"for_each", Map{{"item", "/api/3/alerts/a"}}}}},
      {"a time-out that is no map", {{"rule", alert_rule()}, {"timeout", "soon"}}},
      {"a template that fails",
       {{"rule", alert_rule()},
        {"for_each", Map{{"item", List{"a"}}, {"condition", "{{ 1 / 0 }}"}}}}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const auto run = waiting(each.args);
    EXPECT_THROW(execute(run.run), utility::QKWorkflowException);
    EXPECT_EQ(status(run["after"]), Status::incipient);
    EXPECT_TRUE(rules_engine::models::all_rules(observer).empty());
  }
}

TEST_F(ConditionWaits, RenderTheirArgumentsOnce) {
  const Value by_template =
      alert_rule(List{Map{{"field", "name"}, {"operator", "eq"}, {"value", "{{ vars.text }}"}}});
  const Map env{{"text", "{{ 1 + 1 }}"}};
  for (const Map& args :
       {Map{{"rule", by_template}},
        Map{{"rule", by_template}, {"for_each", Map{{"item", List{"/api/3/alerts/a"}}}}}}) {
    observer.execute("DELETE FROM rules_engine_rule");
    execute(waiting(args, env).run);
    const std::vector<Rule> waits = parents();
    ASSERT_EQ(waits.size(), 1U);
    const std::vector<Rule> children = rules_engine::models::child_rules(observer, waits[0].uuid);
    ASSERT_EQ(children.size(), 1U);
    EXPECT_EQ(children[0].trigger_condition["filters"].items().at(0)["value"], Value("{{ 1 + 1 }}"))
        << Value(args);
  }
}

TEST_F(ConditionWaits, AreWrittenOnlyByTheCommitThatParksTheStep) {
  const auto run = waiting({});
  std::unique_ptr<models::Family> family =
      models::Family::open(world.database, run.run, std::chrono::seconds(10));
  const std::scoped_lock held(family->mutex());
  models::Run& loaded = family->run(run.run);
  builtins::StepContext context{.services = world.services,
                                .family = *family,
                                .run = loaded,
                                .step = loaded.step(run["wait"])};
  builtins::StepCall call{.kwargs = {{"rule", alert_rule()}}, .context = context};
  const auto outcome =
      std::get<builtins::StepOutcome>(table.find("create_condition_rule")->function(call));
  EXPECT_TRUE(outcome.awaiting);
  EXPECT_TRUE(rules_engine::models::all_rules(observer).empty());
  family->commit_or_stop();
  EXPECT_EQ(rules_engine::models::all_rules(observer).size(), 2U);
}

}  // namespace
}  // namespace workflow::eval
