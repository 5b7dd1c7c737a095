#include "io/publisher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "io/amqp_connection.h"

namespace io {

namespace {

using Clock = std::chrono::steady_clock;

constexpr base::Logger kLog("io.publisher");

constexpr std::size_t kMaxConnections = 4;
constexpr auto kConfirmTimeout = std::chrono::seconds(15);
// How long a publisher waits for one of its connections to come free.
constexpr auto kQueueTimeout = std::chrono::seconds(30);
// A publishing connection lies idle between messages, when nothing could answer heartbeats, so it
// asks for none: the broker keeps it open instead of closing it as dead with an error in its log.
// One idle for longer than this may still have outlived a restart of the broker; it is replaced
// (and closed in good order) rather than trusted.
constexpr auto kMaxIdle = std::chrono::seconds(15);

timeval to_timeval(Clock::duration length) {
  const auto micros = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(length).count());
  return {.tv_sec = static_cast<time_t>(micros / 1'000'000),
          .tv_usec = static_cast<suseconds_t>(micros % 1'000'000)};
}

// A connection whose channel is in confirm mode.
class ConfirmChannel {
 public:
  explicit ConfirmChannel(const AmqpAddress& address)
      : connection_(address, /*heartbeat_seconds=*/0) {
    amqp_confirm_select(connection_.get(), AmqpConnection::kChannel);
    connection_.check_last_rpc("turning on publisher confirms");
  }

  bool broken() const { return connection_.broken(); }
  bool stale() const { return Clock::now() - last_used_ > kMaxIdle; }

  void publish(std::span<const Message> messages) {
    for (const auto& message : messages) declare_exchange(message.route.exchange);
    std::set<std::uint64_t> unconfirmed;
    for (const auto& message : messages) unconfirmed.insert(send(message));
    await_confirms(unconfirmed);
    last_used_ = Clock::now();
  }

 private:
  void declare_exchange(const std::string& name) {
    if (name.empty() || declared_.contains(name)) return;
    amqp_exchange_declare(connection_.get(), AmqpConnection::kChannel, bytes_of(name),
                          amqp_cstring_bytes("topic"), /*passive=*/0, /*durable=*/1,
                          /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
    connection_.check_last_rpc(fmt::format("declaring the exchange {}", name));
    declared_.insert(name);
  }

  // Gives the delivery tag that the broker's confirmation will name.
  std::uint64_t send(const Message& message) {
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.content_type = amqp_cstring_bytes("application/json");
    properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    if (message.priority) {
      properties._flags |= AMQP_BASIC_PRIORITY_FLAG;
      properties.priority = static_cast<std::uint8_t>(std::clamp(*message.priority, 0, 255));
    }
    if (!message.message_id.empty()) {
      properties._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
      properties.message_id = bytes_of(message.message_id);
    }
    connection_.check_status(
        amqp_basic_publish(connection_.get(), AmqpConnection::kChannel,
                           bytes_of(message.route.exchange), bytes_of(message.route.routing_key),
                           /*mandatory=*/0, /*immediate=*/0, &properties, bytes_of(message.body)),
        "publishing");
    return next_tag_++;
  }

  void await_confirms(std::set<std::uint64_t>& unconfirmed) {
    const auto until = Clock::now() + kConfirmTimeout;
    amqp_connection_state_t state = connection_.get();
    while (!unconfirmed.empty()) {
      timeval wait = to_timeval(until - Clock::now());
      amqp_frame_t frame;
      const int status = amqp_simple_wait_frame_noblock(state, &frame, &wait);
      if (status == AMQP_STATUS_TIMEOUT) {
        connection_.fail("waiting for confirmations", "the broker did not confirm in time");
      }
      connection_.check_status(status, "waiting for confirmations");
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      const auto& method = frame.payload.method;
      if (method.id == AMQP_BASIC_ACK_METHOD) {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
        const auto last = ack->multiple ? unconfirmed.upper_bound(ack->delivery_tag)
                                        : unconfirmed.find(ack->delivery_tag);
        if (ack->multiple) {
          unconfirmed.erase(unconfirmed.begin(), last);
        } else if (last != unconfirmed.end()) {
          unconfirmed.erase(last);
        }
      } else if (method.id == AMQP_BASIC_NACK_METHOD) {
        connection_.fail("waiting for confirmations", "the broker refused a message");
      } else if (auto reason = close_reason(method); !reason.empty()) {
        connection_.fail("waiting for confirmations", reason);
      }
    }
    amqp_maybe_release_buffers(state);
  }

  AmqpConnection connection_;
  std::set<std::string> declared_;
  std::uint64_t next_tag_ = 1;
  Clock::time_point last_used_ = Clock::now();
};

}  // namespace

struct RabbitMQPublisher::Pool {
  explicit Pool(AmqpAddress broker) : address(std::move(broker)) {}

  struct Lease {
    std::unique_ptr<ConfirmChannel> channel;
    bool reused = false;
  };

  Lease take() {
    std::vector<std::unique_ptr<ConfirmChannel>> stale;  // closed once the lock is released
    {
      std::unique_lock lock(mutex);
      const bool free = freed.wait_for(lock, kQueueTimeout,
                                       [&] { return !idle.empty() || open < kMaxConnections; });
      if (!free) throw base::Unavailable("No RabbitMQ connection came free in time");
      while (!idle.empty()) {
        auto channel = std::move(idle.back());
        idle.pop_back();
        if (!channel->stale()) return {std::move(channel), true};
        stale.push_back(std::move(channel));
        --open;
      }
      ++open;
    }
    try {
      return {std::make_unique<ConfirmChannel>(address), false};
    } catch (...) {
      give_back(nullptr);
      throw;
    }
  }

  // A broken channel is dropped; so are the idle ones, which a restart of the broker is likely to
  // have broken as well.
  void give_back(std::unique_ptr<ConfirmChannel> channel) {
    std::vector<std::unique_ptr<ConfirmChannel>> dropped;
    {
      std::lock_guard lock(mutex);
      if (channel && !channel->broken()) {
        idle.push_back(std::move(channel));
      } else {
        --open;
        if (channel) {
          dropped = std::move(idle);
          idle.clear();
          open -= dropped.size();
        }
      }
    }
    freed.notify_all();
  }

  const AmqpAddress address;
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<std::unique_ptr<ConfirmChannel>> idle;  // guarded by mutex
  std::size_t open = 0;                               // guarded by mutex; idle and in use
};

RabbitMQPublisher::RabbitMQPublisher(const std::string& url)
    : pool_(std::make_unique<Pool>(parse_amqp_url(url))) {}

RabbitMQPublisher::~RabbitMQPublisher() = default;

void RabbitMQPublisher::publish(const Message& message) { publish(std::span(&message, 1)); }

void RabbitMQPublisher::publish(std::span<const Message> messages) {
  if (messages.empty()) return;
  // A connection that has been idle may have died with a broker restart unnoticed; one more try on
  // a new connection tells that apart from a broker that is down.
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->take();
    try {
      lease.channel->publish(messages);
      pool_->give_back(std::move(lease.channel));
      return;
    } catch (const base::Unavailable&) {
      pool_->give_back(std::move(lease.channel));
      if (!lease.reused || attempt > 0) throw;
      kLog.info("Publishing again on a new connection after a failure");
    }
  }
}

}  // namespace io
