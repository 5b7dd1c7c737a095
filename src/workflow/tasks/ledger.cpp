#include "workflow/tasks/ledger.h"

#include <string>

#include "voskel/task.h"

namespace workflow::tasks {

std::optional<Delivery> find_delivery(io::Connection& db, std::string_view message_id) {
  const io::Result found = db.execute(
      "SELECT run_id, finished FROM workflow_task_message WHERE message_id = $1", {message_id});
  if (found.empty()) return std::nullopt;
  return Delivery{.run = found[0]["run_id"].id<models::RunId>(),
                  .finished = found[0]["finished"].boolean()};
}

void note_delivery(io::Connection& db, std::string_view message_id, models::RunId run) {
  db.execute("INSERT INTO workflow_task_message (message_id, run_id) VALUES ($1, $2)",
             {message_id, run});
}

void note_new_run(io::Connection& db, std::string_view message_id, models::RunId run) {
  try {
    note_delivery(db, message_id, run);
  } catch (const io::SqlError& error) {
    if (error.is_unique_violation()) throw voskel::TryLater(error.what());
    throw;
  }
}

io::Statement finish_delivery(std::string_view message_id, models::RunId run) {
  return {
      "INSERT INTO workflow_task_message (message_id, run_id, finished) VALUES ($1, $2, true)"
      " ON CONFLICT (message_id) DO UPDATE SET finished = true",
      {std::string(message_id), run}};
}

}  // namespace workflow::tasks
