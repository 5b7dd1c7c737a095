#include "workflow/trevat/trevat.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "io/postgres.h"
#include "support/servers.h"

namespace workflow::trevat {
namespace {

using base::parse_json;
using base::Value;

// The error's text when `run` throws base::Error, else "no error".
template <class Run>
std::string error_of(Run&& run) {
  try {
    run();
  } catch (const base::Error& error) {
    return error.kind() + ": " + error.what();
  }
  return "no error";
}

TEST(Resolve, RefusesEveryPathOutsideItsTable) {
  const char* const hostile[] = {
      "",
      "Status",
      "status; DROP TABLE workflow_workflow",
      "id OR 1=1",
      "status__contains",
      "env__auth_info",
      "env__auth_info__user",
      "parent_wf__env__auth_info",
      "parent_wf__parent_wf__name",
      "parent_wf__password",
      "result__",
      "w.status",
      "\"user\"",
      "_graph",
  };
  for (const char* path : hostile) {
    io::Statement values;
    EXPECT_THAT(error_of([&] { resolve(path, values); }),
                ::testing::StartsWith("ValueError: Unknown field"))
        << path;
    EXPECT_TRUE(values.params.empty()) << path;
  }
}

TEST(QueryFilters, BindsValuesAndJsonKeysAndSkipsUnknownOperators) {
  io::Statement values;
  const std::string sql = query_filters(
      parse_json(R"([{"field": "result__x'); DROP TABLE t; --", "operator": "eq", "value": 1},
                     {"field": "name", "operator": "contains", "value": "'; DELETE FROM t; --"},
                     {"field": "name", "operator": "eq; DROP TABLE t", "value": 1},
                     {"field": "name; DROP TABLE t", "operator": "in", "value": 1}])"),
      Value("and"), values);
  EXPECT_EQ(sql.find("DROP"), std::string::npos) << sql;
  EXPECT_EQ(sql.find("DELETE"), std::string::npos) << sql;
  EXPECT_EQ(values.params.size(), 3U);
}

TEST(QueryFilters, RefusesWhatGivesNoCondition) {
  const struct {
    const char* filters;
    Value logic;
    const char* error;
  } cases[] = {
      {"[]", "and", "nothing to filter by"},
      {R"([{"field": "status", "operator": "EQ", "value": "failed"}])", "and",
       "nothing to filter by"},
      {R"([{"field": "status", "operator": "eq", "value": "failed"}])", Value(), "logic"},
      {R"([{"field": "status", "operator": "eq", "value": "failed"}])", "and ", "logic"},
      {R"([{"filters": [{"field": "name", "operator": "eq", "value": "a"}]}])", "and", "logic"},
      {R"([{"filters": [{"field": "name", "operator": "eq", "value": "a"},
                        {"field": "name", "operator": "eq", "value": "b"}], "logic": "or"},
           {"filters": [{"field": "name", "operator": "eq", "value": "c"}], "logic": "or"}])",
       Value(), "logic"},
      {R"([{"field": "name", "operator": "lt", "value": "a", "type": "array"}])", "and", "lists"},
      {R"([{"operator": "eq", "value": "a"}])", "and", "needs a field"},
      {R"(["status"])", "and", "object"},
      {R"({"field": "status"})", "and", "list"},
  };
  for (const auto& each : cases) {
    io::Statement values;
    EXPECT_THAT(error_of([&] { query_filters(parse_json(each.filters), each.logic, values); }),
                ::testing::HasSubstr(each.error))
        << each.filters;
  }
  // Nesting is bounded.
  Value deep = parse_json(R"([{"field": "name", "operator": "eq", "value": "a"}])");
  for (int i = 0; i < kMaxDepth + 2; ++i) {
    deep = base::List{base::Map{{"filters", deep}, {"logic", "and"}}};
  }
  io::Statement values;
  EXPECT_THAT(error_of([&] { query_filters(deep, Value("and"), values); }),
              ::testing::HasSubstr("deeper"));
}

TEST(QuerySort, OrdersByTheLastActingEntryOnly) {
  io::Statement values;
  EXPECT_EQ(query_sort(parse_json(R"({"sort": [{"field": "name", "direction": "asc"},
                                              {"field": "created", "direction": "DESC"},
                                              {"field": "id", "direction": "up; DROP TABLE t"}]})"),
                       std::nullopt, values),
            "w.created DESC");
  EXPECT_THAT(error_of([&] {
                query_sort(parse_json(R"({"sort": [{"field": "name"}]})"), std::nullopt, values);
              }),
              ::testing::HasSubstr("direction"));
  const Value hostile =
      parse_json(R"j({"sort": [{"field": "name, (SELECT 1)", "direction": "asc"}]})j");
  EXPECT_THAT(error_of([&] { query_sort(hostile, std::nullopt, values); }),
              ::testing::HasSubstr("Unknown field"));
  const Count count{.field = "status", .group = {"w.status", Kind::text}};
  EXPECT_EQ(query_sort(parse_json(R"({"sort": [{"field": "status", "direction": "asc"}]})"), count,
                       values),
            "value ASC");
  EXPECT_EQ(query_aggregates(parse_json(R"({"aggregates": [{"field": "status", "operator": "COUNT"},
                                                          {"field": "name", "operator": "sum"}]})"),
                             values),
            std::nullopt);
}

