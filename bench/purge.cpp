// Measures the run-history purge on a database of its own: families of runs (a run with a child
// run, linked steps, a loop iteration, an input, a rule with a child rule and a pending action)
// are written in bulk and purged by date, while another connection goes on starting new runs.
// The purge is linear when the time per family stays flat from 10,000 to 100,000 families.
//
//   brimor-bench-purge [FAMILIES...]     10000 100000 unless told
//
// It reads the settings as the service does (BRIMOR_CONFIG, BRIMOR_<KEY>) and DELETES THE RUN
// HISTORY of the database that BRIMOR_DATABASE_URL names: point it at a database for the purpose.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/settings.h"
#include "brimor/process.h"
#include "io/postgres.h"
#include "workflow/services.h"
#include "workflow/tasks/maintenance.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCreated = "1990-01-01T00:00:00Z";

void write_families(io::Connection& db, long families) {
  const std::string sql = fmt::format(
      "INSERT INTO workflow_workflow (name, status, created)"
      " SELECT 'bench top', 'finished', '{0}' FROM generate_series(1, {1});"
      "INSERT INTO workflow_step (workflow_id, name) SELECT w.id, s.name FROM workflow_workflow w,"
      " (VALUES ('bench first'), ('bench loop')) AS s (name) WHERE w.name = 'bench top';"
      "INSERT INTO workflow_step (parent_id, name) SELECT id, 'bench iteration' FROM workflow_step"
      " WHERE name = 'bench loop';"
      "INSERT INTO workflow_step_next_steps SELECT f.id, l.id FROM workflow_step f"
      " JOIN workflow_step l ON l.workflow_id = f.workflow_id"
      " WHERE f.name = 'bench first' AND l.name = 'bench loop';"
      "INSERT INTO workflow_workflowinput (workflow_id) SELECT id FROM workflow_workflow"
      " WHERE name = 'bench top';"
      "INSERT INTO rules_engine_rule (name, entity_type, event_type, event_source, workflow_id)"
      " SELECT 'bench rule ' || id, 'alerts', 'create', 'bench', id FROM workflow_workflow"
      " WHERE name = 'bench top';"
      "INSERT INTO rules_engine_rule (name, entity_type, event_type, event_source, parent_rule_id)"
      " SELECT name || ' child', 'alerts', 'create', 'bench', uuid FROM rules_engine_rule"
      " WHERE event_source = 'bench' AND workflow_id IS NOT NULL;"
      "INSERT INTO rules_engine_pendingactions (rule_id, action_type, entity_type, event_type,"
      " error_message) SELECT uuid, 'notify', 'alerts', 'create', '' FROM rules_engine_rule"
      " WHERE event_source = 'bench' AND workflow_id IS NOT NULL;"
      "INSERT INTO workflow_workflow (name, status, created, parent_wf_id, parent_id)"
      " SELECT 'bench child', 'finished', '{0}', workflow_id, id FROM workflow_step"
      " WHERE name = 'bench first';"
      "INSERT INTO workflow_step (workflow_id, name) SELECT id, 'bench child step'"
      " FROM workflow_workflow WHERE name = 'bench child';"
      "UPDATE workflow_workflow SET name = 'bench done' WHERE name = 'bench top';"
      "ANALYZE;",
      kCreated, families);
  db.execute_script(sql);
}

std::int64_t rows_left(io::Connection& db) {
  return db
      .execute(
          "SELECT (SELECT count(*) FROM workflow_workflow WHERE created = $1)"
          " + (SELECT count(*) FROM workflow_step WHERE name LIKE 'bench %')"
          " + (SELECT count(*) FROM rules_engine_rule WHERE event_source = 'bench')"
          " + (SELECT count(*) FROM rules_engine_pendingactions WHERE action_type = 'notify')",
          {kCreated})
      .scalar()
      .integer();
}

// New runs, each with a step, one transaction each, for as long as the purge runs.
struct NewRuns {
  explicit NewRuns(const std::string& url) : db(url) {}

  void run(const std::atomic<bool>& stop) {
    while (!stop) {
      const auto started = Clock::now();
      db.execute(
          "WITH r AS (INSERT INTO workflow_workflow (name, status) VALUES ('bench new', 'active')"
          " RETURNING id) INSERT INTO workflow_step (workflow_id, name) SELECT id, 'new' FROM r");
      slowest = std::max(slowest, Clock::now() - started);
      ++made;
    }
  }

  io::Connection db;
  long made = 0;
  Clock::duration slowest{};
};

double measure(const workflow::Services& services, long families) {
  const io::Database::Lease db = services.database.acquire();
  db->execute_script("DELETE FROM workflow_workflow WHERE name LIKE 'bench %';");
  write_families(*db, families);

  NewRuns new_runs(services.settings.database_url);
  std::atomic<bool> stop = false;
  std::thread starting([&] { new_runs.run(stop); });
  const auto started = Clock::now();
  workflow::tasks::clean_workflow(services, base::Map{{"date", "1990-01-02"}}, base::now());
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  stop = true;
  starting.join();

  fmt::print(
      "{:>8} families: {:7.2f} s, {:6.1f} us a family; {} rows left; {} new runs meanwhile,"
      " the slowest in {:.1f} ms\n",
      families, seconds, seconds * 1e6 / static_cast<double>(families), rows_left(*db),
      new_runs.made, std::chrono::duration<double, std::milli>(new_runs.slowest).count());
  std::fflush(stdout);
  return seconds / static_cast<double>(families);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stol(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000};
  const brimor::Process process(base::Settings::load());
  std::vector<double> per_family;
  per_family.reserve(sizes.size());
  for (const long size : sizes) per_family.push_back(measure(process.services(), size));
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    fmt::print("time a family, {} vs {} families: {:.2f} (1 is linear)\n", sizes[i], sizes[0],
               per_family[i] / per_family[0]);
  }
  return 0;
}
