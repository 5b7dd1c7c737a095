#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "standin/standin.h"
#include "workflow/tasks/maintenance.h"

namespace workflow::tasks::testing {
namespace {

using std::chrono::hours;
using ::testing::ElementsAre;

class Housekeeping : public TaskTest {
 protected:
  Housekeeping() {
    world.settings.gantrel_url = standin.url();
    observer.execute_script(
        "DELETE FROM rules_engine_sandrel; DELETE FROM rules_engine_pendingactions;");
  }

  // An in-app notification and a pending notification, both of that age in days.
  void both_aged(int days) {
    const base::Time at = now - hours(24 * days);
    observer.execute(
        "INSERT INTO rules_engine_sandrel (content, entity_type, event_type, entity_id,"
        " created_on) VALUES ($1, 'alerts', 'create', 'a-1', $2)",
        {std::to_string(days), at});
    observer.execute(
        "INSERT INTO rules_engine_pendingactions (action_type, entity_type, event_type,"
        " error_message, created_on, modified_on) VALUES ('notify', 'alerts', 'create', $1, $2,"
        " $2)",
        {std::to_string(days), at});
  }
  std::vector<std::string> left(std::string_view table, std::string_view column) {
    std::vector<std::string> ages;
    for (const io::Row& row :
         observer.execute("SELECT " + std::string(column) + " FROM " + std::string(table) +
                          " ORDER BY " + std::string(column) + "::int")) {
      ages.push_back(row[0].text());
    }
    return ages;
  }

  const base::Time now = *base::parse_time("2030-03-03T01:00:00Z");
  standin::Standin standin{world.settings};
};

TEST_F(Housekeeping, NotificationsGoByAgeAndNeverAllAtOnce) {
  for (const int days : {1, 20, 40}) both_aged(days);
  purge_sandrels(world.services, Map{{"days", 10}}, now);
  EXPECT_THAT(left("rules_engine_sandrel", "content"), ElementsAre("1"));
  EXPECT_THAT(left("rules_engine_pendingactions", "error_message"), ElementsAre("1"));

  for (const int days : {20, 40}) both_aged(days);
  purge_sandrels(world.services, Map{}, now);
  EXPECT_THAT(left("rules_engine_sandrel", "content"), ElementsAre("1", "20"));
  EXPECT_THAT(left("rules_engine_pendingactions", "error_message"), ElementsAre("1", "20"));

  // An age that is none fails the notifications' clean-up, and the failure logs wait for it.
  both_aged(40);
  for (const Value& days : {Value(0), Value(""), Value(nullptr), Value("all")}) {
    purge_sandrels(world.services, Map{{"days", days}}, now);
  }
  purge_sandrels(world.services, List{}, now);
  EXPECT_THAT(left("rules_engine_sandrel", "content"), ElementsAre("1", "20", "40"));
  EXPECT_THAT(left("rules_engine_pendingactions", "error_message"), ElementsAre("1", "20", "40"));
}

TEST_F(Housekeeping, PlatformCallsGoOutAsTheServiceAndFailQuietly) {
  standin.answer("GET", "/api/3/solutionpack/sync", {.status = 200, .body = "{}"});
  standin.answer("GET", "/api/integration/action-log/purge/", {.status = 500, .body = "broken"});
  market_place_metadata_sync(world.services);
  integration_action_log_purge(world.services);
  leave_schedules_purge(world.services, now);

  const std::vector<standin::Received> requests = standin.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].method + " " + requests[0].target,
            "GET /api/3/solutionpack/sync?$force=true");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].method + " " + requests[1].target,
            "GET /api/integration/action-log/purge/?format=json");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].method + " " + requests[2].target,
            "DELETE /api/3/delete-with-query/leave_schedules");
  EXPECT_EQ(base::parse_json(requests[2].body),
            Value(Map{{"logic", "AND"},
                      {"filters", List{Map{{"field", "toDate"},
                                           {"operator", "lte"},
                                           {"value", "2030-03-01 01:00:00"},
                                           {"type", "object"}}}}}));
  for (const standin::Received& request : requests) {
    EXPECT_FALSE(io::find_header(request.headers, "X-User")) << request.target;
    EXPECT_EQ(request.status == 401, false) << request.target;
  }
}

}  // namespace
}  // namespace workflow::tasks::testing
