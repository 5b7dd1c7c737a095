#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/models/step.h"
#include "workflow/models/tracked.h"
#include "workflow/models/workflow.h"

namespace workflow::models {

// The routes between the steps of a run, by step id: the steps that routes touch, and the only step
// of a one-step playbook. Nodes and edges come by ascending id.
struct Graph {
  std::vector<StepId> nodes;
  std::vector<std::pair<StepId, StepId>> edges;

  bool contains(StepId step) const;
  // Both throw GraphError for a step that the graph does not hold.
  std::vector<StepId> successors(StepId step) const;
  std::vector<StepId> predecessors(StepId step) const;
};

// A run with its steps, each record held once, so that dependency tests and step look-ups read
// memory. Changes are saves: they go out with the next commit (Family::commit(), or store()).
class Run {
 public:
  Run(Workflow workflow, std::vector<Step> steps);
  // Throws NotFound.
  static Run load(io::Connection& db, RunId id);

  RunId id() const { return workflow_.id; }
  Workflow& workflow() { return workflow_; }
  const Workflow& workflow() const { return workflow_; }

  // By ascending id; loop iterations are not among them.
  std::span<Step* const> steps() const { return steps_; }
  Step* find_step(StepId id) const;
  // Throws NotFound.
  Step& step(StepId id) const;
  Step* find_step_named(std::string_view name) const;
  Step* find_step_by_iri(std::string_view template_iri) const;
  // The trigger steps.
  std::vector<Step*> initial() const;
  std::vector<Step*> next_steps(const Step& step) const;
  std::vector<Step*> dependencies(const Step& step) const;
  // Takes in a step stored for this run.
  Step& add(Step step);

  Graph graph() const;

  // Whether the run has ended well. An active run ends here once none of its steps is incipient,
  // active or awaiting: it becomes finished, or finished_with_error when one of its steps ended
  // so, and the status is saved.
  bool finished();

  // Skips the step, and carries the skip on down its branch: every incipient successor whose
  // predecessors are all dead is skipped too, and so on. A join that still has a live predecessor
  // stays as it is and runs.
  void skip(Step& step);
  // Whether `predecessor` can no longer lead the run into `successor`: it was skipped other than
  // by its own condition, or it is a decision that chose another step.
  static bool is_dead(const Step& predecessor, const Step& successor);
  bool all_dependencies_dead(const Step& step) const;

  // Adds the noted writes of the run and its steps.
  void add_writes(Batch& batch);
  // Whether a save of the run or of one of its steps waits for its commit.
  bool has_unsaved() const;

 private:
  Workflow workflow_;
  std::vector<std::unique_ptr<Step>> owned_;
  std::vector<Step*> steps_;
};

// Writes the noted changes of the run and its steps in one transaction and one round trip.
void store(io::Connection& db, Run& run);

}  // namespace workflow::models
