#include "workflow/eval/step_detail.h"

#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "workflow/eval/eval.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/tracked.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");
constexpr std::string_view kAsyncChildMarker = "#has_async_childwf_quenta";

models::Status final_status(const models::Step& step, std::optional<models::Status> asked) {
  if (step.status == models::Status::awaiting || step.status == models::Status::terminated) {
    return step.status;
  }
  return asked.value_or(models::Status::finished);
}

void mark_async_child(const models::Step& step, models::Workflow& run) {
  if (models::current_func_name(step.func) != "call" || !step.args["apply_async"].truthy()) return;
  if (base::contains(run.tags, kAsyncChildMarker)) return;
  run.tags += kAsyncChildMarker;
  run.save({models::RunField::tags});
}

// The step's layout, shared by every run of its playbook version, takes the step's settings.
// Read once per walk; saved only when a setting differs from what it holds.
void merge_layout(Walk& walk, const models::Step& step, const base::Map& advance_config) {
  if (!step.metadata || advance_config.empty()) return;
  auto found = walk.layouts.find(*step.metadata);
  if (found == walk.layouts.end()) {
    // The first step that needs its layout reads those of all steps of its run that the walk
    // has not read yet, in one statement.
    std::vector<models::StepMetadataId> wanted{*step.metadata};
    for (const models::Step* other : walk.run.steps()) {
      if (other->metadata && *other->metadata != *step.metadata &&
          !walk.layouts.contains(*other->metadata)) {
        wanted.push_back(*other->metadata);
      }
    }
    for (models::StepMetadata& stored :
         models::find_step_metadata(walk.engine.family.db(), wanted)) {
      walk.layouts.emplace(stored.id, std::move(stored));
    }
    found = walk.layouts.find(*step.metadata);
    if (found == walk.layouts.end()) return;
  }
  models::StepMetadata& layout = found->second;
  if (!layout.metadata.is_map()) layout.metadata = base::Map{};
  bool changed = false;
  for (const auto& [key, value] : advance_config) {
    const base::Value* held = layout.metadata.find(key);
    if (held != nullptr && *held == value) continue;
    layout.metadata.set(key, value);
    changed = true;
  }
  if (changed) layout.save({models::StepMetadataField::metadata});
}

}  // namespace

base::Value save_step_detail(Walk& walk, models::Step& step, const base::Value& result,
                             std::optional<models::Status> status,
                             const base::Value& evaluated_input, const base::Map& advance_config) {
  try {
    const std::string_view quenta_null = walk.engine.services.settings.quenta_null;
    models::Workflow& run = walk.run.workflow();
    mark_async_child(step, run);
    step.status = final_status(step, status);
    step.result = replace_nul(result, quenta_null);
    step.input = replace_nul(evaluated_input, quenta_null);
    merge_layout(walk, step, advance_config);
    step.completed = base::now();
    step.save();
    run.save({models::RunField::env});
    return step.result;
  } catch (const base::Error& error) {
    kLog.warning("steps result data of step {} ({}) could not be saved", step.name, step.id);
    raise_wf_exception(error, step);
  }
}

void write_layouts(Walk& walk) {
  models::Batch batch;
  for (auto& [id, layout] : walk.layouts) batch.add(layout);
  if (!batch.empty()) batch.run(walk.engine.family.db());
}

}  // namespace workflow::eval
