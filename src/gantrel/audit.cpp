#include "gantrel/audit.h"

#include <fmt/core.h>

#include "base/error.h"

namespace gantrel {

const base::Value& AuditInfo::read(const std::optional<base::Value>& field, std::string_view name) {
  if (!field) throw base::Error("AttributeError", fmt::format("the audit info has no {}", name));
  return *field;
}

void AuditInfo::erase(std::optional<base::Value>& field, std::string_view name) {
  read(field, name);
  field.reset();
}

void AuditInfo::fill(base::Map& record) const {
  if (playbook_iri_) record.set("wf_iri", *playbook_iri_);
  if (playbook_name_) record.set("wf_name", *playbook_name_);
}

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
