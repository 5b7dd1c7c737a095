#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "io/http.h"
#include "workflow/builtins/library.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;

class GantrelCrud : public test::OneStep {
 protected:
  GantrelCrud() { add_library_steps(table); }

  Value result(Map kwargs, bool engine_wins = true) {
    return result_of(call(table, "gantrel_crud", std::move(kwargs), {}, engine_wins));
  }
};

TEST_F(GantrelCrud, CreatesAndReadsRecordsAsTheRunsCaller) {
  const Value created = result(
      {{"collection", "/api/3/alerts"}, {"method", "POST"}, {"resource", Map{{"name", "A"}}}});
  ASSERT_TRUE(created["uuid"].is_text());
  EXPECT_EQ(created["name"], Value("A"));

  const Value read = result({{"collection", "api/3/alerts/" + created["uuid"].as_text()}});
  EXPECT_EQ(read["name"], Value("A"));

  for (const standin::Received& request : world.standin().requests()) {
    EXPECT_EQ(request.status / 100, 2) << request.target;
    EXPECT_EQ(io::find_header(request.headers, "X-User"), "caller-uuid") << request.target;
  }
}

TEST_F(GantrelCrud, KeepsTheRunsIdentityWhateverTheArgumentsSay) {
  result({{"collection", "/api/3/alerts"},
          {"method", "POST"},
          {"resource", Map{{"name", "B"}}},
          // What a step could pass as its own argument; the run's caller signs nonetheless.
          {"env", Map{{"auth_info", Map{{"auth_method", "QK HMAC"}, {"user", "intruder"}}}}}},
         /*engine_wins=*/false);
  ASSERT_EQ(world.standin().requests().size(), 1U);
  EXPECT_EQ(io::find_header(world.standin().requests()[0].headers, "X-User"), "caller-uuid");
}

TEST_F(GantrelCrud, FailsWithTheRecordApisAnswerAndNamesWrongArguments) {
  try {
    result({{"collection", "/api/3/alerts/no-such-uuid"}});
    ADD_FAILURE();
  } catch (const base::Error& error) {
    EXPECT_EQ(error.kind(), "HTTPError");
    EXPECT_THAT(error.what(), HasSubstr("404"));
  }
  const struct {
    Map kwargs;
    std::string_view named;
  } cases[] = {
      {{}, "'collection'"},
      {{{"collection", 3}}, "'collection'"},
      {{{"collection", "http://elsewhere/api/3/alerts"}}, "'collection'"},
      {{{"collection", "/api/3/alerts"}, {"method", "TRACE"}}, "'method'"},
      {{{"collection", "/api/3/alerts"}, {"method", "POST"}, {"resource", "text"}}, "'resource'"},
  };
  for (const auto& each : cases) {
    try {
      result(each.kwargs);
      ADD_FAILURE() << Value(each.kwargs);
    } catch (const base::Error& error) {
      EXPECT_THAT(error.what(), HasSubstr(each.named)) << Value(each.kwargs);
    }
  }
}

// The steps that read and write the records of a module.
class Records : public GantrelCrud {
 protected:
  Value step(std::string_view key, Map kwargs) {
    return result_of(call(table, key, std::move(kwargs)));
  }
  base::Error failure(std::string_view key, Map kwargs) {
    try {
      call(table, key, std::move(kwargs));
    } catch (const base::Error& error) {
      return error;
    }
    ADD_FAILURE() << key << " did not fail";
    return {"None", ""};
  }
  Value seed(Map record) { return world.standin().seed("alerts", std::move(record)); }
  std::vector<Value> alerts() const { return world.standin().records("alerts"); }
};

TEST_F(Records, FindDataGivesTheRecordsThatMatchTheQuery) {
  seed({{"name", "A"}, {"severity", "High"}, {"count", 1}});
  seed({{"name", "B"}, {"severity", "High"}, {"count", 2}});
  seed({{"name", "C"}, {"severity", "Low"}, {"count", 2}});
  const auto names = [](const Value& found) {
    std::vector<std::string> names;
    for (const Value& record : found.as_list()) names.push_back(record["name"].as_text());
    return names;
  };
  using Names = std::vector<std::string>;
  const struct {
    Map kwargs;
    Names names;
  } cases[] = {
      {{{"module", "alerts"}}, {"A", "B", "C"}},
      {{{"module", "alerts"}, {"query", Map{{"severity", "High"}}}}, {"A", "B"}},
      // Not a text: compared as JSON.
      {{{"module", "alerts"}, {"query", Map{{"count", 2}, {"severity", "Low"}}}}, {"C"}},
      {{{"module", "alerts"}, {"query", Map{{"name", "a b&c=d"}}}}, {}},
      {{{"module", "alerts"}, {"limit", 2}}, {"A", "B"}},
      {{{"module", "incidents"}}, {}},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(names(step("find_data", each.kwargs)), each.names) << Value(each.kwargs);
  }
  for (const standin::Received& request : world.standin().requests()) {
    EXPECT_EQ(io::find_header(request.headers, "X-User"), "caller-uuid") << request.target;
  }
}

TEST_F(Records, InsertAndBulkFeedCreateRecords) {
  const Value created =
      step("insert_data", {{"module", "alerts"}, {"resource", Map{{"name", "A"}}}});
  EXPECT_EQ(created["name"], Value("A"));
  ASSERT_TRUE(created["@id"].is_text());

  const Value fed =
      step("ingest_bulk_feed",
           {{"module", "alerts"}, {"records", List{Map{{"name", "B"}}, Map{{"name", "C"}}}}});
  ASSERT_EQ(fed.as_list().size(), 2U);
  EXPECT_EQ(fed.as_list()[1]["name"], Value("C"));
  EXPECT_EQ(alerts().size(), 3U);
  // The feed went out as one call.
  EXPECT_EQ(world.standin().requests().size(), 2U);
  EXPECT_EQ(step("ingest_bulk_feed", {{"module", "alerts"}, {"records", List{}}}), Value(List{}));
  EXPECT_EQ(world.standin().requests().size(), 2U);
}

