#include "io/postgres.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/servers.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using io::Connection;
using io::Param;
using io::SqlError;
using io::Statement;

struct RunTag {};
using RunId = base::Id<RunTag>;

base::Time at(std::int64_t epoch_micros) { return base::Time(base::Duration(epoch_micros)); }

class Postgres : public ::testing::Test {
 protected:
  Connection db{test::slot().database_url};

  // The test process's database outlives the test, so each test drops the tables that it made.
  ~Postgres() override {
    for (const std::string& name : tables_)
      db.execute_script("DROP TABLE IF EXISTS " + name + " CASCADE");
  }

  void table(const std::string& definition) {
    db.execute_script("CREATE TABLE " + definition);
    tables_.push_back(definition.substr(0, definition.find(' ')));
  }
  std::int64_t count(const std::string& table_name) {
    return db.execute("SELECT count(*) FROM " + table_name).scalar().integer();
  }
  // Waits until the server has ended the session `pid`.
  void wait_until_gone(std::int64_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!db.execute("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {pid}).empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::vector<std::string> tables_;
};

TEST_F(Postgres, ScalarsComeBackAsTheyWent) {
  const io::Result result = db.execute(
      "SELECT $1::bool, $2::bool, $3::int8, $4::int8, $5::int4, $6::float8, $7::float8, $8::text, "
      "$9::timestamptz, $10::int8, $11::text",
      {true, false, std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::min(), -7, 0.1, 1e300, "grüße 'quoted' \\ \"x\"",
       at(1'769'851'800'123'456), RunId{42}, std::optional<std::string>("present")});
  const io::Row& row = result[0];
  EXPECT_TRUE(row[0].boolean());
  EXPECT_FALSE(row[1].boolean());
  EXPECT_EQ(row[2].integer(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row[3].integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row[4].integer(), -7);
  EXPECT_EQ(row[5].number(), 0.1);
  EXPECT_EQ(row[6].number(), 1e300);
  EXPECT_EQ(row[7].text(), "grüße 'quoted' \\ \"x\"");
  EXPECT_EQ(row[8].time(), at(1'769'851'800'123'456));
  EXPECT_EQ(row[9].id<RunId>(), RunId{42});
  EXPECT_EQ(row[10].optional_text(), "present");
}

TEST_F(Postgres, FloatsKeepTheirExtremes) {
  const io::Result result =
      db.execute("SELECT $1::float8, $2::float8, $3::float8, $4::float8",
                 {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::quiet_NaN(), 5e-324});
  const io::Row& row = result[0];
  EXPECT_EQ(row[0].number(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(row[1].number(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(row[2].number()));
  EXPECT_EQ(row[3].number(), 5e-324);
}

TEST_F(Postgres, NullIsEmptyForTextsListsAndJsonButRefusedByTheRest) {
  const io::Result result =
      db.execute("SELECT $1::text, $2::text[], $3::json, $4::int8, $5::timestamptz",
                 {std::nullopt, std::optional<std::string>(), std::nullopt, std::nullopt,
                  std::optional<base::Time>()});
  const io::Row& row = result[0];
  for (int column = 0; column < 5; ++column) EXPECT_TRUE(row[column].is_null());
  EXPECT_EQ(row[0].text(), "");
  EXPECT_THAT(row[1].texts(), IsEmpty());
  EXPECT_TRUE(row[2].json().is_null());
  EXPECT_EQ(row[3].optional_integer(), std::nullopt);
  EXPECT_EQ(row[4].optional_time(), std::nullopt);
  EXPECT_EQ(row[0].optional_text(), std::nullopt);
  EXPECT_EQ(row[3].optional_id<RunId>(), std::nullopt);
  EXPECT_THROW(row[3].integer(), base::Error);
  EXPECT_THROW(row[3].number(), base::Error);
  EXPECT_THROW(row[3].boolean(), base::Error);
  EXPECT_THROW(row[4].time(), base::Error);
}

TEST_F(Postgres, TextArraysKeepQuotesCommasBracesAndBackslashes) {
  const std::vector<std::string> texts = {
      "plain", "with,comma", "with \"quotes\"", "back\\slash", "{braces}",
      "NULL",  "",           " spaced ",        "ünï"};
  const io::Result result =
      db.execute("SELECT $1::text[], array_length($1::text[], 1), $1::text[] IS NULL", {texts});
  const io::Row& row = result[0];
  EXPECT_EQ(row[0].texts(), texts);
  EXPECT_EQ(row[1].integer(), static_cast<std::int64_t>(texts.size()));
  EXPECT_EQ(db.execute("SELECT $1::text[]", {std::vector<std::string>{}}).scalar().texts(),
            std::vector<std::string>{});
  // An element that is NULL reads as the empty text.
  EXPECT_THAT(db.execute("SELECT ARRAY['a', NULL, 'c']").scalar().texts(),
              ElementsAre("a", "", "c"));
  EXPECT_EQ(db.execute("SELECT $1::int8[]", {std::vector<std::int64_t>{1, 2, 3}}).scalar().text(),
            "{1,2,3}");
}

TEST_F(Postgres, JsonKeepsIntegersFloatsAndBooleansApart) {
  const std::vector<base::Value> values = {
      1,
      1.0,
      true,
      "1",
      nullptr,
      base::List{1, 1.0, false},
      base::Map{{"z", 1}, {"a", base::Map{{"nested", 2.5}}}, {"nul", std::string("a\0b", 3)}}};
  for (const base::Value& value : values) {
    const base::Value back = db.execute("SELECT $1::json", {Param::json(value)}).scalar().json();
    EXPECT_EQ(back, value) << base::to_json(value);
    // The same keys in the same order.
    EXPECT_EQ(base::to_json(back), base::to_json(value));
  }
}

TEST_F(Postgres, ToMapTypesEachColumnBySqlType) {
  const base::Map map =
      db.execute(
            "SELECT 1::int2 AS small, 2::int4 AS medium, 3::int8 AS large, true AS flag, "
            "1.5::float4 AS single, 2.5::float8 AS double, 3.25::numeric AS exact, "
            "'{\"a\": 1}'::json AS doc, '{\"b\": [true, 1.0]}'::jsonb AS bin, "
            "'2026-01-31 09:30:00.5+02'::timestamptz AS stamp, ARRAY['x', 'y'] AS names, "
            "'text' AS word, '8c1b3f4e-0000-4000-8000-000000000001'::uuid AS other, "
            "NULL::int4 AS nothing, 7::int4 AS \"CamelCase\"")[0]
          .to_map();
  const base::Map expected = {
      {"small", 1},
      {"medium", 2},
      {"large", 3},
      {"flag", true},
      {"single", 1.5},
      {"double", 2.5},
      {"exact", 3.25},
      {"doc", base::Map{{"a", 1}}},
      {"bin", base::Map{{"b", base::List{true, 1.0}}}},
      {"stamp", "2026-01-31T07:30:00.500000Z"},
      {"names", base::List{"x", "y"}},
      {"word", "text"},
      {"other", "8c1b3f4e-0000-4000-8000-000000000001"},
      {"nothing", nullptr},
      {"CamelCase", 7},
  };
  EXPECT_EQ(base::Value(map), base::Value(expected));
  EXPECT_EQ(db.execute("SELECT 7 AS \"CamelCase\"")[0]["CamelCase"].integer(), 7);
  EXPECT_THROW(db.execute("SELECT 7 AS \"CamelCase\"")[0]["camelcase"], base::Error);
}

TEST(PostgresTimes, ReadEveryFormOfTheServersOutput) {
  struct Case {
    std::string_view text;
    std::int64_t epoch_micros;
  };
  const Case cases[] = {
      {"2026-01-31 09:30:00.123456+00", 1'769'851'800'123'456},
      {"2026-01-31 09:30:00+00", 1'769'851'800'000'000},
      {"2026-01-31 09:30:00.5+00", 1'769'851'800'500'000},
      {"2026-01-31 11:00:00+01:30", 1'769'851'800'000'000},
      {"2026-01-31 09:00:00-00:30", 1'769'851'800'000'000},
      {"1970-01-01 00:00:00+00", 0},
      {"0001-01-01 00:00:00+00", -62'135'596'800'000'000},
      {"2026-01-31", 1'769'817'600'000'000},
      {"2026-01-31 09:30:00", 1'769'851'800'000'000},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(io::Field(each.text).time(), at(each.epoch_micros)) << each.text;
  }
  for (const std::string_view bad : {"infinity", "2026-02-30 00:00:00+00", "2026-01-31 9:30:00",
                                     "2026-01-31 09:30:00+", "2026-01-31 09:30:00 BC", ""}) {
    EXPECT_THROW(io::Field(bad).time(), base::Error) << bad;
  }
}

TEST_F(Postgres, TimesRoundTripInEveryOffsetOfTheSession) {
  for (const std::string zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
    db.execute_script("SET TimeZone = '" + zone + "'");
    const auto time = at(1'769'851'800'123'456);
    EXPECT_EQ(db.execute("SELECT $1::timestamptz", {time}).scalar().time(), time) << zone;
  }
}

TEST_F(Postgres, NulInATextIsRefusedBeforeItIsSent) {
  try {
    db.execute("SELECT $1::text", {std::string("a\0b", 3)});
    FAIL() << "no error";
  } catch (const SqlError& error) {
    EXPECT_EQ(error.kind(), "DataError");
  }
  EXPECT_THROW(db.execute("SELECT $1::text[]", {std::vector<std::string>{std::string("\0", 1)}}),
               SqlError);
  const Statement statement{.sql = "SELECT $1::text", .params = {std::string("\0", 1)}};
  EXPECT_THROW(db.execute_all(std::span(&statement, 1)), SqlError);
  EXPECT_EQ(db.execute("SELECT 'still usable'").scalar().text(), "still usable");
}

TEST_F(Postgres, RefusedStatementsGiveTheirKindStateAndConstraint) {
  table("people (id int8 PRIMARY KEY, name text CONSTRAINT people_name_unique UNIQUE)");
  table("pets (owner int8 CONSTRAINT pets_owner_fk REFERENCES people(id))");
  db.execute("INSERT INTO people VALUES (1, 'ada')");
  struct Case {
    std::string sql;
    std::string kind;
    std::string sqlstate;
    std::string constraint;
  };
  const Case cases[] = {
      {"INSERT INTO people VALUES (2, 'ada')", "IntegrityError", "23505", "people_name_unique"},
      {"INSERT INTO pets VALUES (9)", "IntegrityError", "23503", "pets_owner_fk"},
      {"INSERT INTO people VALUES (NULL, 'bob')", "IntegrityError", "23502", ""},
      {"SELECT 'abc'::int8", "DataError", "22P02", ""},
      {"SELECT 1 / 0", "DataError", "22012", ""},
      {"SELEC 1", "DatabaseError", "42601", ""},
      {"SELECT * FROM missing", "DatabaseError", "42P01", ""},
  };
  for (const Case& each : cases) {
    try {
      db.execute(each.sql);
      ADD_FAILURE() << each.sql << " succeeded";
    } catch (const SqlError& error) {
      EXPECT_EQ(error.kind(), each.kind) << each.sql;
      EXPECT_EQ(error.sqlstate(), each.sqlstate) << each.sql;
      EXPECT_EQ(error.constraint(), each.constraint) << each.sql;
      EXPECT_EQ(error.is_unique_violation(), each.sqlstate == "23505");
      EXPECT_EQ(error.is_foreign_key_violation(), each.sqlstate == "23503");
    }
  }
}

TEST_F(Postgres, ExecuteAllGivesEachResultInOrder) {
  table("items (id serial PRIMARY KEY, name text)");
  std::vector<Statement> statements;
  for (const std::string name : {"a", "b", "a"}) {
    statements.push_back(
        {.sql = "INSERT INTO items (name) VALUES ($1) RETURNING id, name", .params = {name}});
  }
  statements.push_back({.sql = "UPDATE items SET name = 'c' WHERE name = 'a'", .prepare = false});
  const auto results = db.execute_all(statements);
  ASSERT_EQ(results.size(), 4U);
  EXPECT_EQ(results[0].scalar().integer(), 1);
  EXPECT_EQ(results[1][0]["name"].text(), "b");
  EXPECT_EQ(results[2].scalar().integer(), 3);
  EXPECT_EQ(results[3].affected(), 2);
  EXPECT_THAT(db.execute_all({}), IsEmpty());
}

TEST_F(Postgres, ExecuteAllUndoesEverythingWhenOneStatementFails) {
  table("items (id int8 PRIMARY KEY)");
  const std::vector<Statement> statements = {
      {.sql = "INSERT INTO items VALUES (1)"},
      {.sql = "INSERT INTO items VALUES (2)"},
      {.sql = "INSERT INTO items VALUES (1)"},
      {.sql = "INSERT INTO items VALUES (3)"},
  };
  try {
    db.execute_all(statements);
    FAIL() << "no error";
  } catch (const SqlError& error) {
    EXPECT_TRUE(error.is_unique_violation());
  }
  EXPECT_EQ(count("items"), 0);
  // The statements prepared on the way work alike afterwards.
  EXPECT_EQ(db.execute_all(std::span(statements).first(2)).size(), 2U);
  EXPECT_EQ(count("items"), 2);
}

TEST_F(Postgres, ExecuteAllJoinsAnOpenTransaction) {
  table("items (id int8)");
  {
    io::Transaction transaction(db);
    const std::vector<Statement> statements = {{.sql = "INSERT INTO items VALUES (1)"},
                                               {.sql = "INSERT INTO items VALUES (2)"}};
    db.execute_all(statements);
    EXPECT_EQ(count("items"), 2);
  }
  EXPECT_EQ(count("items"), 0);
}

TEST_F(Postgres, TransactionRollsBackUnlessCommitted) {
  table("items (id int8)");
  {
    io::Transaction transaction(db);
    db.execute("INSERT INTO items VALUES (1)");
  }
  EXPECT_EQ(count("items"), 0);
  {
    io::Transaction transaction(db);
    db.execute("INSERT INTO items VALUES (2)");
    transaction.commit();
  }
  EXPECT_EQ(count("items"), 1);
}

TEST_F(Postgres, CommitAfterAnErrorInsideTheTransactionFails) {
  table("items (id int8)");
  io::Transaction transaction(db);
  db.execute("INSERT INTO items VALUES (1)");
  EXPECT_THROW(db.execute("SELECT 1 / 0"), SqlError);
  EXPECT_THROW(transaction.commit(), SqlError);
  EXPECT_EQ(count("items"), 0);
}

TEST_F(Postgres, PreparesEachStatementOncePerConnection) {
  const std::string sql = "SELECT $1::int8 + 1";
  for (int number = 0; number < 3; ++number) {
    EXPECT_EQ(db.execute(sql, {number}).scalar().integer(), number + 1);
  }
  db.execute(Statement{.sql = "SELECT 'once'", .prepare = false});
  const auto prepared = db.execute("SELECT statement FROM pg_prepared_statements ORDER BY 1");
  std::vector<std::string> statements;
  for (const auto& row : prepared) statements.push_back(row[0].text());
  EXPECT_THAT(statements,
              ElementsAre(sql, "SELECT statement FROM pg_prepared_statements ORDER BY 1"));
}

TEST_F(Postgres, AffectedCountsTheRowsThatAStatementTouched) {
  table("items (id int8)");
  EXPECT_EQ(db.execute("INSERT INTO items SELECT generate_series(1, 5)").affected(), 5);
  EXPECT_EQ(db.execute("UPDATE items SET id = id + 1 WHERE id > 3").affected(), 2);
  EXPECT_EQ(db.execute("SELECT 1").affected(), 1);
  EXPECT_EQ(db.execute("CREATE INDEX ON items (id)").affected(), 0);
}

TEST_F(Postgres, AKilledSessionIsUnavailableForGood) {
  Connection victim(test::slot().database_url);
  const auto pid = victim.execute("SELECT pg_backend_pid()").scalar().integer();
  db.execute("SELECT pg_terminate_backend($1)", {pid});
  wait_until_gone(pid);
  EXPECT_THROW(victim.execute("SELECT 1"), base::Unavailable);
  EXPECT_TRUE(victim.broken());
  EXPECT_THROW(victim.execute("SELECT 1"), base::Unavailable);
  const std::vector<Statement> statements = {{.sql = "SELECT 1"}};
  EXPECT_THROW(victim.execute_all(statements), base::Unavailable);
}

TEST_F(Postgres, AKilledPipelineIsUnavailable) {
  Connection victim(test::slot().database_url);
  const auto pid = victim.execute("SELECT pg_backend_pid()").scalar().integer();
  const std::vector<Statement> statements = {
      {.sql = "SELECT pg_terminate_backend($1)", .params = {pid}},
      {.sql = "SELECT 2"},
  };
  EXPECT_THROW(victim.execute_all(statements), base::Unavailable);
  EXPECT_TRUE(victim.broken());
}

TEST_F(Postgres, ClosedConnectionsAndClosedPortsAreUnavailable) {
  Connection closed(test::slot().database_url);
  closed.close();
  EXPECT_TRUE(closed.broken());
  EXPECT_THROW(closed.execute("SELECT 1"), base::Unavailable);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(Connection("postgresql://nobody:nothing@127.0.0.1:9/none"), base::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

class DatabasePool : public Postgres {
 protected:
  io::Database database{test::slot().database_url};

  std::int64_t pid_of(Connection& connection) {
    return connection.execute("SELECT pg_backend_pid()").scalar().integer();
  }
};

TEST_F(DatabasePool, ReusesIdleConnections) {
  std::set<std::int64_t> pids;
  {
    auto first = database.acquire();
    auto second = database.acquire();
    pids = {pid_of(*first), pid_of(*second)};
    EXPECT_EQ(pids.size(), 2U);
  }
  auto first = database.acquire();
  auto second = database.acquire();
  EXPECT_EQ((std::set{pid_of(*first), pid_of(*second)}), pids);
}

TEST_F(DatabasePool, ReplacesAConnectionThatDiedWhileIdle) {
  std::int64_t pid = 0;
  {
    auto lease = database.acquire();
    pid = pid_of(*lease);
  }
  db.execute("SELECT pg_terminate_backend($1)", {pid});
  wait_until_gone(pid);
  auto lease = database.acquire();
  EXPECT_FALSE(lease->broken());
  EXPECT_NE(pid_of(*lease), pid);
}

TEST_F(DatabasePool, DropsABrokenConnection) {
  std::int64_t pid = 0;
  {
    auto lease = database.acquire();
    pid = pid_of(*lease);
    db.execute("SELECT pg_terminate_backend($1)", {pid});
    wait_until_gone(pid);
    EXPECT_THROW(lease->execute("SELECT 1"), base::Unavailable);
  }
  auto lease = database.acquire();
  EXPECT_NE(pid_of(*lease), pid);
}

TEST_F(DatabasePool, RollsBackATransactionThatItsOwnerLeftOpen) {
  table("items (id int8)");
  std::int64_t pid = 0;
  {
    auto lease = database.acquire();
    pid = pid_of(*lease);
    lease->execute_script("BEGIN");
    lease->execute("INSERT INTO items VALUES (1)");
    EXPECT_THROW(lease->execute("SELECT 1 / 0"), SqlError);
  }
  auto lease = database.acquire();
  EXPECT_EQ(pid_of(*lease), pid);
  EXPECT_EQ(lease->execute("SELECT count(*) FROM items").scalar().integer(), 0);
}

}  // namespace
