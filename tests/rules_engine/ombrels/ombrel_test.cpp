#include "rules_engine/ombrels/ombrel.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "rules_engine/ombrels/pending.h"
#include "support/world.h"

namespace rules_engine::ombrels {
namespace {

using base::List;
using base::Map;
using base::Value;
using workflow::builtins::StepOutcome;

class Handler : public Ombrel {
 public:
  using Ombrel::Ombrel;
  void handle(Vessard& /*data*/) override {}
};

class Reports : public testing::Test {
 protected:
  Vessard failed_action(std::optional<std::string> retried = std::nullopt) {
    Map named{{"notification_data",
               base::parse_json(R"([{"entityUuid": "e1", "data": {"newData": {}}}])")},
              {"action", Map{{"type", "notification"}}},
              {"entity_type", "alerts"},
              {"event", "update"}};
    if (retried) named.set("pending_notification_uuid", *retried);
    return Vessard(std::move(named));
  }

  std::optional<models::PendingActions> pending(const std::string& uuid) {
    const auto db = world.database.acquire();
    return models::find_pending_actions(*db, uuid);
  }

  std::string first_failure() {
    auto data = failed_action();
    const auto db = world.database.acquire();
    return create_or_update_pending_notification(*db, data, "first")["uuid"].as_text();
  }

