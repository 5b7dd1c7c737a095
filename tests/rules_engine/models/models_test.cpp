#include "rules_engine/models/models.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/servers.h"
#include "support/threads.h"
#include "workflow/models/workflow.h"

BRIMOR_CONCURRENT_TESTS("Rules.OfTwoChildrenMetAtOnceExactlyOneSeesNoneLeft");

namespace rules_engine::models {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::ElementsAre;

constexpr std::string_view kGivenUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// The kind of the storage error that `action` throws, or "none".
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const io::SqlError& error) {
    return error.kind();
  }
  return "none";
}

class Rules : public ::testing::Test {
 protected:
  Rule new_rule(std::string name, int priority = 10, std::optional<std::string> parent = {},
                std::optional<workflow::models::RunId> run = {}) {
    return insert(db, Rule{.name = std::move(name),
                           .entity_type = "alerts",
                           .event_type = "create",
                           .priority = priority,
                           .event_source = "gantrel",
                           .parent_rule = std::move(parent),
                           .workflow = run});
  }
  PendingActions new_pending(const Rule& rule) {
    return insert(db, PendingActions{.rule = rule.uuid,
                                     .action_type = "notification",
                                     .entity_type = "alerts",
                                     .event_type = "create",
                                     .error_message = "refused"});
  }
  std::vector<std::string> names_of(const std::vector<Rule>& rules) {
    std::vector<std::string> names;
    for (const Rule& rule : rules) names.push_back(rule.name);
    return names;
  }

  io::Connection db{test::slot().database_url};
};

TEST_F(Rules, TakeTheirDefaults) {
  const Rule made = insert(db, Rule{.name = "plain",
                                    .entity_type = "alerts",
                                    .event_type = "create",
                                    .event_source = "gantrel"});
  const Rule rule = *find_rule(db, made.uuid);
  EXPECT_EQ(rule.uuid.size(), 36U);
  EXPECT_EQ(rule.trigger_condition, Value(Map{}));
  EXPECT_EQ(rule.actions, Value(List{}));
  EXPECT_FALSE(rule.is_system);
  EXPECT_TRUE(rule.is_active);
  EXPECT_EQ(rule.priority, 10);
  EXPECT_TRUE(rule.visible);
  EXPECT_EQ(rule.category, "generic");
  for (const auto* none :
       {&rule.source, &rule.channel_preference_field, &rule.parent_rule, &rule.entity_id}) {
    EXPECT_EQ(*none, std::nullopt);
  }
  EXPECT_EQ(rule.workflow, std::nullopt);
  EXPECT_EQ(rule.expiry, std::nullopt);

  const std::string bare =
      db.execute(
            "INSERT INTO rules_engine_rule (name, entity_type, event_type, event_source)"
            " VALUES ('bare', 'alerts', 'create', 'gantrel') RETURNING uuid")
          .scalar()
          .text();
  const Rule from_schema = *find_rule(db, bare);
  EXPECT_EQ(from_schema.trigger_condition, Value(Map{}));
  EXPECT_EQ(from_schema.actions, Value(List{}));
  EXPECT_EQ(from_schema.priority, 10);
  EXPECT_EQ(from_schema.category, "generic");
}

TEST_F(Rules, KeepAUuidGivenOnCreation) {
  const Rule rule = insert(db, Rule{.uuid = std::string(kGivenUuid),
                                    .name = "given",
                                    .entity_type = "alerts",
                                    .event_type = "create",
                                    .event_source = "gantrel"});
  EXPECT_EQ(rule.uuid, kGivenUuid);
  EXPECT_NE(find_rule(db, kGivenUuid), std::nullopt);
  EXPECT_EQ(refusal([&] { find_rule(db, "not a uuid"); }), "DataError");
}

