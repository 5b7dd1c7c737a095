#include "voskel/task.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace voskel {
namespace {

TaskCall call_with(base::List args, base::Map kwargs) {
  return {.name = "workflow.tasks.eval_task", .args = std::move(args), .kwargs = std::move(kwargs)};
}

TEST(TaskCallTest, TakesAnArgumentByPositionElseByKeyword) {
  const TaskCall call = call_with({1}, base::Map{{"step_id", 2}, {"wf_id", 9}});
  EXPECT_EQ(call.argument(0, "wf_id"), base::Value(1));
  EXPECT_EQ(call.argument(1, "step_id"), base::Value(2));
  EXPECT_TRUE(call.argument(2, "env").is_null());
  EXPECT_EQ(call.required_argument(1, "step_id"), base::Value(2));
}

TEST(TaskCallTest, AMissingRequiredArgumentIsATypeError) {
  const TaskCall call = call_with({}, base::Map{{"other", nullptr}});
  try {
    call.required_argument(0, "wf_id");
    FAIL() << "no error";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "TypeError");
    EXPECT_NE(std::string(error.what()).find("wf_id"), std::string::npos);
  }
  EXPECT_TRUE(call.required_argument(0, "other").is_null());
}

TEST(RegistryTest, FindsTasksByName) {
  Registry registry;
  registry.add_plain("double", [](const TaskCall& call) {
    return base::Value(call.required_argument(0, "n").as_integer() * 2);
  });
  EXPECT_EQ(registry.find("missing"), nullptr);
  const Registry::Factory* factory = registry.find("double");
  ASSERT_NE(factory, nullptr);
  const TaskCall call = call_with({21}, {});
  EXPECT_EQ((*factory)(call)->run(), base::Value(42));
}

}  // namespace
}  // namespace voskel
