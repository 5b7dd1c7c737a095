#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "workflow/tasks/maintenance.h"

namespace workflow::tasks {
namespace {

using base::Value;

constexpr base::Logger kLog("workflow.tasks");

// Only these are ever vacuumed, in this order.
constexpr std::array<std::string_view, 2> kTables = {"workflow_workflow", "workflow_step"};

constexpr std::string_view kVacuumed = "Vacuum run successfully";
constexpr std::string_view kNoSpace =
    "Insufficient disk space for performing auto vacuum on workflow logs";
constexpr std::string_view kInProgress = "Vacuum or Auto Vacuum is already in progress";

bool is_vacuum_running(io::Connection& db) {
  try {
    return vacuum_in_progress(db);
  } catch (const base::Error&) {
    return false;
  }
}

// The free space that the tables are measured against, or why it could not be read.
struct FreeSpace {
  std::uintmax_t bytes = 0;
  std::optional<base::Error> unreadable;
};

void run_vacuum(io::Connection& db, std::string_view table, const FreeSpace& space) {
  if (space.unreadable) throw *space.unreadable;
  const std::uintmax_t free = space.bytes;
  const std::int64_t size =
      db.execute("SELECT pg_total_relation_size($1::regclass)", {table}).scalar().integer();
  if (free < static_cast<std::uintmax_t>(size)) {
    kLog.error("{}", kNoSpace);
    throw base::Error("OSError", std::string(kNoSpace));
  }
  // The table names come from kTables alone. VACUUM cannot run inside a transaction.
  db.execute_script("VACUUM (VERBOSE, FULL, ANALYZE) " + std::string(table));
}

}  // namespace

bool vacuum_in_progress(io::Connection& db) {
  // A full vacuum reports its progress as a rewrite of the table, beside the plain ones.
  return db
      .execute(
          "SELECT EXISTS (SELECT 1 FROM pg_stat_progress_vacuum WHERE datname = current_database())"
          " OR EXISTS (SELECT 1 FROM pg_stat_progress_cluster WHERE datname = current_database()"
          " AND command = 'VACUUM FULL')")
      .scalar()
      .boolean();
}

std::uintmax_t free_bytes(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(folder, error);
  if (error) {
    throw base::Error("OSError", "Cannot read the free space of the database folder " +
                                     folder.string() + " (DATABASE_FOLDER): " + error.message());
  }
  return space.available;
}

namespace {

void vacuum_tables(const Services& services, const Value& data, const FreeSpace& free) {
  if (!data.is_map())
    throw base::type_error("The vacuum data is a {}, not a map.", data.type_name());
  const io::Database::Lease db = services.database.acquire();
  std::string status = "success";
  base::Map result;
  for (const std::string_view table : kTables) {
    try {
      if (is_vacuum_running(*db)) {
        status = "inprogress";
        result = base::Map{{"message", kInProgress}};
        break;
      }
      run_vacuum(*db, table, free);
      result.set(table, base::Map{{"status", "success"}, {"message", kVacuumed}});
      kLog.info("{}", kVacuumed);
    } catch (const base::Error& error) {
      kLog.error("Error occurred while running vacuum for table {} ERROR: {}", table,
                 error.message());
      status = "failed";
      result.set(table, base::Map{{"status", "failed"}, {"message", error.message()}});
    }
  }
  services.notifier.notify_wf_purge_vacuum({.action = "delete",
                                            .status = status == "success" ? "completed" : status,
                                            .data = result,
                                            .operation = "wfVacuum"});
  if (data["userId"].truthy() && status != "inprogress") {
    services.audit.record(
        "vacuum_wf_log",
        base::Map{{"user_id", data["userId"]},
                  {"user", data.get_or("user", "Playbook")},
                  {"source", data["source"]},
                  {"operation", "Delete"},
                  {"title", status == "success" ? "Workflow execution history cleanup job completed"
                                                : "Workflow execution history cleanup job failed"},
                  {"data", result}});
  }
}

}  // namespace

void full_vacuum_workflow(const Services& services, const Value& data, std::uintmax_t free) {
  vacuum_tables(services, data, FreeSpace{.bytes = free});
}

void full_vacuum_workflow(const Services& services, const Value& data) {
  FreeSpace free;
  try {
    free.bytes = free_bytes(services.settings.database_folder);
  } catch (const base::Error& error) {
    kLog.error("{}; no table is vacuumed.", error.message());
    free.unreadable = error;
  }
  vacuum_tables(services, data, free);
}

double convert_disk_size(double size, const std::optional<std::string>& unit) {
  if (!unit || unit->empty()) return size;
  static constexpr std::array<std::pair<std::string_view, double>, 4> kUnits = {{
      {"kb", 1024.0},
      {"mb", 1024.0 * 1024},
      {"gb", 1024.0 * 1024 * 1024},
      {"tb", 1024.0 * 1024 * 1024 * 1024},
  }};
  const std::string name(base::trim(*unit));
  for (const auto& [each, divisor] : kUnits) {
    if (each == name) return size / divisor;
  }
  return size;
}

}  // namespace workflow::tasks
