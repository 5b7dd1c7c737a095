#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/settings.h"

namespace io {

// A persistent JSON message.
struct Message {
  base::Route route;
  std::string body;
  std::optional<int> priority;
  // Sent as the message id, so that a consumer knows a message that comes again.
  std::string message_id;
};

// Publishes to RabbitMQ. Thread-safe. Connects when first needed and again after a restart, and
// declares a named exchange (durable, topic) that does not exist yet.
class RabbitMQPublisher {
 public:
  explicit RabbitMQPublisher(const std::string& url);
  ~RabbitMQPublisher();

  // Returns once the broker has confirmed; throws base::Unavailable otherwise.
  void publish(const Message& message);
  void publish(std::span<const Message> messages);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace io
