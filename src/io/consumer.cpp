#include "io/consumer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "io/amqp_connection.h"

namespace io {

namespace {

using Clock = std::chrono::steady_clock;

// next() holds the connection for one slice at a time, so that ack() and reject() from other
// threads wait at most this long.
constexpr auto kSlice = std::chrono::milliseconds(5);

timeval to_timeval(Clock::duration length) {
  const auto micros = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(length).count());
  return {.tv_sec = static_cast<time_t>(micros / 1'000'000),
          .tv_usec = static_cast<suseconds_t>(micros % 1'000'000)};
}

Delivery to_delivery(const amqp_envelope_t& envelope) {
  Delivery delivery{.tag = envelope.delivery_tag,
                    .body = text_of(envelope.message.body),
                    .redelivered = envelope.redelivered != 0};
  const auto& properties = envelope.message.properties;
  if (properties._flags & AMQP_BASIC_PRIORITY_FLAG) delivery.priority = properties.priority;
  if (properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG) {
    delivery.message_id = text_of(properties.message_id);
  }
  return delivery;
}

// A connection for one request, for the queue operations that the service does now and then.
template <class Work>
auto with_connection(const std::string& url, Work work) {
  AmqpConnection connection(parse_amqp_url(url));
  return work(connection);
}

}  // namespace

void declare_queue(const std::string& url, const QueueSpec& queue) {
  with_connection(url, [&](AmqpConnection& connection) { connection.declare_queue(queue); });
}

void bind_queue(const std::string& url, const QueueSpec& queue, const base::Route& route) {
  if (route.exchange.empty()) {
    throw base::value_error("The queue {} cannot be bound to the default exchange", queue.name);
  }
  with_connection(url, [&](AmqpConnection& connection) {
    // As the publisher declares it, so that the two declarations agree.
    amqp_exchange_declare(connection.get(), AmqpConnection::kChannel, bytes_of(route.exchange),
                          amqp_cstring_bytes("topic"), /*passive=*/0, /*durable=*/1,
                          /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
    connection.check_last_rpc(fmt::format("declaring the exchange {}", route.exchange));
    connection.declare_queue(queue);
    amqp_queue_bind(connection.get(), AmqpConnection::kChannel, bytes_of(queue.name),
                    bytes_of(route.exchange), bytes_of(route.routing_key), amqp_empty_table);
    connection.check_last_rpc(
        fmt::format("binding the queue {} to {}", queue.name, route.exchange));
  });
}

std::int64_t purge_queue(const std::string& url, const std::string& queue) {
  return with_connection(url, [&](AmqpConnection& connection) {
    const auto* purged =
        amqp_queue_purge(connection.get(), AmqpConnection::kChannel, bytes_of(queue));
    connection.check_last_rpc(fmt::format("purging the queue {}", queue));
    return static_cast<std::int64_t>(purged->message_count);
  });
}

struct RabbitMQConsumer::Channel {
  Channel(AmqpAddress broker, QueueSpec spec, int most)
      : address(std::move(broker)), queue(std::move(spec)), prefetch(most) {}

  // The caller holds `mutex`. Only next() may connect: a tag means nothing to a new connection.
  AmqpConnection& connection(bool may_connect) {
    if (lost) throw base::Unavailable("The RabbitMQ connection of this consumer was lost");
    if (!open && !may_connect) {
      throw base::Unavailable("This consumer has no RabbitMQ connection to acknowledge on");
    }
    if (!open) {
      auto fresh = std::make_unique<AmqpConnection>(address);
      fresh->declare_queue(queue);
      amqp_basic_qos(fresh->get(), AmqpConnection::kChannel, 0,
                     static_cast<std::uint16_t>(prefetch), 0);
      fresh->check_last_rpc("setting the prefetch count");
      amqp_basic_consume(fresh->get(), AmqpConnection::kChannel, bytes_of(queue.name),
                         amqp_empty_bytes, /*no_local=*/0, /*no_ack=*/0, /*exclusive=*/0,
                         amqp_empty_table);
      fresh->check_last_rpc(fmt::format("consuming from the queue {}", queue.name));
      open = std::move(fresh);
    }
    return *open;
  }

  // Any failure once consuming has begun is final: the broker has requeued what this consumer
  // held, so a tag that it handed out means nothing on a new connection.
  template <class Work>
  auto guarded(Work work, bool may_connect = false) {
    try {
      return work(connection(may_connect));
    } catch (const base::Unavailable&) {
      if (open && open->broken()) {
        lost = true;
        open.reset();
      }
      throw;
    }
  }

  // For ack() and reject(), which next() lets in between two of its slices.
  template <class Work>
  void between_slices(Work work) {
    ++acknowledging;
    struct Done {
      Channel& channel;
      ~Done() { channel.acknowledged.notify_all(); }
    } done{*this};
    std::lock_guard lock(mutex);
    --acknowledging;
    guarded(work);
  }

  std::optional<Delivery> take(AmqpConnection& connection, Clock::duration wait) {
    amqp_connection_state_t state = connection.get();
    amqp_maybe_release_buffers(state);
    timeval timeout = to_timeval(wait);
    amqp_envelope_t envelope;
    const auto reply = amqp_consume_message(state, &envelope, &timeout, 0);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
      auto delivery = to_delivery(envelope);
      amqp_destroy_envelope(&envelope);
      return delivery;
    }
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      if (reply.library_error == AMQP_STATUS_TIMEOUT) return std::nullopt;
      if (reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        take_other_frame(connection);
        return std::nullopt;
      }
    }
    connection.check(reply, "waiting for a message");
    return std::nullopt;
  }

  // Something other than a delivery came; only a close or a cancellation matters.
  static void take_other_frame(AmqpConnection& connection) {
    amqp_frame_t frame;
    connection.check_status(amqp_simple_wait_frame(connection.get(), &frame),
                            "waiting for a message");
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    if (frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
      connection.fail("waiting for a message", "the broker cancelled the consumer");
    }
    if (auto reason = close_reason(frame.payload.method); !reason.empty()) {
      connection.fail("waiting for a message", reason);
    }
  }

  const AmqpAddress address;
  const QueueSpec queue;
  const int prefetch;

  std::mutex mutex;
  // Signalled when a thread that waited to acknowledge is done, so that next() lets it in between
  // two slices.
  std::condition_variable acknowledged;
  std::atomic<int> acknowledging = 0;
  std::unique_ptr<AmqpConnection> open;  // guarded by mutex
  bool lost = false;                     // guarded by mutex
};

