#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "base/json.h"
#include "fixture.h"

namespace workflow::views::tests {
namespace {

class WorkflowLogs : public ApiTest {
 protected:
  WorkflowLogs() {
    a_ = run({.name = "a", .status = models::Status::failed});
    b_ = run({.name = "b", .status = models::Status::finished});
    c_ = run({.name = "c", .status = models::Status::finished});
    db_.execute_script(
        "UPDATE workflow_workflow SET created = '2026-01-02T03:04:05Z' WHERE name IN ('a', 'b')");
  }
  Answer query(const std::string& body,
               const std::string& target = "/wf/api/query/workflow_logs/") {
    return call("POST", target, body);
  }

  models::Workflow a_, b_, c_;
};

TEST_F(WorkflowLogs, AnswersTheSelectedRunsPaged) {
  const struct {
    const char* body;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"{}", ids(c_, b_, a_)},
      {R"({"filters": [], "limit": 0})", ids(c_, b_, a_)},
      {R"({"limit": "2"})", ids(c_, b_)},
      {R"({"limit": 1.9})", ids(c_)},
      {R"({"filters": [{"field": "status", "operator": "eq", "value": "finished"}], "logic": "and"})",
       ids(c_, b_)},
      {R"({"sort": [{"field": "name", "direction": "desc"}, {"field": "name", "direction": "asc"}]})",
       ids(a_, b_, c_)},
      {R"({"sort": [{"field": "name", "direction": "asc; DROP TABLE workflow_step"}]})",
       ids(c_, b_, a_)},
  };
  for (const auto& each : cases) {
    const Answer answer = query(each.body);
    ASSERT_EQ(answer.status, 200) << each.body << base::to_json(answer.json);
    EXPECT_EQ(ids_of(answer), each.ids) << each.body;
    EXPECT_EQ(answer.json["hydra:totalItems"], base::Value(std::int64_t(each.ids.size())))
        << each.body;
  }
  // The limit holds over all pages.
  const Answer first = query(R"({"limit": 2})", "/wf/api/query/workflow_logs/?limit=1");
  EXPECT_EQ(ids_of(first), ids(c_));
  EXPECT_EQ(first.json["hydra:totalItems"], base::Value(2));
  const Answer full = query(R"({"limit": 1})");
  ASSERT_EQ(full.json["hydra:member"].as_list().size(), 1U);
  EXPECT_EQ(full.json["hydra:member"].as_list().front()["name"], base::Value("c"));
}

TEST_F(WorkflowLogs, CountsByAField) {
  const struct {
    const char* body;
    const char* data;
  } cases[] = {
      {R"({"aggregates": [{"field": "status", "operator": "count"}]})",
       R"([{"status": "finished", "total": 2}, {"status": "failed", "total": 1}])"},
      {R"({"aggregates": [{"field": "status", "operator": "count"}],
           "sort": [{"field": "status", "direction": "asc"}]})",
       R"([{"status": "failed", "total": 1}, {"status": "finished", "total": 2}])"},
      {R"({"aggregates": [{"field": "created", "operator": "count"}], "limit": 1})",
       R"([{"created": "2026-01-02T03:04:05.000000Z", "total": 2}])"},
  };
  for (const auto& each : cases) {
    const Answer answer = query(each.body);
    ASSERT_EQ(answer.status, 200) << each.body << base::to_json(answer.json);
    EXPECT_EQ(answer.json, base::Value(base::Map{{"data", base::parse_json(each.data)}}))
        << each.body;
  }
}

TEST_F(WorkflowLogs, RefusesWhatItCannotApplyWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "The query must be a JSON object."},
      {R"({"filters": "nope"})", "The filters must be a list of filter items."},
      {R"({"filters": [{"field": "status", "operator": "eq", "value": "x"}]})",
       "The logic null is neither \"and\" nor \"or\"."},
      {R"({"filters": [{"field": "env__auth_info__user", "operator": "eq", "value": "u-1"}],
          "logic": "and"})",
       "Unknown field 'env__auth_info__user'."},
      {R"({"filters": [{"field": "status\"; DROP TABLE workflow_step; --", "operator": "eq",
                       "value": "x"}], "logic": "and"})",
       "Unknown field 'status\"; DROP TABLE workflow_step; --'."},
      {R"({"filters": [{"field": "id", "operator": "eq", "value": "x"}], "logic": "and"})",
       "A value of the filters does not fit its field: "},
      {R"({"filters": [{"field": "created", "operator": "gt", "value": "soon"}], "logic": "and"})",
       "A value of the filters does not fit its field: "},
      {R"({"filters": [{"field": "name", "operator": "eq", "value": "a\u0000b"}], "logic": "and"})",
       "A value of the filters does not fit its field: "},
      {R"({"aggregates": [{"field": "status", "operator": "sum"}]})",
       "The aggregates hold no count."},
      {R"({"limit": "five"})", "The limit 'five' is no whole number."},
      {R"({"limit": -1})", "The limit must be a whole number of at least 0."},
  };
  for (const auto& [body, reason] : cases) {
    const Answer answer = query(body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_THAT(answer.message(), ::testing::StartsWith(reason)) << body;
  }
  EXPECT_EQ(db_.execute("SELECT count(*) FROM workflow_workflow").scalar().integer(), 3);
}

}  // namespace
}  // namespace workflow::views::tests
