#include "listener.h"

#include <amqp.h>

#include "base/json.h"
#include "io/amqp_connection.h"

namespace workflow::tasks::testing {

struct Listener::Channel {
  explicit Channel(const std::string& url) : connection(io::parse_amqp_url(url)) {}

  io::AmqpConnection connection;
  std::string queue;
};

Listener::Listener(const std::string& broker_url, const base::Route& route)
    : channel_(std::make_unique<Channel>(broker_url)) {
  io::AmqpConnection& connection = channel_->connection;
  constexpr amqp_channel_t kChannel = io::AmqpConnection::kChannel;
  amqp_exchange_declare(connection.get(), kChannel, io::bytes_of(route.exchange),
                        amqp_cstring_bytes("topic"), /*passive=*/0, /*durable=*/1,
                        /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  connection.check_last_rpc("declaring the exchange");
  const amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(connection.get(), kChannel, amqp_empty_bytes, /*passive=*/0,
                         /*durable=*/0, /*exclusive=*/1, /*auto_delete=*/1, amqp_empty_table);
  connection.check_last_rpc("declaring the queue");
  channel_->queue = io::text_of(declared->queue);
  amqp_queue_bind(connection.get(), kChannel, io::bytes_of(channel_->queue),
                  io::bytes_of(route.exchange), io::bytes_of(route.routing_key), amqp_empty_table);
  connection.check_last_rpc("binding the queue");
}

Listener::~Listener() = default;

std::vector<base::Value> Listener::take() {
  io::AmqpConnection& connection = channel_->connection;
  constexpr amqp_channel_t kChannel = io::AmqpConnection::kChannel;
  std::vector<base::Value> bodies;
  for (;;) {
    const amqp_rpc_reply_t reply =
        amqp_basic_get(connection.get(), kChannel, io::bytes_of(channel_->queue), /*no_ack=*/1);
    connection.check(reply, "getting a message");
    if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return bodies;
    amqp_message_t message;
    connection.check(amqp_read_message(connection.get(), kChannel, &message, 0),
                     "reading a message");
    bodies.push_back(base::parse_json(io::text_of(message.body)));
    amqp_destroy_message(&message);
  }
}

}  // namespace workflow::tasks::testing
