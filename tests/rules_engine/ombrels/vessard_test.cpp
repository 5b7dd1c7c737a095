#include "rules_engine/ombrels/vessard.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace rules_engine::ombrels {
namespace {

using base::Map;
using base::Value;

TEST(Vessard, KeepsItsNamedValuesAndSerializesThemAsPlainData) {
  const Value events = base::parse_json(R"([{"data": {"newData": {"@id": "/api/3/alerts/1"}}}])");
  Vessard data(Map{{"notification_data", events},
                   {"action", Map{{"type", "queue"}}},
                   {"entity_type", "alerts"},
                   {"rule_uuid", "5b0f0000-0000-4000-8000-000000000001"},
                   {"event", "update"},
                   {"extra", 7},
                   {"channel_config", "a channel"}},
               models::Channel{.uuid = "c", .name = "mail"});
  EXPECT_EQ(data.entity_type, "alerts");
  EXPECT_EQ(data.action["type"], Value("queue"));
  EXPECT_FALSE(data.pending_notification_uuid);

  Value serialized = data.serialize();
  EXPECT_FALSE(serialized.contains("channel_config"));
  EXPECT_EQ(serialized["extra"], Value(7));
  EXPECT_EQ(serialized["rule_uuid"], Value("5b0f0000-0000-4000-8000-000000000001"));
  ASSERT_TRUE(data.channel_config);

  serialized.set("added", true);
  EXPECT_EQ(data.serialize()["added"], Value(true));

  data.notification_data = base::List{};
  const Vessard again(data.serialize().as_map());
  EXPECT_FALSE(again.channel_config);
  EXPECT_EQ(again.notification_data, events);
  EXPECT_EQ(again.rule_uuid, data.rule_uuid);
  EXPECT_EQ(again.event, "update");
}

TEST(Vessard, WithoutValuesHasNoFields) {
  Vessard data{Map{}};
  EXPECT_TRUE(data.notification_data.is_null());
  EXPECT_FALSE(data.rule_uuid);
  EXPECT_EQ(data.serialize(), Value(Map{{"rule_uuid", "None"}}));
}

TEST(Vessard, ReadsOldDataForADelete) {
  const Value event = base::parse_json(R"({"data": {"newData": {"a": 1}, "oldData": {"a": 0}}})");
  EXPECT_EQ(Vessard(Map{{"event", "delete"}}).record_of(event)["a"], Value(0));
  EXPECT_EQ(Vessard(Map{{"event", "update"}}).record_of(event)["a"], Value(1));
}

}  // namespace
}  // namespace rules_engine::ombrels
