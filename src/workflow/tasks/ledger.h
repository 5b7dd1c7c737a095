#pragma once

#include <optional>
#include <string_view>

#include "io/postgres.h"
#include "workflow/models/ids.h"

namespace workflow::tasks {

// What the run tasks remember of a message: the run that it made or continues, and whether its
// execution came to an end. A message that comes again is told apart from a new one by this.
struct Delivery {
  models::RunId run;
  bool finished = false;
};

std::optional<Delivery> find_delivery(io::Connection& db, std::string_view message_id);
// Notes a first delivery of the message. Inside the transaction that makes the run, a second
// delivery that raced this one makes it fail on the message id.
void note_delivery(io::Connection& db, std::string_view message_id, models::RunId run);
// note_delivery() for the transaction that makes a new run: the failure of a raced delivery
// becomes voskel::TryLater, and the next delivery finds the run that the other worker made.
void note_new_run(io::Connection& db, std::string_view message_id, models::RunId run);
// The statement that notes the end of the message's execution, for a transaction of the hook;
// also for a message whose delivery was never noted.
io::Statement finish_delivery(std::string_view message_id, models::RunId run);

}  // namespace workflow::tasks
