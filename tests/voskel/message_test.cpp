#include "voskel/message.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace voskel {
namespace {

TaskMessage sample(std::optional<int> priority) {
  return {.name = "workflow.tasks.eval_task",
          .task_id = "task-1",
          .id = "message-1",
          .args = {base::Value(7), base::Value("x")},
          .kwargs = base::Map{{"step_id", 3}},
          .priority = priority};
}

TEST(TaskMessageTest, TravelsAsAPersistentJsonMessageOnTheTaskQueue) {
  const io::Message message = encode(sample(4));
  EXPECT_EQ(message.route.exchange, "");
  EXPECT_EQ(message.route.routing_key, kTaskQueue);
  EXPECT_EQ(message.message_id, "message-1");
  EXPECT_EQ(message.priority, 4);
  EXPECT_EQ(base::parse_json(message.body),
            base::Value(base::Map{{"task", "workflow.tasks.eval_task"},
                                  {"task_id", "task-1"},
                                  {"id", "message-1"},
                                  {"args", base::List{7, "x"}},
                                  {"kwargs", base::Map{{"step_id", 3}}},
                                  {"priority", 4}}));
}

TEST(TaskMessageTest, ReadsBackWhatItWrote) {
  const TaskMessage read = decode(encode(sample(std::nullopt)).body);
  EXPECT_EQ(read.name, "workflow.tasks.eval_task");
  EXPECT_EQ(read.task_id, "task-1");
  EXPECT_EQ(read.id, "message-1");
  EXPECT_EQ(base::Value(read.args), base::Value(base::List{7, "x"}));
  EXPECT_EQ(base::Value(read.kwargs), base::Value(base::Map{{"step_id", 3}}));
  EXPECT_EQ(read.priority, std::nullopt);
}

TEST(TaskMessageTest, BringsPrioritiesIntoTheQueuesRange) {
  const struct {
    std::optional<int> given;
    std::optional<int> sent;
  } cases[] = {{12, 9}, {-3, 0}, {0, 0}, {9, 9}, {std::nullopt, std::nullopt}};
  for (const auto& [given, sent] : cases) {
    const io::Message message = encode(sample(given));
    EXPECT_EQ(message.priority, sent);
    EXPECT_EQ(decode(message.body).priority, sent);
  }
}

TEST(TaskMessageTest, MissingArgumentsAreEmpty) {
  const TaskMessage read = decode(R"({"task": "t", "task_id": "a", "id": "b"})");
  EXPECT_TRUE(read.args.empty());
  EXPECT_TRUE(read.kwargs.empty());
}

TEST(TaskMessageTest, TheHeadKeepsTheTopLevelTextsAndPriorityAndNothingOfTheArguments) {
  const TaskMessage read = decode_head(
      R"({"args": [{"task": "inner", "id": "no"}], "task": "t", "kwargs": {"task_id": "no"},)"
      R"( "task_id": "a", "id": "b", "priority": 12})");
  EXPECT_EQ(read.name, "t");
  EXPECT_EQ(read.task_id, "a");
  EXPECT_EQ(read.id, "b");
  EXPECT_EQ(read.priority, kMaxPriority);
  EXPECT_TRUE(read.args.empty());
  EXPECT_TRUE(read.kwargs.empty());
}

TEST(TaskMessageTest, RefusesBodiesThatAreNoTask) {
  for (const char* body : {
           "not json",
           "[1, 2]",
           R"({"task_id": "a", "id": "b"})",
           R"({"task": "", "task_id": "a", "id": "b"})",
           R"({"task": "t", "task_id": 5, "id": "b"})",
           R"({"task": "t", "task_id": "a"})",
           R"({"task": "t", "task_id": "a", "id": "b", "args": {}})",
           R"({"task": "t", "task_id": "a", "id": "b", "kwargs": []})",
           R"({"task": "t", "task_id": "a", "id": "b", "priority": "high"})",
       }) {
    try {
      decode(body);
      ADD_FAILURE() << "accepted " << body;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.kind(), "ValueError") << body;
    }
    // The head alone passes over wrong arguments.
    if (std::string_view(body).find("args") != std::string_view::npos) continue;
    try {
      decode_head(body);
      ADD_FAILURE() << "the head accepted " << body;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.kind(), "ValueError") << body;
    }
  }
}

}  // namespace
}  // namespace voskel