TEST_F(Rules, HaveUniqueNamesAndPrioritiesInRange) {
  new_rule("taken");
  EXPECT_EQ(refusal([&] { new_rule("taken"); }), "IntegrityError");
  const std::pair<int, std::string> cases[] = {
      {0, "none"}, {32767, "none"}, {-1, "IntegrityError"}, {32768, "DataError"}};
  for (const auto& [priority, outcome] : cases) {
    EXPECT_EQ(refusal([&] { new_rule("priority " + std::to_string(priority), priority); }), outcome)
        << priority;
  }
}

TEST_F(Rules, ComeByAscendingPriority) {
  const auto rule = [&](std::string name, std::string event, bool active, int priority) {
    insert(db, Rule{.name = std::move(name),
                    .entity_type = "indicators",
                    .event_type = std::move(event),
                    .is_active = active,
                    .priority = priority,
                    .event_source = "gantrel"});
  };
  rule("late", "create", true, 30);
  rule("early", "create", true, 1);
  rule("between", "create", true, 10);
  rule("other event", "update", true, 0);
  rule("inactive", "create", false, 0);
  EXPECT_THAT(names_of(active_rules_for(db, "indicators", "create")),
              ElementsAre("early", "between", "late"));
  const std::vector<Rule> every = all_rules(db);
  EXPECT_TRUE(std::is_sorted(every.begin(), every.end(), [](const Rule& left, const Rule& right) {
    return left.priority < right.priority;
  }));
}

