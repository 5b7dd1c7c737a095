#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "io/amqp_connection.h"
#include "io/consumer.h"
#include "io/publisher.h"
#include "support/servers.h"
#include "support/threads.h"

BRIMOR_CONCURRENT_TESTS("Broker.");

namespace io {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// Each test has a queue of its own in the slot's empty vhost.
class Broker : public ::testing::Test {
 protected:
  void SetUp() override { declare_queue(url, queue); }

  Message to_queue(std::string body, std::optional<int> priority = std::nullopt,
                   std::string id = "") const {
    return {.route = {.exchange = "", .routing_key = queue.name},
            .body = std::move(body),
            .priority = priority,
            .message_id = std::move(id)};
  }

  // The bodies of what comes within a short wait, acknowledged.
  std::vector<std::string> drain(RabbitMQConsumer& consumer) const {
    std::vector<std::string> bodies;
    while (auto delivery = consumer.next(500ms)) {
      bodies.push_back(delivery->body);
      consumer.ack(delivery->tag);
    }
    return bodies;
  }

  const std::string url = test::slot().broker_url;
  const QueueSpec queue{
      .name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
      .max_priority = 9};
  RabbitMQPublisher publisher{url};
};

TEST_F(Broker, DeliversExactlyWhatWasConfirmed) {
  std::vector<Message> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(to_queue("{\"n\": " + std::to_string(i) + "}"));
  publisher.publish(batch);
  publisher.publish(to_queue(R"({"urgent": true})", 7, "message-1"));

  RabbitMQConsumer consumer(url, queue, 10);
  // It overtakes the others by its priority.
  const auto urgent = consumer.next(5s);
  ASSERT_TRUE(urgent);
  EXPECT_EQ(urgent->body, R"({"urgent": true})");
  EXPECT_EQ(urgent->priority, 7);
  EXPECT_EQ(urgent->message_id, "message-1");
  consumer.ack(urgent->tag);
  for (int i = 0; i < 50; ++i) {
    const auto delivery = consumer.next(5s);
    ASSERT_TRUE(delivery) << i;
    EXPECT_EQ(delivery->body, "{\"n\": " + std::to_string(i) + "}");
    EXPECT_FALSE(delivery->redelivered);
    EXPECT_EQ(delivery->priority, std::nullopt);
    EXPECT_EQ(delivery->message_id, "");
    consumer.ack(delivery->tag);
  }
  EXPECT_EQ(consumer.next(200ms), std::nullopt);
}

TEST_F(Broker, GivesTheHigherPriorityFirst) {
  publisher.publish(std::vector{to_queue("low", 1), to_queue("none"), to_queue("high", 9),
                                to_queue("middle", 5)});
  RabbitMQConsumer consumer(url, queue, 1);
  EXPECT_THAT(drain(consumer), ElementsAre("high", "middle", "low", "none"));
}

TEST_F(Broker, HandsAnUnacknowledgedMessageToTheNextConsumer) {
  publisher.publish(to_queue("once"));
  {
    RabbitMQConsumer first(url, queue, 1);
    const auto delivery = first.next(5s);
    ASSERT_TRUE(delivery);
    EXPECT_FALSE(delivery->redelivered);
  }
  RabbitMQConsumer second(url, queue, 1);
  const auto again = second.next(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "once");
  EXPECT_TRUE(again->redelivered);
  second.ack(again->tag);
  EXPECT_EQ(second.next(200ms), std::nullopt);
}

TEST_F(Broker, RequeuesOrDropsARejectedMessage) {
  publisher.publish(std::vector{to_queue("kept"), to_queue("dropped")});
  RabbitMQConsumer consumer(url, queue, 2);
  const auto kept = consumer.next(5s);
  const auto dropped = consumer.next(5s);
  ASSERT_TRUE(kept && dropped);
  consumer.reject(dropped->tag, false);
  consumer.reject(kept->tag, true);
  const auto again = consumer.next(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "kept");
  EXPECT_TRUE(again->redelivered);
  consumer.ack(again->tag);
  EXPECT_EQ(consumer.next(200ms), std::nullopt);
}

// With one message in hand, the second comes only once the first is acknowledged; that happens on
// another thread while next() waits.
TEST_F(Broker, TakesAcknowledgementsFromOtherThreadsWhileWaiting) {
  publisher.publish(std::vector{to_queue("first"), to_queue("second")});
  RabbitMQConsumer consumer(url, queue, 1);
  const auto first = consumer.next(5s);
  ASSERT_TRUE(first);
  auto second = std::async(std::launch::async, [&] { return consumer.next(20s); });
  const auto started = std::chrono::steady_clock::now();
  consumer.ack(first->tag);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const auto delivery = second.get();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->body, "second");
  consumer.ack(delivery->tag);
}

