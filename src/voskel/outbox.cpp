#include "voskel/outbox.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"

namespace voskel {
namespace {

constexpr base::Logger kLog("voskel.outbox");

// Rows that one sweep publishes at most.
constexpr int kSweepBatch = 100;

// An entry that is due at once is left to the sweep only after the one who committed it has had
// time to publish it.
constexpr std::string_view kSweep = R"(
SELECT id, exchange, routing_key, body, priority, message_id FROM voskel_outbox
WHERE due <= now() OR (due IS NULL AND created <= now() - interval '5 seconds')
ORDER BY created
LIMIT $1
FOR UPDATE SKIP LOCKED)";

constexpr std::string_view kDelete = "DELETE FROM voskel_outbox WHERE id = ANY($1::text[])";

io::Message message_of(const io::Row& row) {
  const std::optional<std::int64_t> priority = row["priority"].optional_integer();
  return {.route = {.exchange = row["exchange"].text(), .routing_key = row["routing_key"].text()},
          .body = row["body"].text(),
          .priority = priority ? std::optional<int>(static_cast<int>(*priority)) : std::nullopt,
          .message_id = row["message_id"].text()};
}

}  // namespace

OutboxEntry OutboxEntry::of(io::Message message) {
  return {.id = base::random_uuid(), .message = std::move(message)};
}

io::Statement OutboxEntry::insert() const {
  return {.sql =
              "INSERT INTO voskel_outbox "
              "(id, exchange, routing_key, body, priority, message_id, due) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7)",
          .params = {id, message.route.exchange, message.route.routing_key, message.body,
                     message.priority, message.message_id, due}};
}

Outbox::Outbox(io::Database& database, io::RabbitMQPublisher& publisher)
    : database_(database), publisher_(publisher) {}

void Outbox::dispatch(io::Connection& db, std::span<const OutboxEntry> entries) {
  const base::Time now = base::now();
  std::vector<std::string> due;
  for (const OutboxEntry& entry : entries) {
    if (!entry.due || *entry.due <= now) due.push_back(entry.id);
  }
  if (due.empty()) return;
  try {
    // Deleting first locks the rows, so that a sweep cannot publish them as well; a row that is
    // gone was swept already.
    io::Transaction transaction(db);
    const io::Result deleted = db.execute(std::string(kDelete) + " RETURNING id", {io::Param(due)});
    std::vector<std::string> owned;
    for (const io::Row& row : deleted) owned.push_back(row["id"].text());
    std::vector<io::Message> messages;
    for (const OutboxEntry& entry : entries) {
      if (base::is_one_of(entry.id, owned)) messages.push_back(entry.message);
    }
    if (!messages.empty()) publisher_.publish(messages);
    transaction.commit();
  } catch (const std::exception& error) {
    kLog.warning("Left {} outbox entries to the sweep: {}", due.size(), error.what());
  }
}

int Outbox::sweep() {
  const io::Database::Lease db = database_.acquire();
  io::Transaction transaction(*db);
  const io::Result rows = db->execute(std::string(kSweep), {kSweepBatch});
  if (rows.empty()) return 0;
  std::vector<io::Message> messages;
  std::vector<std::string> ids;
  for (const io::Row& row : rows) {
    messages.push_back(message_of(row));
    ids.push_back(row["id"].text());
  }
  publisher_.publish(messages);
  db->execute(std::string(kDelete), {io::Param(ids)});
  transaction.commit();
  kLog.debug("Published {} messages from the outbox", messages.size());
  return static_cast<int>(messages.size());
}

}  // namespace voskel
