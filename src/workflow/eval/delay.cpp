#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "voskel/task_queue.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/flow.h"
#include "workflow/eval/flow_steps.h"
#include "workflow/models/family.h"
#include "workflow/utility/run_queue.h"

// The delay step: the run parks, and a continuation task that is due after the delay goes out
// with the commit that parks it. Whatever continues a run takes the family first, so a
// continuation that comes early waits until the run has parked, and each delay wakes the run once.
namespace workflow::eval {
namespace {

using base::Value;
using builtins::StepCall;
using builtins::StepReturn;

constexpr base::Logger kLog("workflow.eval");

struct Unit {
  std::string_view name;
  std::int64_t seconds;
};

// Checked in this order, so that the first unit that is wrong is the one named.
constexpr std::array<Unit, 5> kUnits = {{
    {"days", 86'400},
    {"hours", 3'600},
    {"weeks", 604'800},
    {"minutes", 60},
    {"seconds", 1},
}};

// A hundred years, either way: far beyond any wait, and far within what a time can hold.
constexpr std::int64_t kLongestDelay = std::int64_t{100} * 366 * 86'400;

std::chrono::seconds span_of(const Value& delay) {
  if (!delay.is_map()) {
    throw base::type_error(
        "The argument 'delay' must be a map of weeks, days, hours, minutes and seconds, not {}.",
        delay.type_name());
  }
  std::int64_t total = 0;
  for (const Unit& unit : kUnits) {
    const Value& count = delay[unit.name];
    if (count.is_null() && !delay.contains(unit.name)) continue;
    if (!count.is_integer()) {
      throw base::Error("ValueError", errors::fill(errors::qk_wf_36, {unit.name}));
    }
    std::int64_t part = 0;
    if (__builtin_mul_overflow(count.as_integer(), unit.seconds, &part) ||
        __builtin_add_overflow(total, part, &total) || total > kLongestDelay ||
        total < -kLongestDelay) {
      throw base::value_error("The argument 'delay' asks for more than a hundred years.");
    }
  }
  for (const auto& [key, count] : delay.as_map()) {
    const bool known = std::any_of(kUnits.begin(), kUnits.end(),
                                   [&](const Unit& unit) { return unit.name == key; });
    if (!known) {
      throw base::value_error(
          "The argument 'delay' holds '{}', which is no unit of time: give weeks, days, hours, "
          "minutes and seconds.",
          key);
    }
  }
  return std::chrono::seconds(total);
}

models::StepId step_id_of(const StepCall& call) {
  const Value& given = call.required("step_id");
  if (!given.is_integer()) {
    throw base::type_error("The argument 'step_id' must be a step's id, not {}.",
                           given.type_name());
  }
  return models::StepId{given.as_integer()};
}

StepReturn delay(StepCall& call) {
  const models::StepId step_id = step_id_of(call);
  const Value& length = call.required("delay");
  if (call.argument("type") == Value("ConditionBased")) return wait_for_condition(call);
  const base::Time due = base::now() + span_of(length);
  models::Family& family = call.context.family;
  const models::Step& step = family.step(step_id);
  if (!step.workflow) {
    throw base::value_error("The step {} is a loop iteration, which cannot wait for a delay.",
                            step_id);
  }
  const models::Workflow& run = family.run(*step.workflow).workflow();
  voskel::Submission continuation{
      .name = std::string(utility::EVAL_TASK),
      .args = {Value(run.id), Value(step_id)},
      .task_id = step.task_id.value_or(run.task_id.value_or("")),
      .priority = run.priority,
      .start_time = due,
  };
  family.stage(call.context.services.tasks.stage(std::move(continuation)));
  kLog.info("run {} waits at step {} until {}", run.id, step_id, base::to_iso(due));
  return builtins::StepOutcome{.result = base::Map{}, .awaiting = true};
}

}  // namespace

void add_delay_steps(builtins::FunctionTable& table) {
  table.add({.key = "delay",
             .name = "delay",
             .label = std::nullopt,
             .description = "Delays execution of subsequent steps for the specified duration.\n\n"
                            ":param Step step: The delay step to evaluate\n"
                            ":param dict delay: datetime object to delay this playbook",
             .parameters = {{"step_id", std::nullopt, "The waiting step."},
                            {"delay", std::nullopt,
                             "Whole weeks, days, hours, minutes and seconds to wait."}},
             .function = delay});
}

}  // namespace workflow::eval
