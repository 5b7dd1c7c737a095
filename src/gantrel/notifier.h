#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "gantrel/publishing.h"
#include "io/publisher.h"

namespace gantrel {

// Where the platform's clients hear of changes. Routing keys are "route.notifier." followed by
// what the message is about: an entity type, "manualInput", or the purge or vacuum operation.
inline constexpr std::string_view kNotifierExchange = "texchange.quenta.notifier";

// A manual input that was made ("Create") or went away ("Delete").
struct ManualInputEvent {
  std::int64_t input_id = 0;
  std::int64_t workflow_id = 0;
  // The IRI of the record that the input is about, if any.
  std::string record;
  std::string operation;
  // {"newData": ..., "oldData": ...}
  base::Value data;
  // The browser connection that should hear of it first.
  std::optional<std::string> websocket_id;
};

// Progress of a purge or vacuum of the run history.
struct PurgeVacuumEvent {
  std::string action;     // "delete"
  std::string status;     // "inprogress", "completed", "failed"
  base::Value data;       // {"message": ...} or the job's result
  std::string operation;  // "wfPurge", "wfVacuum", "wfvacuum"
};

// Client notifications, as persistent JSON. Each kind can be built as a Message, so that a caller
// stages it in the outbox within its own transaction, or sent at once. A failed send is logged and
// fails nothing.
class Notifier {
 public:
  explicit Notifier(io::RabbitMQPublisher& publisher) : publisher_(publisher) {}

  // An entity change: {"data": {"newData", "oldData", "changeData"?}, "operation", "entityType",
  // "entityUuid"}. "source" is set to "brimor".
  static io::Message entity_change(const base::Map& event);
  static io::Message manual_input(const ManualInputEvent& event);
  static io::Message purge_vacuum(const PurgeVacuumEvent& event);

  void notify(const base::Map& event) { send(entity_change(event)); }
  void notify_manual_input(const ManualInputEvent& event) { send(manual_input(event)); }
  void notify_wf_purge_vacuum(const PurgeVacuumEvent& event) { send(purge_vacuum(event)); }

  // Never throws.
  void send(const io::Message& message) noexcept;

 private:
  io::RabbitMQPublisher& publisher_;
};

}  // namespace gantrel
