#include "gantrel/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "gantrel/audit.h"

namespace gantrel {
namespace {

base::Value body_of(const io::Message& message) { return base::parse_json(message.body); }

TEST(Notifier, AnEntityChangeGoesOutUnderItsTypeFromBrimor) {
  const base::Map event{
      {"data", base::Map{{"newData", base::Map{{"a", 1}}}, {"oldData", base::Map{}}}},
      {"operation", "Update"},
      {"entityType", "Sandrels"},
      {"entityUuid", "u"},
      {"source", "elsewhere"}};
  const auto message = Notifier::entity_change(event);
  EXPECT_EQ(message.route.exchange, "texchange.quenta.notifier");
  EXPECT_EQ(message.route.routing_key, "route.notifier.Sandrels");
  auto expected = event;
  expected.set("source", "brimor");
  EXPECT_EQ(body_of(message), base::Value(expected));
  EXPECT_FALSE(message.message_id.empty());
  EXPECT_NE(message.message_id, Notifier::entity_change(event).message_id);
}

TEST(Notifier, ManualInputsAndPurgesSayWhatTheyAre) {
  const auto input = Notifier::manual_input({.input_id = 7,
                                             .workflow_id = 9,
                                             .record = "/api/3/alerts/x",
                                             .operation = "Create",
                                             .data = base::Map{{"newData", base::Map{}}},
                                             .websocket_id = "ws-1"});
  EXPECT_EQ(input.route.routing_key, "route.notifier.manualInput");
  const auto body = body_of(input);
  EXPECT_EQ(body["id"], base::Value(7));
  EXPECT_EQ(body["workflowId"], base::Value(9));
  EXPECT_EQ(body["operation"], base::Value("Create"));
  EXPECT_EQ(body["websocketId"], base::Value("ws-1"));
  EXPECT_FALSE(body_of(Notifier::manual_input({.operation = "Delete"})).contains("websocketId"));

  const auto purge = Notifier::purge_vacuum({.action = "delete",
                                             .status = "completed",
                                             .data = base::Map{{"message", "done"}},
                                             .operation = "wfPurge"});
  EXPECT_EQ(purge.route.routing_key, "route.notifier.wfPurge");
  EXPECT_EQ(body_of(purge), base::Value(base::Map{{"action", "delete"},
                                                  {"status", "completed"},
                                                  {"data", base::Map{{"message", "done"}}},
                                                  {"operation", "wfPurge"},
                                                  {"source", "brimor"}}));
}

TEST(Audit, ARecordGoesOutUnderItsKind) {
  const auto message = Audit::message("terminate_long_running_pb",
                                      {{"data", base::Map{{"workflow_ids", base::List{1, 2}}}},
                                       {"source", "Schedule"},
                                       {"kind", "ignored"}});
  EXPECT_EQ(message.route.exchange, "texchange.quenta.audit");
  EXPECT_EQ(message.route.routing_key, "route.audit.terminate_long_running_pb");
  const auto body = body_of(message);
  EXPECT_EQ(body["kind"], base::Value("terminate_long_running_pb"));
  EXPECT_EQ(body["source"], base::Value("Schedule"));
  EXPECT_EQ(body["data"]["workflow_ids"], base::Value(base::List{1, 2}));
}

TEST(Publishing, RoutingWordsCannotWidenABinding) {
  const std::pair<const char*, const char*> cases[] = {
      {"Sandrels", "Sandrels"},
      {"a.b", "a_b"},
      {"#", "_"},
      {"*.x", "__x"},
      {"", "unknown"},
      {"pending-notifications_2", "pending-notifications_2"}};
  for (const auto& [text, word] : cases) EXPECT_EQ(routing_word(text), word) << text;
}

TEST(Publishing, AFailedSendIsLoggedAndThrowsNothing) {
  // Nothing listens on port 1.
  io::RabbitMQPublisher publisher("amqp://guest:guest@127.0.0.1:1/");
  Notifier notifier(publisher);
  Audit audit(publisher);
  EXPECT_NO_THROW(notifier.notify({{"entityType", "Sandrels"}}));
  EXPECT_NO_THROW(audit.record("vacuum_wf_log", {{"source", "Gantrel"}}));
}

}  // namespace
}  // namespace gantrel