TEST_F(Broker, PurgeSaysHowManyMessagesWentAway) {
  publisher.publish(std::vector{to_queue("1"), to_queue("2"), to_queue("3")});
  EXPECT_EQ(purge_queue(url, queue.name), 3);
  EXPECT_EQ(purge_queue(url, queue.name), 0);
  declare_queue(url, queue);  // safe to repeat
}

TEST_F(Broker, DeclaresANamedExchangeBeforePublishingToIt) {
  const Message message{.route = {.exchange = "texchange.test." + queue.name, .routing_key = "a.b"},
                        .body = "{}"};
  publisher.publish(message);
  publisher.publish(message);
  // A second publisher finds the exchange there.
  RabbitMQPublisher other(url);
  other.publish(std::vector{message, to_queue("after")});
  RabbitMQConsumer consumer(url, queue, 1);
  EXPECT_THAT(drain(consumer), ElementsAre("after"));
}

TEST_F(Broker, PublishesFromManyThreadsAtOnce) {
  std::vector<std::future<void>> done;
  for (int thread = 0; thread < 8; ++thread) {
    done.push_back(std::async(std::launch::async, [&, thread] {
      for (int i = 0; i < 10; ++i) publisher.publish(to_queue(std::to_string(thread * 10 + i)));
    }));
  }
  for (auto& each : done) each.get();
  RabbitMQConsumer consumer(url, queue, 20);
  EXPECT_EQ(drain(consumer).size(), 80u);
}

TEST(BrokerDown, EveryCallThrowsUnavailableQuickly) {
  const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(closed_port()) + "/";
  const auto started = std::chrono::steady_clock::now();
  RabbitMQPublisher publisher(url);
  EXPECT_THROW(publisher.publish(Message{.route = {"", "q"}, .body = "{}"}), base::Unavailable);
  EXPECT_THROW(declare_queue(url, {.name = "q"}), base::Unavailable);
  EXPECT_THROW(purge_queue(url, "q"), base::Unavailable);
  RabbitMQConsumer consumer(url, {.name = "q"}, 1);
  EXPECT_THROW(consumer.next(1s), base::Unavailable);
  EXPECT_THROW(consumer.ack(1), base::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(BrokerUrl, ReadsEveryPartWithDefaults) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string user;
    std::string password;
    std::string vhost;
  };
  const std::vector<Case> cases = {
      {"amqp://user:pass@broker:5673/tasks", "broker", 5673, "user", "pass", "tasks"},
      {"amqp://broker", "broker", 5672, "guest", "guest", "/"},
      {"amqp://broker/", "broker", 5672, "guest", "guest", "/"},
      {"amqp://broker/%2F", "broker", 5672, "guest", "guest", "/"},
      {"amqp://us%40er:p%3Ass@127.0.0.1/a%2Fb", "127.0.0.1", 5672, "us@er", "p:ss", "a/b"},
      {"amqp://user@[::1]:1234/v", "::1", 1234, "user", "", "v"},
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.url);
    const auto address = parse_amqp_url(expected.url);
    EXPECT_EQ(address.host, expected.host);
    EXPECT_EQ(address.port, expected.port);
    EXPECT_EQ(address.user, expected.user);
    EXPECT_EQ(address.password, expected.password);
    EXPECT_EQ(address.vhost, expected.vhost);
  }
  for (const std::string bad : {"http://broker/", "amqps://broker/", "not a url", "amqp://h:0/"}) {
    try {
      parse_amqp_url(bad + "secret");
      ADD_FAILURE() << bad;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.kind(), "ValueError");
      EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("secret")));
    }
  }
}

}  // namespace
}  // namespace io
