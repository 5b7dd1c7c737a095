#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fixture.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "listener.h"
#include "workflow/tasks/maintenance.h"

namespace workflow::tasks::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Vacuum : public TaskTest {
 protected:
  std::int64_t size_of(std::string_view table) {
    return observer.execute("SELECT pg_total_relation_size($1::regclass)", {table})
        .scalar()
        .integer();
  }
  // Makes the run table the larger of the two, with texts that do not compress.
  void grow_runs() {
    while (size_of("workflow_workflow") <= size_of("workflow_step")) {
      std::string noise;
      for (int i = 0; i < 200; ++i) noise += base::random_uuid();
      observer.execute(
          "INSERT INTO workflow_workflow (name, env) SELECT 'noise', json_build_object('n', $1"
          " || g) FROM generate_series(1, 200) AS g",
          {noise});
    }
  }

  Listener notifications{world.settings.broker_url,
                         {.exchange = std::string(gantrel::kNotifierExchange),
                          .routing_key = "route.notifier.wfVacuum"}};
  Listener audits{world.settings.broker_url,
                  {.exchange = std::string(gantrel::kAuditExchange),
                   .routing_key = "route.audit.vacuum_wf_log"}};
};

const Value kVacuumed(Map{{"status", "success"}, {"message", "Vacuum run successfully"}});

TEST_F(Vacuum, VacuumsBothTablesAndReportsIt) {
  full_vacuum_workflow(world.services, Map{{"userId", "u-1"}, {"source", "10.0.0.1"}},
                       std::uintmax_t{1} << 50);
  const std::vector<Value> heard = notifications.take();
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_EQ(heard[0]["status"], Value("completed"));
  EXPECT_EQ(heard[0]["data"],
            Value(Map{{"workflow_workflow", kVacuumed}, {"workflow_step", kVacuumed}}));
  const std::vector<Value> records = audits.take();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["title"], Value("Workflow execution history cleanup job completed"));
  EXPECT_EQ(records[0]["user"], Value("Playbook"));
  EXPECT_EQ(records[0]["user_id"], Value("u-1"));
  EXPECT_EQ(records[0]["source"], Value("10.0.0.1"));
  EXPECT_EQ(records[0]["operation"], Value("Delete"));
}

TEST_F(Vacuum, ATableWithoutRoomFailsAndTheNextIsStillTried) {
  grow_runs();
  const std::int64_t runs = size_of("workflow_workflow");
  full_vacuum_workflow(world.services, Map{{"userId", ""}}, static_cast<std::uintmax_t>(runs - 1));
  const std::vector<Value> heard = notifications.take();
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_EQ(heard[0]["status"], Value("failed"));
  EXPECT_EQ(
      heard[0]["data"],
      Value(Map{{"workflow_workflow", Map{{"status", "failed"},
                                          {"message",
                                           "Insufficient disk space for performing auto vacuum on "
                                           "workflow logs"}}},
                {"workflow_step", kVacuumed}}));
  EXPECT_THAT(audits.take(), IsEmpty()) << "no user asked";

  // Room for exactly the table's size is enough.
  full_vacuum_workflow(world.services, Map{},
                       static_cast<std::uintmax_t>(size_of("workflow_workflow")));
  EXPECT_EQ(notifications.take().at(0)["status"], Value("completed"));
}

// The shipped DATABASE_FOLDER is where this host's PostgreSQL package keeps its clusters; a folder
// that cannot be read vacuums nothing and says which folder and why, to the log and the requester.
TEST_F(Vacuum, AnUnreadableDatabaseFolderFailsEachTableAndSaysWhy) {
  EXPECT_GT(free_bytes(::test::settings().database_folder), 0U);

  world.settings.database_folder = "/no/such/folder";
  const std::string why =
      "Cannot read the free space of the database folder /no/such/folder (DATABASE_FOLDER): No "
      "such file or directory";
  ::testing::internal::CaptureStderr();
  full_vacuum_workflow(world.services, Map{{"userId", "u-1"}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(why + "; no table is vacuumed."));
  EXPECT_THAT(log, HasSubstr("for table workflow_step ERROR: " + why));

  const Value failed(Map{{"status", "failed"}, {"message", why}});
  const std::vector<Value> heard = notifications.take();
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_EQ(heard[0]["status"], Value("failed"));
  EXPECT_EQ(heard[0]["data"], Value(Map{{"workflow_workflow", failed}, {"workflow_step", failed}}));
  const std::vector<Value> records = audits.take();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["title"], Value("Workflow execution history cleanup job failed"));
  EXPECT_EQ(records[0]["data"], heard[0]["data"]);
}

TEST(ConvertDiskSize, DividesByPowersOf1024) {
  struct Case {
    std::optional<std::string> unit;
    double expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 3 * std::pow(1024.0, 4)},
      {"", 3 * std::pow(1024.0, 4)},
      {" kb ", 3 * std::pow(1024.0, 3)},
      {"mb", 3 * std::pow(1024.0, 2)},
      {"gb", 3 * 1024.0},
      {"tb", 3.0},
      {"KB", 3 * std::pow(1024.0, 4)},
  };
  for (const Case& each : cases) {
    EXPECT_DOUBLE_EQ(convert_disk_size(3 * std::pow(1024.0, 4), each.unit), each.expected)
        << each.unit.value_or("none");
  }
  EXPECT_DOUBLE_EQ(convert_disk_size(3, "kb"), 3.0 / 1024);
}

}  // namespace
}  // namespace workflow::tasks::testing
