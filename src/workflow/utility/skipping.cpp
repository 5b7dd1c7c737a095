#include "workflow/utility/skipping.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "workflow/models/constants.h"

namespace workflow::utility {
namespace {

// Whether the predecessor can no longer lead the run anywhere: skipped as part of a branch not
// taken, or a decision that is over.
bool is_dead(const models::Step& predecessor) {
  if (predecessor.status == models::Status::skipped) {
    return !predecessor.data.contains(models::WHEN_SKIPPED_KEY);
  }
  return predecessor.status == models::Status::finished &&
         base::is_one_of(predecessor.func, models::DECISION_STEP_FUNCS);
}

}  // namespace

bool should_decision_or_input_skip(const models::Run& run, const models::Step& step,
                                   models::StepId decision_or_input_step_id) {
  const std::vector<models::Step*> predecessors = run.dependencies(step);
  return std::all_of(predecessors.begin(), predecessors.end(), [&](const models::Step* each) {
    return each->id == decision_or_input_step_id || is_dead(*each);
  });
}

void skip_decision_or_input(models::Run& run, std::span<models::Step* const> remaining_steps,
                            models::StepId decision_or_input_step_id, int depth) {
  std::vector<models::Step*> pending(remaining_steps.begin(), remaining_steps.end());
  while (true) {
    std::vector<models::Step*> kept;
    for (models::Step* step : pending) {
      if (should_decision_or_input_skip(run, *step, decision_or_input_step_id)) {
        run.skip(*step);
      } else {
        kept.push_back(step);
      }
    }
    if (depth == 0 || kept.size() == pending.size()) return;
    pending = std::move(kept);
    --depth;
  }
}

}  // namespace workflow::utility
