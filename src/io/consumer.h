#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/time.h"

namespace io {

// One message taken from a queue. It stays the consumer's until acknowledged or rejected, and
// comes again to some consumer if the connection closes first.
struct Delivery {
  std::uint64_t tag = 0;
  std::string body;
  std::optional<int> priority;
  // The publisher's message id, if it set one.
  std::string message_id;
  // The broker has handed this message out before.
  bool redelivered = false;
};

// Queues that the service declares: durable, with priorities from 0 to `max_priority`.
struct QueueSpec {
  std::string name;
  int max_priority = 9;
  // Routes of topic exchanges whose messages the queue also takes; the exchanges are declared
  // (durable) when missing.
  std::vector<base::Route> bindings;
};

// Creates the queue if it is missing; safe to repeat. Throws base::Unavailable.
void declare_queue(const std::string& url, const QueueSpec& queue);
// Binds the queue (made if missing) to the named topic exchange (made if missing, as the publisher
// makes it) for the route's routing key, so that what is published there reaches the queue. Safe
// to repeat. Throws base::Unavailable, and ValueError for the default exchange.
void bind_queue(const std::string& url, const QueueSpec& queue, const base::Route& route);
// Drops every ready message of the queue and says how many there were.
std::int64_t purge_queue(const std::string& url, const std::string& queue);

// Takes messages from one durable queue of RabbitMQ, at most `prefetch` unacknowledged at a time.
// next() is called by one thread; ack() and reject() may come from any thread. Connects when first
// needed; once the connection is lost every call throws base::Unavailable, and a new consumer must
// be made (the broker has requeued what this one held).
class RabbitMQConsumer {
 public:
  RabbitMQConsumer(const std::string& url, const QueueSpec& queue, int prefetch);
  ~RabbitMQConsumer();

  // Empty when nothing came within `wait`.
  std::optional<Delivery> next(base::Duration wait);
  void ack(std::uint64_t tag);
  // With `requeue`, the message goes back to the queue at once.
  void reject(std::uint64_t tag, bool requeue);

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

}  // namespace io
