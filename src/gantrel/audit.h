#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/value.h"
#include "gantrel/publishing.h"
#include "io/publisher.h"

namespace gantrel {

// Where the platform keeps its audit trail. Routing keys are "route.audit." followed by the kind of
// record, such as "route.audit.terminate_long_running_pb".
inline constexpr std::string_view kAuditExchange = "texchange.quenta.audit";

// The playbook that an audit record is about. Both fields start as null; a field that was erased
// is gone, and reading or erasing it again throws AttributeError until it is written anew. Values
// are stored as given.
class AuditInfo {
 public:
  const base::Value& playbook_iri() const { return read(playbook_iri_, "playbook_iri"); }
  void set_playbook_iri(base::Value iri) { playbook_iri_ = std::move(iri); }
  void erase_playbook_iri() { erase(playbook_iri_, "playbook_iri"); }

  const base::Value& playbook_name() const { return read(playbook_name_, "playbook_name"); }
  void set_playbook_name(base::Value name) { playbook_name_ = std::move(name); }
  void erase_playbook_name() { erase(playbook_name_, "playbook_name"); }

  // Sets the record's "wf_iri" and "wf_name" from the fields that are there.
  void fill(base::Map& record) const;

 private:
  static const base::Value& read(const std::optional<base::Value>& field, std::string_view name);
  static void erase(std::optional<base::Value>& field, std::string_view name);

  std::optional<base::Value> playbook_iri_ = base::Value();
  std::optional<base::Value> playbook_name_ = base::Value();
};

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
