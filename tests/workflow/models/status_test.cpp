#include "workflow/models/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace workflow::models {
namespace {

TEST(Status, ReadsBackFromItsText) {
  const std::pair<Status, std::string_view> cases[] = {
      {Status::incipient, "incipient"},
      {Status::active, "active"},
      {Status::awaiting, "awaiting"},
      {Status::finished, "finished"},
      {Status::finished_with_error, "finished_with_error"},
      {Status::failed, "failed"},
      {Status::terminated, "terminated"},
      {Status::skipped, "skipped"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(to_text(status), text);
    EXPECT_EQ(status_from_text(text), status);
  }
  EXPECT_EQ(parse_status("Finished"), std::nullopt);
  EXPECT_THROW(status_from_text("done"), base::Error);
}

TEST(Status, CollectionsSplitRunningFromEnded) {
  for (Status status : kStatuses) {
    EXPECT_NE(is_in(status, WORKFLOW_RUNNING_STATUS), is_in(status, WORKFLOW_COMPLETED_STATUS))
        << to_text(status);
  }
  EXPECT_TRUE(is_in(Status::awaiting, WORKFLOW_RUNNING_STATUS));
  EXPECT_TRUE(is_in(Status::incipient, STEP_RUNNING_STATUS));
  EXPECT_FALSE(is_in(Status::awaiting, STEP_RUNNING_STATUS));
  EXPECT_TRUE(is_in(Status::skipped, STEP_COMPLETED_STATUS));
  EXPECT_TRUE(is_in(Status::finished_with_error, STEP_COMPLETED_STATUS));
  EXPECT_FALSE(is_in(Status::failed, STEP_COMPLETED_STATUS));
}

}  // namespace
}  // namespace workflow::models
