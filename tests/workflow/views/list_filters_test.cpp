#include "workflow/views/list_filters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixture.h"

namespace workflow::views::tests {
namespace {

using models::Status;
using models::Workflow;
using ::testing::StartsWith;

class RunFilters : public ApiTest {
 protected:
  RunFilters()
      : first(run({.template_iri = "/api/3/workflows/w1",
                   .status = Status::active,
                   .task_id = "t1",
                   .tags = "a,#retriggered",
                   .records = {"/api/3/alerts/x"},
                   .user = "u1"})),
        second(run({.status = Status::finished,
                    .debug = true,
                    .tags = "b",
                    .owners = {"public", "/api/3/teams/T"},
                    .parent_wf = first.id})),
        calling(step(first, "call")),
        third(run({.status = Status::active,
                   .debug = true,
                   .parent_wf = first.id,
                   .parent = calling.id})),
        fourth(run({.tags = "Foo, y"})),
        fifth(run({.tags = "y"})) {}

  std::vector<std::int64_t> listed(const std::string& query) {
    const Answer page = get("/wf/api/workflows/?" + query);
    EXPECT_EQ(page.status, 200) << query << page.json;
    return ids_of(page);
  }
  static std::string when(const Workflow& run) {
    return base::percent_encode(base::to_iso(run.created));
  }

  Workflow first;
  Workflow second;
  models::Step calling;
  Workflow third;
  Workflow fourth;
  Workflow fifth;
};

TEST_F(RunFilters, TagsAreLiteralUntrimmedSubstrings) {
  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {"tags_include=a,b", ids(second, first)},
      {"tags_exclude=a,b", ids(fifth, fourth, third)},
      {"tags_include=x,%20y", ids(fourth)},
      {"tags_include=x,", ids(fifth, fourth, third, second, first)},
      {"tags_exclude=x,", {}},
      {"tags_include=Foo", ids(fourth)},
      {"tags_include=foo", {}},
      {"tags_include=retrig", ids(first)},
      {"tags_include=a&tags_exclude=a", {}},
      {"tags_include=%25", {}},
      {"tags_include=_", {}},
      {"tags_include=", ids(fifth, fourth, third, second, first)},
  };
  for (const auto& [query, runs] : cases) EXPECT_EQ(listed(query), runs) << query;
}

TEST_F(RunFilters, FieldsNarrowTogether) {
  const std::pair<std::string, std::vector<std::int64_t>> cases[] = {
      {"status=active", ids(third, first)},
      {"status=%20active%20", ids(third, first)},
      {"status=Active", {}},
      {"status=active&debug=false", ids(first)},
      {"debug=true", ids(third, second)},
      {"debug=maybe", ids(fifth, fourth, third, second, first)},
      {"user=u1&task_id=t1&template_iri=/api/3/workflows/w1", ids(first)},
      {"records=ALERTS/X", ids(first)},
      {"owners=PUBLIC", ids(fifth, fourth, third, second, first)},
      {"owners=teams/t", ids(second)},
      {"owners=,", ids(second)},
      {"parent_wf__isnull=true", ids(fifth, fourth, first)},
      {"parent_wf__isnull=false", ids(third, second)},
      {"parent__isnull=false", ids(third)},
      {"parent_wf=" + std::to_string(first.id.value), ids(third, second)},
      {"parent_id=" + std::to_string(calling.id.value), ids(third)},
      {"created_after=" + when(third), ids(fifth, fourth, third)},
      {"created_before=" + when(second), ids(second, first)},
      {"created_after=" + when(second) + "&created_before=" + when(third), ids(third, second)},
      {"modified_after=" + when(fifth), ids(fifth)},
      {"unknown=1", ids(fifth, fourth, third, second, first)},
  };
  for (const auto& [query, runs] : cases) EXPECT_EQ(listed(query), runs) << query;
}

TEST_F(RunFilters, AnUnreadableValueIsRefusedWithItsKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"created_after=yesterday", "created_after: "},
      {"modified_before=2026-13-01", "modified_before: "},
      {"parent_wf=abc", "parent_wf: "},
      {"parent_wf=999999", "parent_wf: "},
      {"parent_id=999999", "parent_id: "},
      {"status=a%00b", "status: "},
  };
  for (const auto& [query, key] : cases) {
    const Answer refused = get(std::string("/wf/api/workflows/?") + query);
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_THAT(refused.message(), StartsWith(key)) << query;
  }
}

TEST_F(RunFilters, HostileQueriesAreOnlyData) {
  const std::vector<std::int64_t> all = ids(fifth, fourth, third, second, first);
  const std::string drop = base::percent_encode("'; DROP TABLE workflow_step; --");
  const std::pair<std::string, std::vector<std::int64_t>> cases[] = {
      {"status=" + drop, {}},
      {"user=" + base::percent_encode("u1' OR '1'='1"), {}},
      {"owners=" + base::percent_encode("%"), {}},
      {"records=" + base::percent_encode("_"), {}},
      {"tags_include=" + drop, {}},
      {"tags_exclude=" + drop, all},
      {"search=" + drop, {}},
      {"search=" + base::percent_encode("%"), {}},
      {"ordering=" + base::percent_encode("name\";DROP TABLE workflow_step;--"), all},
      {"ordering=-id" + base::percent_encode(",(SELECT 1)"), all},
      {base::percent_encode("status;DROP TABLE workflow_step") + "=x", all},
      {"debug=" + base::percent_encode("true OR 1=1"), all},
  };
  for (const auto& [query, runs] : cases) EXPECT_EQ(listed(query), runs) << query;

  const Answer steps = get("/wf/api/steps/?name=" + drop + "&search=" + drop);
  EXPECT_EQ(steps.status, 200);
  EXPECT_TRUE(ids_of(steps).empty());
  EXPECT_EQ(get("/wf/api/steps/?id=" + base::percent_encode("1 OR 1=1")).status, 400);

  for (const char* description :
       {R"({"logic": "AND", "filters": [{"field": "id) OR (1=1", "operator": "eq", "value": 1}]})",
        R"({"logic": "AND OR 1=1", "filters": [{"field": "id", "operator": "eq", "value": 1},
                                               {"field": "id", "operator": "eq", "value": 2}]})",
        R"({"logic": "AND", "filters": [{"field": "id", "operator": "eq", "value": 1}],
            "sort": [{"field": "id; DROP TABLE workflow_step", "direction": "asc"}]})"}) {
    const Answer answer = call("POST", "/wf/api/query/workflow_logs/", description);
    EXPECT_NE(answer.status, 200) << description;
  }
  EXPECT_EQ(db_.execute("SELECT count(*) FROM workflow_step").scalar().integer(), 1);
}

}  // namespace
}  // namespace workflow::views::tests