// Descriptions against stored runs.
class Selection : public ::testing::Test {
 protected:
  Selection() {
    db_.execute_script(
        "TRUNCATE workflow_workflow CASCADE;"
        "INSERT INTO workflow_workflow (id, name, status, tags, result, owners, priority)"
        " VALUES (1, 'a', 'failed', 'urgent,phish', '{\"summary\": {\"count\": 3}}', '{Team-X}', "
        "NULL);"
        "INSERT INTO workflow_workflow (id, name, status, tags, priority)"
        " VALUES (2, 'b', 'finished', '50%_off', 5);"
        "INSERT INTO workflow_workflow (id, name, status, tags, parent_wf_id, priority)"
        " VALUES (3, 'c', 'finished', '50 off', 1, 1);"
        "INSERT INTO workflow_workflow (id, name, status, tags, env)"
        " VALUES (4, 'd', 'active', 'Phish', '{\"auth_info\": {\"user\": \"u-1\"}, \"x\": 1}');");
  }

  std::vector<std::string> names(const char* filters, const Value& logic) {
    io::Statement statement{.prepare = false};
    const std::string where = query_filters(parse_json(filters), logic, statement);
    statement.sql = "SELECT name FROM workflow_workflow AS w WHERE " + where + " ORDER BY name";
    std::vector<std::string> found;
    for (const io::Row& row : db_.execute(statement)) found.push_back(row["name"].text());
    return found;
  }

  io::Connection db_{::test::settings().database_url};
};

TEST_F(Selection, KeepsTheRunsThatTheDescriptionDescribes) {
  const struct {
    const char* filters;
    Value logic;
    std::vector<std::string> names;
  } cases[] = {
      {R"([{"field": "status", "operator": "eq", "value": "failed"}])", "and", {"a"}},
      {R"([{"field": "status", "operator": "neq", "value": "failed"},
           {"field": "name", "operator": "in", "value": ["b"]}])",
       "AND",
       {"b", "c", "d"}},
      {R"([{"field": "priority", "operator": "neq", "value": 5}])", "and", {"a", "c", "d"}},
      {R"([{"field": "tags", "operator": "contains", "value": "phish"}])", "and", {"a"}},
      {R"([{"field": "tags", "operator": "contains", "value": "phish", "type": "array"}])",
       "Or",
       {"a", "d"}},
      {R"([{"field": "tags", "operator": "ncontains", "value": "phish", "type": "array"}])",
       "and",
       {"b", "c", "d"}},
      // Wildcards are literal.
      {R"([{"field": "tags", "operator": "contains", "value": "%_"}])", "and", {"b"}},
      {R"([{"field": "tags", "operator": "contains", "value": "_"}])", "and", {"b"}},
      {R"([{"field": "result__summary__count", "operator": "eq", "value": 3}])", "and", {"a"}},
      {R"([{"field": "owners", "operator": "contains", "value": ["team-x"], "type": "array"}])",
       "and",
       {"a"}},
      {R"([{"field": "parent_wf__name", "operator": "eq", "value": "a"}])", "and", {"c"}},
      {R"([{"field": "parent_wf", "operator": "eq", "value": 1}])", "and", {"c"}},
      {R"([{"field": "priority", "operator": "gte", "value": 2}])", "and", {"b"}},
      // The environment shows no caller.
      {R"([{"field": "env", "operator": "contains", "value": {"auth_info": {"user": "u-1"}}}])",
       "and",
       {}},
      {R"([{"field": "env", "operator": "contains", "value": {"x": 1}}])", "and", {"d"}},
      // One level of groups.
      {R"([{"field": "status", "operator": "eq", "value": "finished"},
           {"filters": [{"field": "name", "operator": "eq", "value": "b"},
                        {"field": "name", "operator": "eq", "value": "a"}], "logic": "or",
            "field": "name", "operator": "eq", "value": "zzz"}])",
       "and",
       {"b"}},
      {R"([{"filters": [{"field": "name", "operator": "eq", "value": "b"},
                        {"field": "name", "operator": "eq", "value": "c"}], "logic": "or"}])",
       Value(),
       {"b", "c"}},
      {R"([{"field": "status", "operator": "eq", "value": "failed", "filters": []}])",
       "and",
       {"a"}},
      // Groups inside groups are combined inside their parent: a or (finished and (off and >= 5)).
      {R"([{"field": "name", "operator": "eq", "value": "a"},
           {"logic": "and", "filters": [
             {"field": "status", "operator": "eq", "value": "finished"},
             {"logic": "and", "filters": [
               {"field": "tags", "operator": "contains", "value": "off"},
               {"field": "priority", "operator": "gte", "value": 5}]}]}])",
       "or",
       {"a", "b"}},
      // A group without logic of only groups hands its groups to its parent.
      {R"([{"field": "status", "operator": "eq", "value": "finished"},
           {"filters": [
             {"logic": "or", "filters": [{"field": "name", "operator": "eq", "value": "c"},
                                         {"field": "name", "operator": "eq", "value": "a"}]},
             {"logic": "and", "filters": [{"field": "name", "operator": "EQ", "value": "x"}]}]}])",
       "and",
       {"c"}},
      // The purge task's form.
      {R"([{"field": "status", "operator": "eq", "value": "finished"},
           {"logic": "OR", "filters": [{"field": "tags", "operator": "contains", "value": "50%"},
                                       {"field": "tags", "operator": "contains", "value": "phish"}]}])",
       "and",
       {"b"}},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(names(each.filters, each.logic), each.names) << each.filters;
  }
}

TEST_F(Selection, HostileValuesChangeNoSql) {
  EXPECT_TRUE(names(R"([{"field": "name", "operator": "eq", "value": "a' OR '1'='1"},
                        {"field": "result__x') OR true --", "operator": "eq", "value": 1}])",
                    "or")
                  .empty());
  EXPECT_EQ(db_.execute("SELECT count(*) FROM workflow_workflow").scalar().integer(), 4);
}

}  // namespace
}  // namespace workflow::trevat
