#include <chrono>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/deadline.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "workflow/builtins/library.h"
#include "workflow/models/constants.h"
#include "world.h"

namespace workflow::builtins {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// The connection arguments of this test's own database, from its URL
// postgresql://user:password@host:port/database.
Map connection_arguments() {
  std::string_view url = ::test::slot().database_url;
  url.remove_prefix(url.find("://") + 3);
  const auto at = url.rfind('@');
  const std::string_view credentials = url.substr(0, at);
  const std::string_view place = url.substr(at + 1);
  const auto colon = place.find(':');
  const auto slash = place.find('/');
  return {{"host", std::string(place.substr(0, colon))},
          {"port", std::stoll(std::string(place.substr(colon + 1, slash - colon - 1)))},
          {"database", std::string(place.substr(slash + 1))},
          {"user", base::percent_decode(credentials.substr(0, credentials.find(':')))},
          {"password", base::percent_decode(credentials.substr(credentials.find(':') + 1))}};
}

class Database : public test::OneStep {
 protected:
  Database() { add_library_steps(table); }

  // Calls an entry with the walk's resources, which its steps share.
  Value result(std::string_view key, Map kwargs, base::Deadline deadline = {}) {
    kwargs.set("env", run->workflow().env);
    StepContext context{.services = world.services,
                        .family = *family,
                        .run = *run,
                        .step = *step,
                        .deadline = deadline,
                        .resources = resources};
    StepCall call{.kwargs = std::move(kwargs), .context = context};
    return result_of(table.find(key)->function(call));
  }

  base::Error failure(std::string_view key, Map kwargs) {
    try {
      result(key, std::move(kwargs));
    } catch (const base::Error& error) {
      return error;
    }
    ADD_FAILURE() << key << " did not fail";
    return {"None", ""};
  }

  static Map with(Map kwargs, const Map& more) {
    kwargs.update(more);
    return kwargs;
  }

