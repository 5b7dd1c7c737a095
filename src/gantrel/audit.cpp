#include "gantrel/audit.h"

#include <fmt/core.h>

namespace gantrel {

io::Message Audit::message(std::string_view kind, const base::Map& record) {
  base::Map body{{"kind", kind}};
  body.update(record);
  body.set("kind", kind);
  return json_message(kAuditExchange, fmt::format("route.audit.{}", routing_word(kind)),
                      base::Value(std::move(body)));
}

void Audit::send(const io::Message& message) noexcept {
  publish_or_log(publisher_, message, "audit record");
}

}  // namespace gantrel
