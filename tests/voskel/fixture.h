#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/value.h"
#include "io/cache.h"
#include "io/consumer.h"
#include "io/postgres.h"
#include "io/publisher.h"
#include "support/journal.h"
#include "support/running_worker.h"
#include "support/servers.h"
#include "voskel/message.h"
#include "voskel/outbox.h"
#include "voskel/task.h"
#include "voskel/task_queue.h"

namespace voskel::tests {

// Polls until `condition` holds; false when it did not within `patience`.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The slot's servers with the outbox table and the task queue in place.
class QueueTest : public ::testing::Test {
 protected:
  QueueTest() : QueueTest(test::settings()) {}
  explicit QueueTest(base::Settings settings)
      : settings_(std::move(settings)),
        database_(settings_.database_url),
        cache_(settings_.cache_url),
        publisher_(settings_.broker_url),
        outbox_(database_, publisher_),
        queue_(settings_, database_, cache_, publisher_, outbox_) {
    database_.acquire()->execute_script(base::read_file(VOSKEL_MIGRATION));
    declare_queues(settings_);
  }

  std::int64_t outbox_rows() {
    return database_.acquire()->execute("SELECT count(*) FROM voskel_outbox").scalar().integer();
  }

  // The messages in the task queue, in the order of delivery; they stay there.
  std::vector<TaskMessage> queued() {
    std::vector<TaskMessage> messages;
    io::RabbitMQConsumer consumer(settings_.broker_url, task_queue_spec(), 100);
    while (std::optional<io::Delivery> delivery = consumer.next(std::chrono::milliseconds(300))) {
      messages.push_back(decode(delivery->body));
    }
    return messages;
  }

  std::unique_ptr<::test::RunningWorker> start_worker(const Registry& registry,
                                                      int concurrency = 4) {
    return std::make_unique<::test::RunningWorker>(settings_, database_, cache_, publisher_,
                                                   outbox_, registry, concurrency);
  }

  TaskStatus wait_for_end(const std::string& task_id) {
    TaskStatus status;
    wait_until([&] {
      status = queue_.status(task_id);
      return status.state == TaskState::success || status.state == TaskState::failure;
    });
    return status;
  }

  base::Settings settings_;
  io::Database database_;
  io::Cache cache_;
  io::RabbitMQPublisher publisher_;
  Outbox outbox_;
  TaskQueue queue_;
};

using Journal = ::test::Journal;

}  // namespace voskel::tests