  Value resources = Map{};
  Map connect = connection_arguments();
  std::string password = connect["password"].as_text();
};

TEST_F(Database, ConnectsOnceAndQueriesWithBoundParameters) {
  const Value connected = result("database_connector", connect);
  EXPECT_EQ(connected["connected"], Value(true));
  EXPECT_EQ(connected["database"], connect["database"]);
  EXPECT_THAT(base::to_json(connected), Not(HasSubstr(password)));

  result(
      "database_query",
      {{"query", "CREATE TEMPORARY TABLE seen (id int, name text, data jsonb, at timestamptz)"}});
  for (const Value& row : List{List{1, "a's", Map{{"k", 1}}}, List{2, Value(), List{1, 2}}}) {
    result("database_query",
           {{"query", "INSERT INTO seen VALUES ($1, $2, $3, '2026-01-02T03:04:05Z')"},
            {"params", row}});
  }
  const Value rows = result("database_query", {{"query",
                                                "SELECT * FROM seen WHERE id >= $1 "
                                                "ORDER BY id"},
                                               {"params", List{1}}});
  ASSERT_EQ(rows.as_list().size(), 2U);
  EXPECT_EQ(rows.as_list()[0]["name"], Value("a's"));
  EXPECT_EQ(rows.as_list()[0]["data"], Value(Map{{"k", 1}}));
  EXPECT_EQ(rows.as_list()[1]["name"], Value());
  EXPECT_THAT(rows.as_list()[1]["at"].as_text(), HasSubstr("2026-01-02"));
  // An injected text stays a value.
  const Value none = result("database_query", {{"query", "SELECT id FROM seen WHERE name = $1"},
                                               {"params", List{"x' OR '1'='1"}}});
  EXPECT_EQ(none, Value(List{}));
}

TEST_F(Database, KeepsConnectionsByNameForTheWalkOnly) {
  result("database_connector", with(connect, {{"name", "reports"}}));
  EXPECT_EQ(result("database_query", {{"query", "SELECT 1 AS one"}, {"name", "reports"}}),
            Value(List{Map{{"one", 1}}}));
  EXPECT_THAT(failure("database_query", {{"query", "SELECT 1"}}).what(), HasSubstr("'name'"));
  resources = Map{};
  EXPECT_THAT(failure("database_query", {{"query", "SELECT 1"}, {"name", "reports"}}).what(),
              HasSubstr("'reports'"));
}

TEST_F(Database, TestSaysWhetherTheDatabaseAnswers) {
  EXPECT_EQ(result("database_connector_test", connect)["connected"], Value(true));
  const Value refused =
      result("database_connector_test", with(connect, {{"password", "wrong-secret-7"}}));
  EXPECT_EQ(refused["connected"], Value(false));
  EXPECT_THAT(refused["message"].as_text(), Not(HasSubstr("wrong-secret-7")));
  EXPECT_EQ(result("database_connector_test", with(connect, {{"port", 9}}))["connected"],
            Value(false));
  EXPECT_TRUE(resources.as_map().empty());
}

TEST_F(Database, FailuresNameTheArgumentAndNeverThePassword) {
  result("database_connector", connect);
  const struct {
    std::string_view key;
    Map kwargs;
    std::string_view named;
  } cases[] = {
      {"database_connector", with(connect, {{"host", 5}}), "'host'"},
      {"database_connector", with(connect, {{"port", "many"}}), "'port'"},
      {"database_connector", with(connect, {{"port", 70000}}), "'port'"},
      {"database_connector_test", with(connect, {{"user", Value()}}), "'user'"},
      {"database_connector", with(connect, {{"sslmode", "maybe"}}), "'sslmode'"},
      {"database_query", {}, "'query'"},
      {"database_query", {{"query", "SELECT $1"}, {"params", "1"}}, "'params'"},
      {"database_query", {{"query", "SELECT 1"}, {"timeout", 0}}, "'timeout'"},
  };
  for (const auto& each : cases) {
    EXPECT_THAT(failure(each.key, each.kwargs).what(), HasSubstr(each.named)) << each.named;
  }
  const base::Error wrong = failure("database_connector", with(connect, {{"password", "pw-9z"}}));
  EXPECT_EQ(wrong.kind(), "ConnectionError");
  EXPECT_THAT(wrong.what(), Not(HasSubstr("pw-9z")));
  EXPECT_THAT(failure("database_query", {{"query", "SELEKT"}}).what(), HasSubstr("SELEKT"));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(failure("database_query", {{"query", "SELECT pg_sleep(20)"}, {"timeout", 1}}).what(),
              HasSubstr("timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THROW(
      result("database_query", {{"query", "SELECT pg_sleep(20)"}}, base::Deadline::after(500ms)),
      base::SoftTimeLimitExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // No evaluated input of these steps is stored.
  for (const std::string_view key :
       {"database_connector", "database_connector_test", "database_query"}) {
    EXPECT_TRUE(base::is_one_of(key, models::IGNORE_EVAL_INPUT_LIST)) << key;
  }
}

// A socket host would reach this host's own servers as the service's user; only the operator may
// allow it. What the client library would read as a socket is refused in every spelling, and a
// connection string spelt into another argument stays a quoted value.
TEST_F(Database, ALocalSocketIsRefusedUnlessTheSettingAllowsIt) {
  const std::string host = connect["host"].as_text();
  for (const std::string& socket :
       {std::string("/var/run/postgresql"), std::string("@brimor"), std::string("  /tmp"),
        host + ",/tmp", host + ",", "," + host, host + ", ,"}) {
    for (const std::string_view key : {"database_connector", "database_connector_test"}) {
      const base::Error refused = failure(key, with(connect, {{"host", socket}}));
      EXPECT_EQ(refused.kind(), "ValueError") << socket;
      EXPECT_THAT(refused.what(), HasSubstr("DATABASE_STEP_ALLOW_SOCKET")) << socket;
    }
  }
  for (const auto& [name, value] :
       {std::pair{"host", host + std::string("\0/tmp", 5)},
        std::pair{"database", connect["database"].as_text() + std::string("\0x", 2)}}) {
    EXPECT_THAT(failure("database_connector", with(connect, {{name, value}})).what(),
                HasSubstr(fmt::format("'{}'", name)));
  }
  for (const Map& spelt : {Map{{"host", host + " host=/var/run/postgresql"}},
                           Map{{"database", "dbname=postgres host=/var/run/postgresql"}},
                           Map{{"database", "postgresql:///postgres?host=/var/run/postgresql"}}}) {
    EXPECT_EQ(failure("database_connector", with(connect, spelt)).kind(), "ConnectionError")
        << base::to_json(spelt);
  }
  world.settings.database_step_allow_socket = true;
  const base::Error tried =
      failure("database_connector", with(connect, {{"host", "/nonexistent/brimor-socket"}}));
  EXPECT_EQ(tried.kind(), "ConnectionError");
  EXPECT_THAT(tried.what(), HasSubstr("/nonexistent/brimor-socket"));
}

}  // namespace
}  // namespace workflow::builtins
