#pragma once

#include <string>
#include <string_view>

#include "base/value.h"
#include "gantrel/publishing.h"
#include "io/publisher.h"

namespace gantrel {

// Where the platform keeps its audit trail. Routing keys are "route.audit." followed by the kind of
// record, such as "route.audit.terminate_long_running_pb".
inline constexpr std::string_view kAuditExchange = "texchange.quenta.audit";

// Audit records, as persistent JSON. A record can be built as a Message, so that a caller stages it
// in the outbox within its own transaction, or sent at once. A failed send is logged and fails
// nothing.
class Audit {
 public:
  explicit Audit(io::RabbitMQPublisher& publisher) : publisher_(publisher) {}

  // The record's fields after "kind".
  static io::Message message(std::string_view kind, const base::Map& record);

  void record(std::string_view kind, const base::Map& record) { send(message(kind, record)); }
  // Never throws.
  void send(const io::Message& message) noexcept;

 private:
  io::RabbitMQPublisher& publisher_;
};

}  // namespace gantrel
