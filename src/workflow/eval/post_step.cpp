#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/flow.h"
#include "workflow/models/constants.h"
#include "workflow/utility/exception.h"

// What a run does with a step's result once the step has stored it: the files that the result
// announces, and the step's variables.
namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");

// Adds the files that an "env" section announces to the run environment's "files". A "files"
// there that is no map counts as none.
void merge_files(base::Value& env, const base::Value& section) {
  const base::Value& files = section["files"];
  if (!files.is_map() || files.as_map().empty()) return;
  base::Value* held = env.as_map().find("files");
  if (held != nullptr && held->is_map() && !held->as_map().empty()) {
    held->as_map().update(files.as_map());
  } else {
    env.set("files", files);
  }
}

// A map that carries a map under "env" hands its files over and loses the section. Anything
// else, {"env": "prod"} among it, stays whole.
void take_files(base::Value& env, base::Value& item) {
  if (!item.is_map()) return;
  base::Value* section = item.as_map().find("env");
  if (section == nullptr || !section->is_map()) return;
  merge_files(env, *section);
  item.as_map().erase("env");
}

// The variables, rendered; a non-empty map under "arg_list" stands for all of them.
base::Value rendered_variables(const Engine& engine, const models::Run& run,
                               const base::Value& stated, const base::Value& result) {
  if (!stated.is_map()) {
    throw base::type_error("The argument 'step_variables' must be a map, not {}.",
                           stated.type_name());
  }
  base::Map rendered;
  for (const auto& [name, value] : stated.as_map()) {
    rendered.set(name, expand(engine, run, value, &result));
  }
  const base::Value* arg_list = rendered.find("arg_list");
  if (arg_list != nullptr) {
    if (arg_list->is_map() && !arg_list->as_map().empty()) return *arg_list;
    rendered.erase("arg_list");
  }
  return rendered;
}

}  // namespace

void update_env_for_files(base::Value& env, base::Value& result) {
  kLog.info("Updating env files section in case of connector's response");
  if (!env.is_map()) return;
  if (result.is_map()) {
    take_files(env, result);
  } else if (result.is_list()) {
    for (base::Value& item : result.as_list()) take_files(env, item);
  }
}

void step_variables(const Engine& engine, models::Run& run, const models::Step& step,
                    const base::Value& result, const base::Value& resources, bool ignore_errors) {
  kLog.info("creating steps variables");
  if (models::current_func_name(step.func) == "set_multiple") return;
  const base::Value& stated = step.args["step_variables"];
  if (!stated.truthy()) return;
  (void)resources;
  try {
    base::Value& env = run.workflow().env;
    set_variables(env, rendered_variables(engine, run, stated, result));
    // The environment must still be storable.
    (void)base::to_json(env);
  } catch (const base::Error& error) {
    if (ignore_errors && dynamic_cast<const base::SoftTimeLimitExceeded*>(&error) == nullptr) {
      kLog.info("step variables creation failed due to error: {} (step {})", error.kind(), step.id);
      return;
    }
    raise_wf_exception(error, step);
  }
}

}  // namespace workflow::eval
