// A scheduled playbook, run by the real service: made through the API, fired by beat, fetched from
// the platform and started by a worker, once per due time.
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/service.h"
#include "io/postgres.h"
#include "standin/standin.h"

namespace e2e {
namespace {

using base::List;
using base::Map;
using base::Value;

constexpr std::string_view kUuid = "5c4e0d4e-7d1f-4b8e-9f61-0a2b3c4d5e6f";

TEST(ScheduledPlaybooks, FireFromBeatAndStartAsTheirSchedule) {
  Service service;
  const std::string iri = "/api/3/workflows/" + std::string(kUuid);
  service.platform().seed("workflows",
                          Map{{"uuid", kUuid},
                              {"@id", iri},
                              {"name", "every second"},
                              {"isActive", true},
                              {"recordTags", List{}},
                              {"triggerStep", Playbook::iri("start")},
                              {"steps", List{Map{{"@id", Playbook::iri("start")},
                                                 {"name", "start"},
                                                 {"arguments", Map{{"script", "no_op"}}}}}},
                              {"routes", List{}}});
  service.start("web");
  service.start("worker");
  service.start("beat");

  const Answer made =
      service.call("POST", "/wf/api/scheduled/",
                   base::to_json(Map{{"name", "each second"},
                                     {"kwargs", Map{{"wf_iri", iri}, {"inputParameters", Map{}}}},
                                     {"interval", Map{{"every", 1}, {"period", "seconds"}}}}));
  ASSERT_EQ(made.status, 201) << made.body;

  io::Connection db(service.settings().database_url);
  const auto finished = [&] {
    return db.execute(
        "SELECT task_id"
        " FROM workflow_workflow WHERE template_iri = $1 AND status = 'finished' ORDER BY id",
        {iri});
  };
  ASSERT_TRUE(eventually([&] { return finished().size() >= 2; }, std::chrono::seconds(60)))
      << service.log_of("beat");
  const io::Result runs = finished();
  EXPECT_NE(runs[0][0].text(), runs[1][0].text()) << "each firing is a task of its own";
  EXPECT_GE(
      db.execute("SELECT total_run_count FROM voskel_periodic_task WHERE name = 'each second'")
          .scalar()
          .integer(),
      2);

  const Answer stopped = service.call(
      "PATCH", "/wf/api/scheduled/" + made.json()["id"].text() + "/", R"({"enabled": false})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json()["kwargs"], made.json()["kwargs"]);
}

}  // namespace
}  // namespace e2e