TEST_F(Records, UpdateDataChangesTheOneRecordItFinds) {
  const Value a = seed({{"name", "A"}, {"severity", "High"}});
  const Value b = seed({{"name", "B"}, {"severity", "High"}});

  // By the IRI.
  const Value by_iri =
      step("update_data",
           {{"module", "alerts"}, {"iri", a["@id"]}, {"resource", Map{{"severity", "Low"}}}});
  EXPECT_EQ(by_iri["severity"], Value("Low"));
  EXPECT_EQ(by_iri["name"], Value("A"));

  // By the resource's own fields.
  const Value by_fields =
      step("update_data", {{"module", "alerts"},
                           {"fields", List{"name"}},
                           {"resource", Map{{"name", "B"}, {"severity", "Critical"}}}});
  EXPECT_EQ(by_fields["uuid"], b["uuid"]);
  EXPECT_EQ(world.standin().record("alerts", b["uuid"].as_text()).value()["severity"],
            Value("Critical"));

  seed({{"name", "B"}});
  const struct {
    Map kwargs;
    std::string_view message;
  } cases[] = {
      {{{"fields", "name"}, {"resource", Map{{"name", "B"}}}},
       "QK-WF-20: Querying with fields resulted in multiple records, hence cannot be updated."},
      {{{"fields", "name"}, {"resource", Map{{"name", "Z"}}}}, "QK-WF-15: Record"},
      {{{"fields", List{"name", "owner"}}, {"resource", Map{{"name", "A"}}}},
       "QK-WF-18: Fields:['owner']"},
      {{{"resource", Map{{"name", "A"}}}}, "QK-WF-35"},
      {{{"iri", "/api/3/incidents/x"}, {"resource", Map{{"name", "A"}}}}, "'iri'"},
  };
  for (const auto& each : cases) {
    Map kwargs = each.kwargs;
    kwargs.set("module", "alerts");
    EXPECT_THAT(failure("update_data", kwargs).message(), HasSubstr(each.message))
        << Value(each.kwargs);
  }
}

TEST_F(Records, UpdateAllAndUpsert) {
  seed({{"name", "A"}, {"severity", "High"}});
  seed({{"name", "B"}, {"severity", "High"}});
  seed({{"name", "C"}, {"severity", "Low"}});
  const Value updated = step("update_all", {{"module", "alerts"},
                                            {"query", Map{{"severity", "High"}}},
                                            {"resource", Map{{"status", "Closed"}}}});
  EXPECT_EQ(updated.as_list().size(), 2U);
  std::vector<std::string> closed;
  for (const Value& record : alerts()) {
    if (record["status"] == Value("Closed")) closed.push_back(record["name"].as_text());
  }
  EXPECT_EQ(closed, (std::vector<std::string>{"A", "B"}));

  const Value inserted =
      step("upsert_data", {{"module", "alerts"},
                           {"fields", List{"name"}},
                           {"resource", Map{{"name", "D"}, {"severity", "Low"}}}});
  EXPECT_EQ(alerts().size(), 4U);
  const Value changed =
      step("upsert_data", {{"module", "alerts"},
                           {"fields", List{"name"}},
                           {"resource", Map{{"name", "D"}, {"severity", "High"}}}});
  EXPECT_EQ(changed["uuid"], inserted["uuid"]);
  EXPECT_EQ(changed["severity"], Value("High"));
  EXPECT_EQ(alerts().size(), 4U);

  seed({{"name", "D"}});
  EXPECT_THAT(
      failure("upsert_data",
              {{"module", "alerts"}, {"fields", List{"name"}}, {"resource", Map{{"name", "D"}}}})
          .message(),
      HasSubstr("QK-WF-20"));
}

TEST_F(Records, MissingOrWrongArgumentsAreNamed) {
  const struct {
    std::string_view key;
    Map kwargs;
    std::string_view named;
  } cases[] = {
      {"find_data", {}, "Argument module cannot be empty"},
      {"find_data", {{"module", 3}}, "'module'"},
      {"find_data", {{"module", "alerts?x=1"}}, "'module'"},
      {"find_data", {{"module", "../users"}}, "'module'"},
      {"find_data", {{"module", "alerts"}, {"query", "severity=High"}}, "'query'"},
      {"find_data", {{"module", "alerts"}, {"limit", 0}}, "'limit'"},
      {"insert_data", {{"module", "alerts"}}, "Argument resource cannot be empty"},
      {"insert_data", {{"module", "alerts"}, {"resource", List{1}}}, "'resource'"},
      {"update_all", {{"module", "alerts"}, {"resource", Map{{"a", 1}}}}, "Argument query"},
      {"upsert_data", {{"module", "alerts"}, {"resource", Map{{"a", 1}}}}, "Argument fields"},
      {"upsert_data",
       {{"module", "alerts"}, {"resource", Map{{"a", 1}}}, {"fields", 5}},
       "'fields'"},
      {"ingest_bulk_feed", {{"module", "alerts"}}, "'records'"},
      {"ingest_bulk_feed", {{"module", "alerts"}, {"records", List{Map{}, "x"}}}, "'records'"},
  };
  for (const auto& each : cases) {
    EXPECT_THAT(failure(each.key, each.kwargs).message(), HasSubstr(each.named))
        << each.key << " " << Value(each.kwargs);
  }
  // Nothing reached the record API.
  EXPECT_TRUE(world.standin().requests().empty());
}

}  // namespace
}  // namespace workflow::builtins
