#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/settings.h"
#include "brimor/commands.h"
#include "brimor/migrations.h"
#include "io/consumer.h"
#include "io/postgres.h"
#include "voskel/message.h"
#include "workflow/tasks/instructions.h"

namespace brimor {
namespace {

constexpr base::Logger kLog("brimor.migrate");

// The advisory lock that migrating processes take turns on. Run families lock single keys; this
// pair lives in the two-key space, which never meets theirs.
constexpr int kLockSpace = 0x6272;  // "br"
constexpr int kMigrateLock = 1;

class MigrationLock {
 public:
  explicit MigrationLock(io::Connection& db) : db_(db) {
    db_.execute("SELECT pg_advisory_lock($1, $2)", {kLockSpace, kMigrateLock});
  }
  ~MigrationLock() {
    try {
      if (!db_.broken())
        db_.execute("SELECT pg_advisory_unlock($1, $2)", {kLockSpace, kMigrateLock});
    } catch (...) {  // NOLINT(bugprone-empty-catch): the session's end releases it as well
    }
  }
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;

 private:
  io::Connection& db_;
};

}  // namespace

std::vector<std::string> apply_migrations(io::Connection& db) {
  const MigrationLock lock(db);
  db.execute_script(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      " name text PRIMARY KEY,"
      " applied timestamptz NOT NULL DEFAULT now())");
  std::vector<std::string> applied;
  for (const Migration& migration : migrations()) {
    io::Transaction transaction(db);
    const io::Result done = db.execute("SELECT 1 FROM schema_migrations WHERE name = $1",
                                       {std::string(migration.name)});
    if (!done.empty()) continue;
    db.execute_script(std::string(migration.sql));
    db.execute("INSERT INTO schema_migrations (name) VALUES ($1)", {std::string(migration.name)});
    transaction.commit();
    kLog.info("applied the migration {}", migration.name);
    applied.emplace_back(migration.name);
  }
  return applied;
}

std::vector<std::string> missing_migrations(io::Connection& db) {
  std::vector<std::string> missing;
  const bool recorded =
      db.execute("SELECT to_regclass('schema_migrations') IS NOT NULL").scalar().boolean();
  std::vector<std::string> applied;
  if (recorded) {
    for (const auto& row : db.execute("SELECT name FROM schema_migrations")) {
      applied.push_back(row["name"].text());
    }
  }
  for (const Migration& migration : migrations()) {
    if (std::find(applied.begin(), applied.end(), migration.name) == applied.end()) {
      missing.emplace_back(migration.name);
    }
  }
  return missing;
}

void refuse_unmigrated_database(const base::Settings& settings) {
  std::vector<std::string> missing;
  try {
    io::Connection db(settings.database_url);
    missing = missing_migrations(db);
  } catch (const base::Unavailable& error) {
    // A process starts while its servers are down and waits them out; the schema is checked
    // where it can be.
    kLog.warning("Cannot check the database's migrations at start: {}", error.what());
    return;
  }
  if (missing.empty()) return;
  throw base::Error(
      "SchemaError",
      fmt::format("the database lacks {} of this program's migrations: {}; run `brimor migrate` "
                  "with the same settings first",
                  missing.size(), fmt::join(missing, ", ")));
}

int migrate(const Arguments& /*arguments*/) {
  const base::Settings settings = base::Settings::load();
  io::Connection db(settings.database_url);
  for (const std::string& name : apply_migrations(db)) fmt::print("Applied {}\n", name);
  fmt::print("The schema is up to date.\n");
  voskel::declare_queues(settings);
  io::declare_queue(settings.broker_url, workflow::tasks::instruction_queue_spec());
  fmt::print("The broker's queues are declared.\n");
  return 0;
}

}  // namespace brimor
