#include "voskel/task_queue.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/time.h"
#include "fixture.h"
#include "voskel/results.h"

namespace voskel {
namespace {

using tests::QueueTest;
using tests::wait_until;

using TaskQueueTest = QueueTest;

TEST_F(TaskQueueTest, SubmitQueuesTheTaskAtOnce) {
  const std::string task_id = queue_.submit(
      {.name = "test.echo", .args = {1, "two"}, .kwargs = base::Map{{"three", 3}}, .priority = 7});
  EXPECT_TRUE(base::is_uuid(task_id));
  const std::vector<TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].name, "test.echo");
  EXPECT_EQ(messages[0].task_id, task_id);
  EXPECT_TRUE(base::is_uuid(messages[0].id));
  EXPECT_EQ(base::Value(messages[0].args), base::Value(base::List{1, "two"}));
  EXPECT_EQ(base::Value(messages[0].kwargs), base::Value(base::Map{{"three", 3}}));
  EXPECT_EQ(messages[0].priority, 7);
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(TaskQueueTest, KeepsAGivenTaskIdAndDrawsANewMessageIdEachTime) {
  queue_.submit({.name = "test.echo", .task_id = "run-7"});
  queue_.submit({.name = "test.echo", .task_id = "run-7"});
  const std::vector<TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].task_id, "run-7");
  EXPECT_EQ(messages[1].task_id, "run-7");
  EXPECT_NE(messages[0].id, messages[1].id);
}

TEST_F(TaskQueueTest, ATaskWithoutPriorityGoesAtNormalPriority) {
  queue_.submit({.name = "test.echo"});
  ASSERT_EQ(queued().size(), 1U);
  EXPECT_EQ(queued()[0].priority, settings_.normal_priority);
}

class WithoutPriorities : public QueueTest {
 protected:
  WithoutPriorities() : QueueTest(without_priorities()) {}
  static base::Settings without_priorities() {
    base::Settings settings = test::settings();
    settings.enable_priority = false;
    return settings;
  }
};

TEST_F(WithoutPriorities, ATaskWithoutPriorityGoesWithoutOne) {
  queue_.submit({.name = "test.echo"});
  ASSERT_EQ(queued().size(), 1U);
  EXPECT_EQ(queued()[0].priority, std::nullopt);
}

TEST_F(TaskQueueTest, ATaskWithAStartTimeWaitsInTheOutboxUntilDue) {
  const base::Time start = base::now() + std::chrono::seconds(3);
  const std::string task_id = queue_.submit({.name = "test.echo", .start_time = start});
  EXPECT_EQ(outbox_rows(), 1);
  EXPECT_EQ(outbox_.sweep(), 0);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(queue_.status(task_id).state, TaskState::pending);

  ASSERT_TRUE(wait_until([&] { return outbox_.sweep() == 1; }));
  EXPECT_GE(base::now(), start);
  const std::vector<TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].task_id, task_id);
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(TaskQueueTest, AStartTimeThatHasPassedQueuesAtOnce) {
  queue_.submit({.name = "test.echo", .start_time = base::now() - std::chrono::seconds(1)});
  EXPECT_EQ(queued().size(), 1U);
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(TaskQueueTest, AStagedTaskIsPublishedOnlyIfItsTransactionCommits) {
  const OutboxEntry committed = queue_.stage({.name = "test.echo", .task_id = "committed"});
  const OutboxEntry rolled_back = queue_.stage({.name = "test.echo", .task_id = "rolled back"});
  const io::Database::Lease db = database_.acquire();
  {
    io::Transaction transaction(*db);
    db->execute(rolled_back.insert());
  }
  {
    io::Transaction transaction(*db);
    db->execute(committed.insert());
    EXPECT_TRUE(queued().empty());
    transaction.commit();
  }
  outbox_.dispatch(*db, std::span(&committed, 1));
  const std::vector<TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].task_id, "committed");
  EXPECT_EQ(messages[0].id, committed.message.message_id);
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(TaskQueueTest, TheSweepPublishesWhatWasCommittedButNotDispatched) {
  const OutboxEntry entry = queue_.stage({.name = "test.echo", .task_id = "left behind"});
  database_.acquire()->execute(entry.insert());
  // The committer has a few seconds to dispatch it itself.
  EXPECT_EQ(outbox_.sweep(), 0);
  ASSERT_TRUE(wait_until([&] { return outbox_.sweep() == 1; }));
  const std::vector<TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].task_id, "left behind");
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(TaskQueueTest, DispatchLeavesFutureEntriesAndNeverThrows) {
  OutboxEntry later =
      queue_.stage({.name = "test.echo", .start_time = base::now() + std::chrono::hours(1)});
  const io::Database::Lease db = database_.acquire();
  db->execute(later.insert());
  outbox_.dispatch(*db, std::span(&later, 1));
  EXPECT_EQ(outbox_rows(), 1);

  io::RabbitMQPublisher nowhere("amqp://guest:guest@127.0.0.1:1/");
  Outbox unreachable(database_, nowhere);
  const OutboxEntry now = queue_.stage({.name = "test.echo"});
  db->execute(now.insert());
  EXPECT_NO_THROW(unreachable.dispatch(*db, std::span(&now, 1)));
  EXPECT_EQ(outbox_rows(), 2);
}