RabbitMQConsumer::RabbitMQConsumer(const std::string& url, const QueueSpec& queue, int prefetch) {
  if (prefetch < 1 || prefetch > 65535) {
    throw base::value_error("A consumer's prefetch count must lie between 1 and 65535");
  }
  channel_ = std::make_unique<Channel>(parse_amqp_url(url), queue, prefetch);
}

RabbitMQConsumer::~RabbitMQConsumer() = default;

std::optional<Delivery> RabbitMQConsumer::next(base::Duration wait) {
  const auto until = Clock::now() + wait;
  std::unique_lock lock(channel_->mutex);
  for (;;) {
    channel_->acknowledged.wait(lock, [&] { return channel_->acknowledging.load() == 0; });
    const auto slice =
        std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), kSlice);
    auto delivery = channel_->guarded(
        [&](AmqpConnection& connection) { return channel_->take(connection, slice); },
        /*may_connect=*/true);
    if (delivery || Clock::now() >= until) return delivery;
  }
}

void RabbitMQConsumer::ack(std::uint64_t tag) {
  channel_->between_slices([&](AmqpConnection& connection) {
    connection.check_status(amqp_basic_ack(connection.get(), AmqpConnection::kChannel, tag, 0),
                            "acknowledging a message");
  });
}

void RabbitMQConsumer::reject(std::uint64_t tag, bool requeue) {
  channel_->between_slices([&](AmqpConnection& connection) {
    connection.check_status(
        amqp_basic_reject(connection.get(), AmqpConnection::kChannel, tag, requeue ? 1 : 0),
        "rejecting a message");
  });
}

}  // namespace io
