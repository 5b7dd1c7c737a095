#include "workflow/views/serializers.h"

#include <map>
#include <vector>

#include <fmt/core.h>

namespace workflow::views {
namespace {

// The top-level steps of the runs, by run and then by ascending id.
std::map<std::int64_t, base::List> steps_of_runs(io::Connection& db,
                                                 const std::vector<std::int64_t>& runs) {
  std::map<std::int64_t, base::List> steps;
  if (runs.empty()) return steps;
  const io::Result rows = db.execute(
      fmt::format("SELECT {} FROM workflow_step WHERE workflow_id = ANY ($1::bigint[]) AND "
                  "parent_id IS NULL ORDER BY id",
                  select_list(kStepFields)),
      {runs});
  for (const io::Row& row : rows) {
    steps[row["workflow"].integer()].emplace_back(record_of(row, kStepFields));
  }
  return steps;
}

}  // namespace

base::List run_records(io::Connection& db, const io::Result& rows, bool full) {
  base::List records;
  if (!full) {
    for (const io::Row& row : rows) records.emplace_back(record_of(row, kRunListFields));
    return records;
  }
  std::vector<std::int64_t> ids;
  for (const io::Row& row : rows) ids.push_back(row["id"].integer());
  std::map<std::int64_t, base::List> steps = steps_of_runs(db, ids);
  for (const io::Row& row : rows) {
    base::Map record = record_of(row, kRunFields);
    record.set("steps", std::move(steps[row["id"].integer()]));
    records.emplace_back(std::move(record));
  }
  return records;
}

std::optional<base::Value> run_record(io::Connection& db, models::RunId id) {
  Conditions where;
  where.add("id = " + where.bind(id));
  const io::Result rows = db.execute(where.statement(
      fmt::format("SELECT {} FROM {}{}", select_list(kRunFields), kRunSource, where.where())));
  if (rows.empty()) return std::nullopt;
  return run_records(db, rows, true).at(0);
}

base::Value step_detail(io::Connection& db, const io::Row& row) {
  base::Map record = record_of(row, kStepDetailFields);
  const io::Result iterations =
      db.execute(fmt::format("SELECT {} FROM workflow_step WHERE parent_id = $1 ORDER BY id",
                             select_list(kStepFields)),
                 {row["id"].integer()});
  base::List loop;
  for (const io::Row& iteration : iterations) loop.emplace_back(record_of(iteration, kStepFields));
  record.set("iterations", std::move(loop));
  return record;
}

std::optional<base::Value> step_record(io::Connection& db, models::StepId id) {
  Conditions where;
  where.add("id = " + where.bind(id));
  const std::optional<io::Row> row = select_one(db, kStepSource, kStepFields, where);
  if (!row) return std::nullopt;
  return record_of(*row, kStepFields);
}

}  // namespace workflow::views
