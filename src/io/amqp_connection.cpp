#include "io/amqp_connection.h"

#include <amqp_tcp_socket.h>
#include <boost/url/parse.hpp>
#include <sys/time.h>

#include "base/error.h"

namespace io {

namespace {

constexpr timeval kConnectTimeout{.tv_sec = 5, .tv_usec = 0};
constexpr timeval kHandshakeTimeout{.tv_sec = 10, .tv_usec = 0};
// Bounds every request that waits for the broker's reply, so that a broker that stops answering
// cannot hold a caller.
constexpr timeval kRpcTimeout{.tv_sec = 10, .tv_usec = 0};
constexpr int kFrameMax = 131072;

}  // namespace

std::string text_of(amqp_bytes_t bytes) {
  if (bytes.len == 0) return {};
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

amqp_bytes_t bytes_of(const std::string& text) {
  // rabbitmq-c takes the bytes as mutable but only reads them.
  return {.len = text.size(), .bytes = const_cast<char*>(text.data())};
}

AmqpAddress parse_amqp_url(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw base::value_error("The broker URL is malformed");
  if (parsed->scheme() != "amqp") throw base::value_error("The broker URL must start with amqp://");
  AmqpAddress address;
  if (auto host = parsed->host_address(); !host.empty()) address.host = std::move(host);
  if (parsed->has_port()) {
    if (parsed->port_number() == 0) throw base::value_error("The broker URL has no valid port");
    address.port = parsed->port_number();
  }
  if (parsed->has_userinfo()) {
    address.user = parsed->user();
    address.password = parsed->has_password() ? parsed->password() : std::string();
  }
  const std::string path = parsed->path();
  if (path.size() > 1) address.vhost = path.substr(1);
  return address;
}

std::string close_reason(const amqp_method_t& method) {
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
    return fmt::format("the broker closed the connection ({} {})", close->reply_code,
                       text_of(close->reply_text));
  }
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
    return fmt::format("the broker closed the channel ({} {})", close->reply_code,
                       text_of(close->reply_text));
  }
  return {};
}

AmqpConnection::AmqpConnection(const AmqpAddress& address, int heartbeat_seconds)
    : state_(amqp_new_connection()) {
  if (!state_) throw std::bad_alloc();
  broken_ = true;                                      // until logged in
  amqp_socket_t* socket = amqp_tcp_socket_new(get());  // owned by the connection
  if (socket == nullptr) fail("connecting", "no socket could be made");
  const std::string where = fmt::format("connecting to {}:{}", address.host, address.port);
  timeval connect_timeout = kConnectTimeout;
  check_status(
      amqp_socket_open_noblock(socket, address.host.c_str(), address.port, &connect_timeout),
      where);
  check_status(amqp_set_handshake_timeout(get(), &kHandshakeTimeout), where);
  check_status(amqp_set_rpc_timeout(get(), &kRpcTimeout), where);
  check(amqp_login(get(), address.vhost.c_str(), 0, kFrameMax, heartbeat_seconds,
                   AMQP_SASL_METHOD_PLAIN, address.user.c_str(), address.password.c_str()),
        "logging in");
  amqp_channel_open(get(), kChannel);
  check_last_rpc("opening a channel");
  broken_ = false;
}

AmqpConnection::~AmqpConnection() {
  if (broken_) return;
  // Closing the channel first has the broker requeue what it had handed out on it at once.
  amqp_channel_close(get(), kChannel, AMQP_REPLY_SUCCESS);
  amqp_connection_close(get(), AMQP_REPLY_SUCCESS);
}

void AmqpConnection::check(const amqp_rpc_reply_t& reply, std::string_view doing) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return;
    case AMQP_RESPONSE_NONE: fail(doing, "the broker sent no reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: fail(doing, amqp_error_string2(reply.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION: {
      auto reason = close_reason(reply.reply);
      fail(doing, reason.empty() ? "the broker sent an unexpected reply" : reason);
    }
  }
  fail(doing, "the broker's reply is unknown");
}

void AmqpConnection::check_status(int status, std::string_view doing) {
  if (status != AMQP_STATUS_OK) fail(doing, amqp_error_string2(status));
}

void AmqpConnection::fail(std::string_view doing, std::string_view why) {
  broken_ = true;
  throw base::Unavailable(fmt::format("RabbitMQ failed while {}: {}", doing, why));
}

void AmqpConnection::declare_queue(const QueueSpec& queue) {
  if (queue.name.empty()) throw base::value_error("A queue needs a name");
  if (queue.max_priority < 0 || queue.max_priority > 255) {
    throw base::value_error("A queue's highest priority must lie between 0 and 255");
  }
  amqp_table_entry_t priority{.key = amqp_cstring_bytes("x-max-priority"),
                              .value = {.kind = AMQP_FIELD_KIND_I32, .value = {}}};
  priority.value.value.i32 = queue.max_priority;
  const amqp_table_t arguments{.num_entries = 1, .entries = &priority};
  amqp_queue_declare(get(), kChannel, bytes_of(queue.name), /*passive=*/0, /*durable=*/1,
                     /*exclusive=*/0, /*auto_delete=*/0, arguments);
  check_last_rpc(fmt::format("declaring the queue {}", queue.name));
  for (const base::Route& route : queue.bindings) {
    amqp_exchange_declare(get(), kChannel, bytes_of(route.exchange), amqp_cstring_bytes("topic"),
                          /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0,
                          amqp_empty_table);
    check_last_rpc(fmt::format("declaring the exchange {}", route.exchange));
    amqp_queue_bind(get(), kChannel, bytes_of(queue.name), bytes_of(route.exchange),
                    bytes_of(route.routing_key), amqp_empty_table);
    check_last_rpc(fmt::format("binding the queue {} to {}", queue.name, route.routing_key));
  }
}

}  // namespace io
