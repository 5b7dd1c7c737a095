#pragma once

#include "base/value.h"
#include "workflow/eval/step_execution.h"

namespace workflow::eval {

// Posts the step's message as a comment on each of its records through the record API: the
// records that the message names (a list, a text of IRIs separated by ",", or a record map), or
// else the run's input records, or those on which the message's parent step commented in this run.
// Comments are threaded per run through the environment's "comments_mapping"; what was posted goes
// into `advance_config` under "message". A message without content posts nothing. Every record
// is checked before the first post: a value of the wrong kind, or no record at all, throws
// ResourceWarning. The family's mutex is released while a request is under way.
void post_message(Walk& walk, const models::Step& step, const base::Value& message,
                  base::Map& advance_config);

}  // namespace workflow::eval