TEST_F(Rules, TakeTheirChildrenAndPendingActionsWhenRemoved) {
  const Rule parent = new_rule("parent");
  const Rule first = new_rule("first", 10, parent.uuid);
  const Rule second = new_rule("second", 10, parent.uuid);
  const Rule grandchild = new_rule("grandchild", 10, first.uuid);
  const Rule unrelated = new_rule("unrelated");
  const PendingActions pendings[] = {new_pending(parent), new_pending(second),
                                     new_pending(grandchild), new_pending(unrelated)};
  EXPECT_EQ(count_child_rules(db, parent.uuid), 2);
  EXPECT_THAT(names_of(child_rules(db, parent.uuid)), ElementsAre("first", "second"));

  EXPECT_TRUE(remove_rule(db, parent.uuid));
  for (const Rule* gone : {&parent, &first, &second, &grandchild}) {
    EXPECT_EQ(find_rule(db, gone->uuid), std::nullopt) << gone->name;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(find_pending_actions(db, pendings[i].uuid), std::nullopt);
  EXPECT_NE(find_pending_actions(db, pendings[3].uuid), std::nullopt);
  EXPECT_FALSE(remove_rule(db, parent.uuid));
}

TEST_F(Rules, OfRunsGoWithTheRunsOrAllAtOnce) {
  const auto run = workflow::models::insert(db, workflow::models::Workflow{});
  const auto other_run = workflow::models::insert(db, workflow::models::Workflow{});
  const auto third_run = workflow::models::insert(db, workflow::models::Workflow{});
  const Rule waiting = new_rule("waiting", 10, {}, run.id);
  const Rule item = new_rule("item", 10, waiting.uuid);
  const PendingActions pending = new_pending(item);
  const Rule bulk = new_rule("bulk", 10, {}, other_run.id);
  const Rule bulk_item = new_rule("bulk item", 10, bulk.uuid);
  const PendingActions bulk_pending = new_pending(bulk);
  const Rule kept = new_rule("kept", 10, {}, third_run.id);

  workflow::models::remove_run(db, run.id);
  EXPECT_EQ(find_rule(db, waiting.uuid), std::nullopt);
  EXPECT_EQ(find_rule(db, item.uuid), std::nullopt);
  EXPECT_EQ(find_pending_actions(db, pending.uuid), std::nullopt);

  const workflow::models::RunId runs[] = {other_run.id};
  EXPECT_EQ(remove_rules_of_runs(db, runs), 1);
  EXPECT_EQ(find_rule(db, bulk_item.uuid), std::nullopt);
  EXPECT_EQ(find_pending_actions(db, bulk_pending.uuid), std::nullopt);
  EXPECT_NE(find_rule(db, kept.uuid), std::nullopt);

  const std::string uuids[] = {kept.uuid};
  EXPECT_EQ(remove_rules(db, uuids), 1);
}

TEST_F(Rules, ExpireAtTheTopOnly) {
  const base::Time now = base::now();
  Rule expired = new_rule("expired");
  db.execute("UPDATE rules_engine_rule SET expiry = $2 WHERE uuid = $1",
             {expired.uuid, now - std::chrono::minutes(1)});
  const Rule child = new_rule("child", 10, expired.uuid);
  db.execute("UPDATE rules_engine_rule SET expiry = $2 WHERE uuid = $1",
             {child.uuid, now - std::chrono::minutes(1)});
  const Rule later = insert(db, Rule{.name = "later",
                                     .entity_type = "alerts",
                                     .event_type = "create",
                                     .event_source = "gantrel",
                                     .expiry = now + std::chrono::minutes(1)});
  EXPECT_THAT(names_of(expired_rules(db, now)), ElementsAre("expired"));
}

TEST_F(Rules, TextsHoldTheirLengthAndNoMore) {
  const std::pair<std::function<void(std::size_t)>, std::size_t> cases[] = {
      {[&](std::size_t n) { insert(db, Actor{.uuid = std::string(n, 'a')}); }, 100},
      {[&](std::size_t n) { insert(db, Team{.uuid = std::string(n, 't')}); }, 100},
      {[&](std::size_t n) { new_rule(std::string(n, std::to_string(n).back())); }, 255},
      {[&](std::size_t n) {
         insert(db, Sandrel{.content = std::string(n, 'c'),
                            .entity_type = "alerts",
                            .event_type = "create",
                            .entity_id = "1"});
       },
       4096},
      {[&](std::size_t n) {
         insert(db, Channel{.type = "mail",
                            .name = "channel " + std::to_string(n),
                            .description = std::string(n, 'd')});
       },
       1024},
  };
  for (const auto& [make, limit] : cases) {
    EXPECT_EQ(refusal([&] { make(limit); }), "none") << limit;
    EXPECT_EQ(refusal([&] { make(limit + 1); }), "DataError") << limit;
  }
}

TEST_F(Rules, NotificationsGoWithTheirActorAndLoseTheirTeams) {
  insert(db, Actor{.uuid = "actor", .metadata = Map{{"name", "Robin"}}});
  insert(db, Team{.uuid = "red"});
  insert(db, Team{.uuid = "blue"});
  add_team_user(db, "red", "actor");
  add_team_user(db, "red", "actor");
  EXPECT_THAT(team_users(db, "red"), ElementsAre("actor"));

  const Sandrel personal = insert(db, Sandrel{.uuid = std::string(kGivenUuid),
                                              .content = "for you",
                                              .entity_type = "alerts",
                                              .event_type = "create",
                                              .entity_id = "1",
                                              .user = "actor"});
  EXPECT_NE(personal.uuid, kGivenUuid);
  const Sandrel shared = insert(db, Sandrel{.content = "for the teams",
                                            .entity_type = "alerts",
                                            .event_type = "create",
                                            .entity_id = "1",
                                            .teams = {"red", "blue", "unknown"}});
  EXPECT_THAT(shared.teams, ElementsAre("blue", "red"));

  const Sandrel read = *find_sandrel(db, personal.uuid);
  EXPECT_EQ(read.footer, Value(List{}));
  EXPECT_EQ(read.roles, Value(List{}));
  EXPECT_FALSE(read.read);
  EXPECT_FALSE(read.dismissible);

  EXPECT_TRUE(remove_team(db, "red"));
  EXPECT_THAT(find_sandrel(db, shared.uuid)->teams, ElementsAre("blue"));
  EXPECT_TRUE(remove_actor(db, "actor"));
  EXPECT_EQ(find_sandrel(db, personal.uuid), std::nullopt);
  EXPECT_NE(find_sandrel(db, shared.uuid), std::nullopt);
}

TEST_F(Rules, ChannelsHaveUniqueNames) {
  const Channel channel =
      insert(db, Channel{.uuid = std::string(kGivenUuid), .type = "mail", .name = "mail"});
  EXPECT_EQ(channel.uuid, kGivenUuid);
  const Channel read = *find_channel_named(db, "mail");
  EXPECT_EQ(read.config, Value(Map{}));
  EXPECT_EQ(read.default_params, Value(Map{}));
  EXPECT_TRUE(read.is_active);
  EXPECT_EQ(read.description, std::nullopt);
  EXPECT_EQ(refusal([&] { insert(db, Channel{.type = "sms", .name = "mail"}); }), "IntegrityError");
}

TEST_F(Rules, PendingActionsKeepTheirCreationAndStampEachSave) {
  const Rule rule = new_rule("rule");
  PendingActions pending = new_pending(rule);
  EXPECT_EQ(pending.entity_ids, Value(List{}));
  EXPECT_EQ(pending.metadata, Value(Map{}));
  const PendingActions first = *find_pending_actions(db, pending.uuid);
  pending.error_message = "refused again";
  save(db, pending);
  const PendingActions second = *find_pending_actions(db, pending.uuid);
  EXPECT_EQ(second.created_on, first.created_on);
  EXPECT_GT(second.modified_on, first.modified_on);
  EXPECT_EQ(second.error_message, "refused again");
  EXPECT_EQ(pending_actions_of(db, rule.uuid).size(), 1U);
}

}  // namespace
}  // namespace rules_engine::models