  ::test::World world;
  Handler handler{world.services};
};

TEST_F(Reports, AFirstFailureIsKeptAndARetryUpdatesIt) {
  auto data = failed_action();
  handler.on_failure(data, "boom");
  const auto db = world.database.acquire();
  const auto rows = db->execute("SELECT uuid FROM rules_engine_pendingactions");
  ASSERT_EQ(rows.size(), 1U);
  const std::string uuid = rows[0]["uuid"].text();
  EXPECT_EQ(pending(uuid)->error_message, "boom");
  EXPECT_EQ(pending(uuid)->entity_ids, Value(List{"e1"}));

  auto retry = failed_action(uuid);
  handler.on_failure(retry, "boom again");
  EXPECT_EQ(pending(uuid)->error_message, "boom again");
  EXPECT_EQ(db->execute("SELECT uuid FROM rules_engine_pendingactions").size(), 1U);
}

TEST_F(Reports, ARetryWhoseRowIsGoneIsKeptAnew) {
  const std::string uuid = first_failure();
  {
    const auto db = world.database.acquire();
    models::remove_pending_actions(*db, uuid);
  }
  auto retry = failed_action(uuid);
  auto db = world.database.acquire();
  const Value stored = create_or_update_pending_notification(*db, retry, "still failing");
  EXPECT_NE(stored["uuid"], Value(uuid));
  EXPECT_EQ(pending(stored["uuid"].as_text())->error_message, "still failing");
}

TEST_F(Reports, ALongOrEmptyErrorTextIsKept) {
  auto data = failed_action();
  const auto db = world.database.acquire();
  const std::string long_text(5000, 'x');
  const Value stored = create_or_update_pending_notification(*db, data, "é" + long_text);
  EXPECT_EQ(base::count_code_points(pending(stored["uuid"].as_text())->error_message),
            kMaxErrorMessage);
  const Value empty = create_or_update_pending_notification(*db, data, "");
  EXPECT_EQ(pending(empty["uuid"].as_text())->error_message, "");
}

TEST_F(Reports, SuccessOfARetryDropsItsPendingRow) {
  const std::string uuid = first_failure();
  auto first_attempt = failed_action();
  handler.on_success(first_attempt);
  EXPECT_TRUE(pending(uuid));
  auto retry = failed_action(uuid);
  handler.on_success(retry);
  EXPECT_FALSE(pending(uuid));
}

TEST_F(Reports, ConnectorResultsThatNeedNoRemoteRuleAreSuccesses) {
  const std::vector<std::optional<workflow::builtins::StepReturn>> results{
      std::nullopt,
      Value(Map{{"status", "done"}}),
      StepOutcome{.result = Map{{"id", "r1"}, {"agent", ""}}, .awaiting = true},
      StepOutcome{.result = Map{{"id", "r1"}}, .awaiting = false},
  };
  for (const auto& result : results) {
    const std::string uuid = first_failure();
    auto retry = failed_action(uuid);
    handler.on_success_connector_action(retry, result);
    EXPECT_FALSE(pending(uuid));
  }
  const auto db = world.database.acquire();
  EXPECT_TRUE(models::all_rules(*db).empty());
}

TEST_F(Reports, AConnectorActionHandedToAnAgentWaitsOnARule) {
  const std::string uuid = first_failure();
  auto retry = failed_action(uuid);
  handler.on_success_connector_action(
      retry, StepOutcome{.result = base::parse_json(R"({"id": "req-1", "agent": "agent-7",
                           "request_payload": {"connector": "mailer", "version": "1.0.0"}})"),
                         .awaiting = true});
  EXPECT_FALSE(pending(uuid));
  const auto db = world.database.acquire();
  const auto rules = models::all_rules(*db);
  ASSERT_EQ(rules.size(), 1U);
  EXPECT_EQ(rules[0].entity_type, kConnectorResultEntity);
  EXPECT_EQ(rules[0].entity_id, "req-1");
  const Value& action = rules[0].actions.items().at(0);
  EXPECT_EQ(action["type"], Value("connector_result"));
  EXPECT_EQ(action["agent"], Value("agent-7"));
  EXPECT_EQ(action["original_rule_data"]["rule_uuid"], Value("None"));
  EXPECT_EQ(action["original_rule_data"]["action"]["type"], Value("notification"));
}

TEST_F(Reports, ABrokenRemoteResponseIsLoggedAndStaysPending) {
  const std::string uuid = first_failure();
  auto retry = failed_action(uuid);
  handler.on_success_connector_action(
      retry, StepOutcome{.result = Map{{"id", "r"}, {"agent", "a"}}, .awaiting = true});
  EXPECT_TRUE(pending(uuid));
}

TEST_F(Reports, ReleasingAHandlerRemovesItsTemporaryFiles) {
  const auto root = std::filesystem::temp_directory_path() / ("ombrel-" + base::random_uuid());
  std::filesystem::create_directories(root);
  world.settings.tmp_file_root = root;
  const auto inside = root / "result.txt";
  const auto outside = std::filesystem::temp_directory_path() / ("keep-" + base::random_uuid());
  std::ofstream(inside) << "x";
  std::ofstream(outside) << "x";
  {
    Handler temporary(world.services);
    temporary.env().set("files", List{inside.string(), outside.string(), 5});
    EXPECT_EQ(temporary.env()["auth_info"]["auth_method"], Value("QK HMAC"));
    EXPECT_EQ(handler.env()["input"]["record"], Value(Map{}));
  }
  EXPECT_FALSE(std::filesystem::exists(inside));
  EXPECT_TRUE(std::filesystem::exists(outside));
  std::filesystem::remove(outside);
  std::filesystem::remove_all(root);
}

TEST(PendingEvents, SayWhatHappenedToThePendingNotification) {
  const Value stored = Map{{"uuid", "p1"}, {"modified_on", "2026-01-31T09:30:00.000000Z"}};
  const Value first = pending_stored_event(stored, false, "boom");
  EXPECT_EQ(first["operation"], Value("create"));
  EXPECT_EQ(first["entityType"], Value("PendingNotifications"));
  EXPECT_EQ(first["entityUuid"], Value("p1"));
  EXPECT_EQ(first["data"]["newData"], stored);
  EXPECT_EQ(first["data"]["changeData"], Value(Map{}));

  const Value retry = pending_stored_event(Map{{"uuid", "p1"}}, true, "boom");
  EXPECT_EQ(retry["operation"], Value("update"));
  EXPECT_EQ(retry["data"]["changeData"],
            Value(Map{{"modified_on", nullptr}, {"error_message", "boom"}}));

  const Value deleted = pending_deleted_event("p1");
  EXPECT_EQ(deleted["operation"], Value("delete"));
  EXPECT_EQ(deleted["data"], Value(Map{{"newData", Map{{"uuid", "p1"}}}, {"oldData", Map{}}}));
}

TEST(Segments, OnlyOneSafeSegmentPasses) {
  EXPECT_EQ(require_segment("alerts", "type"), "alerts");
  EXPECT_EQ(require_segment("5b0f-00_a.b", "type"), "5b0f-00_a.b");
  for (const Value& bad : {Value(""), Value(".."), Value("a/b"), Value("a?b"), Value("a b"),
                           Value("%2e"), Value(5), Value()}) {
    EXPECT_THROW(require_segment(bad, "type"), base::Error) << bad;
  }
}

}  // namespace
}  // namespace rules_engine::ombrels
