#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/time.h"
#include "io/postgres.h"
#include "io/publisher.h"

namespace voskel {

// A message that is sent if, and only if, a database transaction commits: put insert() into the
// transaction, and hand the entry to Outbox::dispatch() after the commit.
struct OutboxEntry {
  // For any exchange. TaskQueue::stage() makes the entry of a task.
  static OutboxEntry of(io::Message message);

  io::Statement insert() const;

  std::string id;
  io::Message message;
  // Empty for at once.
  std::optional<base::Time> due;
};

// Publishes committed entries, at least once each. Thread-safe.
class Outbox {
 public:
  Outbox(io::Database& database, io::RabbitMQPublisher& publisher);

  // Publishes those that are due and deletes their rows over `db`. Never throws: what stays behind
  // is swept up by a worker.
  void dispatch(io::Connection& db, std::span<const OutboxEntry> entries);
  // Publishes one batch of the rows that have come due or were left behind, and says how many.
  int sweep();

 private:
  io::Database& database_;
  io::RabbitMQPublisher& publisher_;
};

}  // namespace voskel
