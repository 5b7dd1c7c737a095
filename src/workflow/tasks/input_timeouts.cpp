#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/workflow.h"
#include "workflow/models/workflow_input.h"
#include "workflow/tasks/input_answer.h"

namespace workflow::tasks {
namespace {

using base::Map;
using base::Value;

constexpr base::Logger kLog("workflow.tasks");

// The answer that the service gives on the person's behalf: nothing, along the time-out branch.
InputAnswer timed_out(const models::WorkflowInput& input) {
  const Value& details = input.timeout_details;
  return {.body = Map{{"input", Map{}},
                      {"step_iri", details["step_iri"]},
                      {"step_id", input.step_id ? Value(*input.step_id) : Value()}},
          .manual_input_id = input.id,
          .caller = {},
          .user = {},
          .source = "Gantrel"};
}

void answer_expired(const Services& services, io::Connection& db,
                    const models::WorkflowInput& input) {
  const Answered answered = answer_input(services, input.workflow, timed_out(input));
  if (answered.outcome != Answered::Outcome::resumed) {
    throw base::Error("ResumeError", answered.message);
  }
  models::remove_input(db, input.id);
}

}  // namespace

void manual_input_timeout_task(const Services& services) {
  const base::Time now = base::now();
  auto db = services.database.acquire();
  for (const models::WorkflowInput& input : models::expired_inputs(*db, now)) {
    const std::optional<models::Workflow> run = models::find_run(*db, input.workflow);
    if (!run || run->status != models::Status::awaiting) continue;
    if (!input.timeout_details.truthy()) continue;
    try {
      answer_expired(services, *db, input);
    } catch (const base::Unavailable&) {
      throw;
    } catch (const std::exception& error) {
      const auto* own = dynamic_cast<const base::Error*>(&error);
      kLog.error(
          "Failed to resume manual input with info {} with error {}. Continuing for others.",
          Value(Map{{"record", input.record}, {"id", input.id}, {"workflow_id", input.workflow}})
              .repr(),
          own != nullptr ? own->message() : std::string(error.what()));
    }
  }
}

}  // namespace workflow::tasks