namespace rules_engine::models {
namespace {

TEST_F(Rules, OfTwoChildrenMetAtOnceExactlyOneSeesNoneLeft) {
  const Rule wait = new_rule("wait");
  const Rule first = new_rule("first", 10, wait.uuid);
  const Rule second = new_rule("second", 10, wait.uuid);
  io::Connection other{test::slot().database_url};
  std::optional<std::int64_t> left_by_other;
  std::optional<std::int64_t> left_here;
  {
    io::Transaction here(db);
    left_here = remove_child_rule(db, first.uuid, wait.uuid);
    // The other removal waits for this transaction, and then sees its removal.
    std::thread racing([&] {
      io::Transaction there(other);
      left_by_other = remove_child_rule(other, second.uuid, wait.uuid);
      there.commit();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(left_by_other);
    here.commit();
    racing.join();
  }
  EXPECT_EQ(left_here, 1);
  EXPECT_EQ(left_by_other, 0);
  EXPECT_EQ(remove_child_rule(db, first.uuid, kGivenUuid), std::nullopt);
}

TEST_F(Rules, ForRecordsAreReadWithThoseForAnyRecordInPriorityOrder) {
  const auto rule = [&](std::string name, int priority, std::optional<std::string> record) {
    insert(db, Rule{.name = std::move(name),
                    .entity_type = "alerts",
                    .event_type = "update",
                    .priority = priority,
                    .event_source = "gantrel",
                    .entity_id = std::move(record)});
  };
  rule("any, late", 30, std::nullopt);
  rule("any, empty record", 20, "");
  rule("this record", 10, "a-1");
  rule("that record", 5, "a-2");
  rule("another record", 1, "a-9");
  const std::vector<std::string> records{"a-1", "a-2"};
  EXPECT_THAT(names_of(active_rules_for(db, "alerts", "update", records)),
              ElementsAre("that record", "this record", "any, empty record", "any, late"));
  EXPECT_THAT(names_of(active_rules_for(db, "alerts", "update", {})),
              ElementsAre("any, empty record", "any, late"));
}

}  // namespace
}  // namespace rules_engine::models
