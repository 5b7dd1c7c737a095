#pragma once

#include <string>

#include "base/value.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

namespace workflow::tasks {

// The answer to a pending manual input, from a person or from the time-out of the input.
struct InputAnswer {
  // {"input" or "approved", "step_iri", "step_id", ...}, without "manual_input_id".
  base::Value body;
  base::Value manual_input_id;
  // Who answers, for the step's result and the audit: X-User, else X-User-Email.
  std::string caller;
  // The person whose ownership is checked; empty for the service itself.
  std::string user;
  // Where the answer came from, for the audit.
  std::string source = "Gantrel";
};

struct Answered {
  enum class Outcome : std::uint8_t {
    resumed,
    // The step no longer waits for the input.
    gone,
    // The input or step belongs to another run, or the input is no longer there.
    elsewhere,
    not_owner,
    // Another evaluator kept the family.
    busy,
    // What the answer renders (the step's variables) failed: nothing is written, the input waits.
    unrenderable,
  };
  Outcome outcome = Outcome::resumed;
  // The run's task id, under which its continuation is queued.
  std::string task_id;
  // Why the answer was not taken.
  std::string message;
};

// Answers input `manual_input_id` of run `run` under the run's family lock, so that of several
// answers exactly one is taken and one that comes while the step is still parking waits for it.
// Stores the answer as the step's result, applies its step variables, skips the branches that
// "step_iri" does not name, finishes the step, activates the run, removes the input and queues the
// run's continuation with the audit record and the clients' notification, all in one commit. For
// an input that loops, the answer is its item's result: a loop in sequence goes on with its next
// item, and a loop in parallel waits, unqueued, until its last item is answered. Nothing is
// written unless the outcome is resumed. Throws NotFound for an unknown run.
Answered answer_input(const Services& services, models::RunId run, InputAnswer answer);

// The inputs whose deadline has passed while their run still waits are answered with an empty
// input along their time-out branch (the "step_iri" of their time-out details), then removed. One
// that cannot be answered is logged, stays, and is tried again next time; the others go on.
void manual_input_timeout_task(const Services& services);

}  // namespace workflow::tasks
