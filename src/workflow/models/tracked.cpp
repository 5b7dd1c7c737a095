#include "workflow/models/tracked.h"

#include <iterator>

#include <fmt/format.h>

#include "base/text.h"

namespace workflow::models {

std::string quoted(std::string_view column) {
  return "\"" + base::replace_all(column, "\"", "\"\"") + "\"";
}

namespace {

// The SQL of a record's write with each placeholder moved up by `offset`: "$2" becomes "$5" for
// an offset of 3. The writes of records hold no other "$".
std::string shifted(std::string_view sql, std::size_t offset) {
  std::string moved;
  moved.reserve(sql.size() + 16);
  for (std::size_t at = 0; at < sql.size();) {
    if (sql[at] != '$') {
      moved += sql[at++];
      continue;
    }
    std::size_t end = at + 1;
    std::size_t number = 0;
    while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') {
      number = number * 10 + static_cast<std::size_t>(sql[end] - '0');
      ++end;
    }
    moved += "$" + std::to_string(number + offset);
    at = end;
  }
  return moved;
}

// Writes of more records than this in one commit are planned for each commit; the common
// commits, a step's end with the next one's start and the run's environment, stay prepared.
constexpr std::size_t kPreparedWrites = 3;
// The parameters that the gated statement takes at most, well under the 65,535 of a statement;
// the writes beyond follow it one statement each.
constexpr std::size_t kGatedParams = 20000;

}  // namespace

void Batch::went_out() {
  for (const auto& written : written_) written();
  statements_.clear();
  of_records_.clear();
  written_.clear();
}

void Batch::run(io::Connection& db) {
  if (statements_.empty()) return;
  db.execute_all(statements_);
  went_out();
}

void Batch::run_gated(io::Connection& db, const io::Statement& gate) {
  io::Statement combined{.sql = "WITH gate AS (" + gate.sql + ")", .params = gate.params};
  // Behind the gated statement, in the same transaction: the gate has run when they do.
  std::vector<io::Statement> after;
  std::size_t writes = 0;
  for (std::size_t at = 0; at < statements_.size(); ++at) {
    const io::Statement& write = statements_[at];
    if (!of_records_[at] || combined.params.size() + write.params.size() > kGatedParams) {
      after.push_back(write);
      continue;
    }
    combined.sql += fmt::format(", w{} AS ({} AND EXISTS (SELECT FROM gate))", writes++,
                                shifted(write.sql, combined.params.size()));
    combined.params.insert(combined.params.end(), write.params.begin(), write.params.end());
  }
  combined.sql += " SELECT FROM gate";
  combined.prepare = writes <= kPreparedWrites;
  std::vector<io::Statement> statements;
  statements.reserve(after.size() + 1);
  statements.push_back(std::move(combined));
  std::move(after.begin(), after.end(), std::back_inserter(statements));
  db.execute_all(statements);
  went_out();
}

}  // namespace workflow::models
