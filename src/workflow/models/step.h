#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/models/status.h"
#include "workflow/models/tracked.h"

namespace workflow::models {

enum class StepField : std::uint8_t {
  workflow,
  name,
  func,
  args,
  input,
  result,
  data,
  status,
  initial,
  parent,
  template_iri,
  metadata,
  task_id,
  started,
  completed,
  modified,
};
inline constexpr std::size_t kStepFieldCount = 16;

// One step of a run, or one iteration of a loop step: the record of table workflow_step.
struct Step : Tracked<Step, StepField, kStepFieldCount> {
  StepId id;
  // None for a loop iteration.
  std::optional<RunId> workflow;
  std::string name;
  // The step function's name.
  std::string func;
  // The arguments as the playbook gives them, templates unrendered.
  base::Value args = base::Map{};
  // The arguments as evaluated for the call.
  base::Value input = base::Map{};
  base::Value result = base::Map{};
  // What the engine keeps about the step; see WHEN_SKIPPED_KEY and DECISION_CHOICE_KEY.
  base::Value data = base::Map{};
  Status status = Status::incipient;
  // The trigger step.
  bool initial = false;
  // The loop step, for a loop iteration.
  std::optional<StepId> parent;
  // The step's IRI in the playbook.
  std::optional<std::string> template_iri;
  std::optional<StepMetadataId> metadata;
  std::optional<std::string> task_id;
  std::optional<base::Time> started;
  std::optional<base::Time> completed;
  base::Time created{};
  base::Time modified{};
  // The steps that this one leads to, and those that lead to it, along the playbook's routes; by
  // ascending id. link() changes them.
  std::vector<StepId> next_steps;
  std::vector<StepId> dependencies;

  // Sets the status and saves it.
  void set_status(Status next) {
    status = next;
    save({StepField::status});
  }

  static constexpr std::string_view kTable = "workflow_step";
  static constexpr std::array<std::string_view, kStepFieldCount> kColumns = {
      "workflow_id", "name",    "func",      "args",      "input",        "result",
      "data",        "status",  "initial",   "parent_id", "template_iri", "metadata_id",
      "task_id",     "started", "completed", "modified",
  };
  static constexpr std::uint64_t kJsonFields =
      field_bit(StepField::args) | field_bit(StepField::input) | field_bit(StepField::result) |
      field_bit(StepField::data);
  static constexpr std::optional<std::size_t> kModified = kStepFieldCount - 1;
  io::Param field_value(std::size_t field) const;
  std::int64_t key() const { return id.value; }
};

// Stores a new step, or a new loop iteration, and gives it with its id and times.
Step insert(io::Connection& db, Step step);
std::optional<Step> find_step(io::Connection& db, StepId id);
// Throws NotFound.
Step load_step(io::Connection& db, StepId id);
// The steps of a run, by ascending id; loop iterations are not among them.
std::vector<Step> steps_of_run(io::Connection& db, RunId run);
// The iterations of a loop step, by ascending id.
std::vector<Step> iterations_of(io::Connection& db, StepId loop);

// Stores the route from `from` to `to`, and adds it to both steps in memory. A route stored before
// stays as it is.
void link(io::Connection& db, Step& from, Step& to);

}  // namespace workflow::models
