#include "workflow/models/tracked.h"

#include "base/text.h"

namespace workflow::models {

std::string quoted(std::string_view column) {
  return "\"" + base::replace_all(column, "\"", "\"\"") + "\"";
}

void Batch::run(io::Connection& db) {
  if (statements_.empty()) return;
  db.execute_all(statements_);
  for (const auto& written : written_) written();
  statements_.clear();
  written_.clear();
}

}  // namespace workflow::models
