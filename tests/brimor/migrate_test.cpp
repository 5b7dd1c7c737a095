#include <algorithm>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brimor/commands.h"
#include "brimor/migrations.h"
#include "io/postgres.h"
#include "support/servers.h"
#include "support/threads.h"

BRIMOR_CONCURRENT_TESTS("Migrations.ApplyOnceEvenWhenTwoProcessesMigrateAtOnce");

namespace brimor {
namespace {

using ::testing::IsEmpty;

// Sends the session's tables to a schema of its own, as into an empty database.
void use_empty_schema(io::Connection& db, const std::string& schema) {
  db.execute_script("CREATE SCHEMA IF NOT EXISTS " + schema + "; SET search_path TO " + schema);
}

std::vector<std::string> names_of(std::span<const Migration> all) {
  std::vector<std::string> names;
  for (const Migration& migration : all) names.emplace_back(migration.name);
  return names;
}

TEST(Migrations, ComeInTheOrderOfTheirNumbers) {
  const std::vector<std::string> names = names_of(migrations());
  ASSERT_GE(names.size(), 3U);
  EXPECT_EQ(names[0], "001_voskel");
  EXPECT_EQ(names[1], "002_workflow");
  EXPECT_EQ(names[2], "003_rules_engine");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(Migrations, ApplyOnceEvenWhenTwoProcessesMigrateAtOnce) {
  io::Connection first(test::slot().database_url);
  io::Connection second(test::slot().database_url);
  use_empty_schema(first, "fresh");
  use_empty_schema(second, "fresh");
  std::vector<std::string> by_first;
  std::vector<std::string> by_second;
  std::thread other([&] { by_second = apply_migrations(second); });
  by_first = apply_migrations(first);
  other.join();

  std::vector<std::string> applied = by_first;
  applied.insert(applied.end(), by_second.begin(), by_second.end());
  EXPECT_EQ(applied, names_of(migrations()));
  EXPECT_THAT(apply_migrations(first), IsEmpty());
  EXPECT_EQ(first.execute("SELECT count(*) FROM fresh.schema_migrations").scalar().integer(),
            static_cast<std::int64_t>(migrations().size()));
  EXPECT_EQ(first.execute("SELECT count(*) FROM fresh.workflow_workflow").scalar().integer(), 0);
}

TEST(Migrations, HaveMadeTheTestDatabase) {
  io::Connection db(test::slot().database_url);
  EXPECT_THAT(apply_migrations(db), IsEmpty());
}

}  // namespace
}  // namespace brimor
