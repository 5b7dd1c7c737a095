#include "gantrel/notifier.h"

#include <fmt/core.h>

namespace gantrel {

namespace {

constexpr std::string_view kSource = "brimor";

io::Message notification(std::string_view about, const base::Map& body) {
  return json_message(kNotifierExchange, fmt::format("route.notifier.{}", routing_word(about)),
                      base::Value(body));
}

}  // namespace

io::Message Notifier::entity_change(const base::Map& event) {
  base::Map body = event;
  body.set("source", kSource);
  const auto& type = event["entityType"];
  return notification(type.is_text() ? type.as_text() : "", body);
}

io::Message Notifier::manual_input(const ManualInputEvent& event) {
  base::Map body{{"operation", event.operation},
                 {"entityType", "manualInput"},
                 {"id", event.input_id},
                 {"workflowId", event.workflow_id},
                 {"record", event.record},
                 {"data", event.data},
                 {"source", kSource}};
  if (event.websocket_id) body.set("websocketId", *event.websocket_id);
  return notification("manualInput", body);
}

io::Message Notifier::purge_vacuum(const PurgeVacuumEvent& event) {
  return notification(event.operation, base::Map{{"action", event.action},
                                                 {"status", event.status},
                                                 {"data", event.data},
                                                 {"operation", event.operation},
                                                 {"source", kSource}});
}

void Notifier::send(const io::Message& message) noexcept {
  publish_or_log(publisher_, message, "notification");
}

}  // namespace gantrel