TEST_F(TaskQueueTest, ATaskSubmittedWhileTheBrokerIsDownWaitsInTheOutbox) {
  io::RabbitMQPublisher nowhere("amqp://guest:guest@127.0.0.1:1/");
  TaskQueue queue(settings_, database_, cache_, nowhere, outbox_);
  queue.submit({.name = "test.echo", .task_id = "kept"});
  EXPECT_EQ(outbox_rows(), 1);
  ASSERT_TRUE(wait_until([&] { return outbox_.sweep() == 1; }));
  ASSERT_EQ(queued().size(), 1U);
  EXPECT_EQ(queued()[0].task_id, "kept");
}

TEST_F(TaskQueueTest, AnUnknownTaskIsPending) {
  EXPECT_EQ(queue_.status(base::random_uuid()).state, TaskState::pending);
  EXPECT_TRUE(queue_.status(base::random_uuid()).result.is_null());
}

TEST_F(TaskQueueTest, RevokeMarksTheTaskAndDropsItsWaitingMessages) {
  const auto later = base::now() + std::chrono::hours(1);
  queue_.submit({.name = "test.echo", .task_id = "doomed", .start_time = later});
  queue_.submit({.name = "test.echo", .task_id = "doomed", .start_time = later});
  queue_.submit({.name = "test.echo", .task_id = "spared", .start_time = later});
  queue_.revoke("doomed");
  EXPECT_EQ(queue_.status("doomed").state, TaskState::revoked);
  EXPECT_EQ(queue_.status("spared").state, TaskState::pending);
  EXPECT_EQ(outbox_rows(), 1);
  EXPECT_EQ(cache_.get(revoked_key("doomed")), base::Value(true));
}

TEST_F(TaskQueueTest, PurgeEmptiesTheQueueAndLeavesTheOutbox) {
  for (int i = 0; i < 3; ++i) queue_.submit({.name = "test.echo"});
  queue_.submit({.name = "test.echo", .start_time = base::now() + std::chrono::hours(1)});
  EXPECT_EQ(queue_.purge(), 3);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(outbox_rows(), 1);
  EXPECT_EQ(queue_.purge(), 0);
}

TEST(TaskStateTest, HasTheNamesThatCallersShow) {
  EXPECT_EQ(to_text(TaskState::pending), "pending");
  EXPECT_EQ(to_text(TaskState::started), "started");
  EXPECT_EQ(to_text(TaskState::success), "success");
  EXPECT_EQ(to_text(TaskState::failure), "failure");
  EXPECT_EQ(to_text(TaskState::revoked), "revoked");
}

}  // namespace
}  // namespace voskel
