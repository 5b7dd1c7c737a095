#pragma once

// Private to io: the broker connection that the publisher and the consumer share. Only their .cpp
// files include this header, so rabbitmq-c stays out of every other file.

#include <memory>
#include <string>
#include <string_view>

#include <amqp.h>

#include "io/consumer.h"

namespace io {

struct AmqpAddress {
  std::string host = "localhost";
  int port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
};

// amqp://user:password@host:port/vhost, the vhost percent-decoded and "/" when absent. Throws
// ValueError, whose text leaves out the URL: it holds a password.
AmqpAddress parse_amqp_url(const std::string& url);

// A logged-in connection with one channel open. Every failure throws base::Unavailable and marks
// the connection broken; a broken connection is closed without any further word to the broker.
class AmqpConnection {
 public:
  static constexpr amqp_channel_t kChannel = 1;
  static constexpr int kHeartbeatSeconds = 30;

  // `heartbeat_seconds` 0 asks the broker for none: for a connection that may lie idle between
  // calls, where nothing would answer the broker's heartbeats and it would close the connection
  // as dead.
  explicit AmqpConnection(const AmqpAddress& address, int heartbeat_seconds = kHeartbeatSeconds);
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  amqp_connection_state_t get() const { return state_.get(); }
  bool broken() const { return broken_; }

  // Throws unless the reply is a normal one.
  void check(const amqp_rpc_reply_t& reply, std::string_view doing);
  void check_last_rpc(std::string_view doing) { check(amqp_get_rpc_reply(get()), doing); }
  // For the calls that give an AMQP_STATUS code.
  void check_status(int status, std::string_view doing);
  [[noreturn]] void fail(std::string_view doing, std::string_view why);

  void declare_queue(const QueueSpec& queue);

 private:
  struct Destroy {
    void operator()(amqp_connection_state_t state) const { amqp_destroy_connection(state); }
  };

  std::unique_ptr<amqp_connection_state_t_, Destroy> state_;
  bool broken_ = false;
};

std::string text_of(amqp_bytes_t bytes);
// A view of `text`, valid while it lives.
amqp_bytes_t bytes_of(const std::string& text);

// The text of a channel.close or connection.close frame from the broker, if the method is one.
std::string close_reason(const amqp_method_t& method);

}  // namespace io
