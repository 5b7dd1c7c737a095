#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/deadline.h"
#include "base/value.h"
#include "workflow/services.h"

namespace workflow::environment {
struct Expansion;
}  // namespace workflow::environment
namespace workflow::models {
class Family;
class Run;
struct Step;
}  // namespace workflow::models

// The contract between the engine and the step functions that it calls: keyword arguments in, a
// plain result or a StepOutcome out, a base::Error when the step fails. The engine's own step
// functions and the step library follow it alike.
namespace workflow::builtins {

// The outcome of one step: its result, and whether it waits for an outside event. A waiting step
// leaves the step, and through it the run, awaiting.
struct StepOutcome {
  base::Value result;
  bool awaiting = false;
};

// A plain result stands for (result, not awaiting). The two are told apart by type, never by shape.
using StepReturn = std::variant<base::Value, StepOutcome>;

// Where one call runs. The caller holds the family's mutex while a step function runs; a step
// function releases it with unlocked() around anything that waits (network, sleep, join), so that
// sibling branches go on meanwhile, and touches no record of the family while it is released.
struct StepContext {
  const Services& services;
  models::Family& family;
  // The run that holds the step.
  models::Run& run;
  // The step record. For a loop iteration: the loop step.
  models::Step& step;
  // The iteration record, when the call is one item of a loop.
  models::Step* iteration = nullptr;
  // The task's soft time limit.
  base::Deadline deadline;
  // Made empty at the start of each walk and shared by its steps: clients and handles that one
  // step sets up for the next.
  base::Value resources = base::Map{};
  // The task's template expansion, for step functions that render templates themselves, such as
  // "cond". Null where none is at hand.
  const environment::Expansion* expansion = nullptr;
  // Evaluates a run that a step of the family made (a child run stored by the reader into the
  // family), in this thread and task, as the engine evaluates the calling run. Empty where no
  // engine is at hand.
  std::function<StepReturn(models::Run&)> evaluate;

  template <class Wait>
  auto unlocked(Wait&& wait) const -> decltype(wait());
  // The family's mutex, which the caller holds.
  std::mutex& family_mutex() const;
};

// One call of a step function: the StepCallArguments (the step's own arguments, expanded, plus
// the engine's "__bulk", "step_id", "wf_id" and "env") and the context.
struct StepCall {
  base::Map kwargs;
  StepContext& context;

  // Null when absent.
  const base::Value& argument(std::string_view name) const { return kwargs[name]; }
  // Throws TypeError naming the argument when it is absent.
  const base::Value& required(std::string_view name) const;
  // The run environment, the same map object that the run stores.
  base::Value env() const { return kwargs["env"]; }
};

using StepFunction = std::function<StepReturn(StepCall&)>;

// One parameter as the catalogue shows it.
struct Parameter {
  std::string name;
  // Absent for a required parameter.
  std::optional<base::Value> default_value;
  std::string description;
};

// An entry of the step-function table, declared once beside its code.
struct StepFunctionInfo {
  // The table key that steps name, "set_multiple".
  std::string key;
  // The function's own name, "set_variables".
  std::string name;
  // Shown in place of the name where the function has one: "Set Variables".
  std::optional<std::string> label;
  std::string description;
  std::vector<Parameter> parameters;
  StepFunction function;
};

// The step functions by key, in the order added. Filled at start, then only read.
class FunctionTable {
 public:
  void add(StepFunctionInfo info);
  // Null for an unknown key; keys are matched exactly.
  const StepFunctionInfo* find(std::string_view key) const;
  const std::vector<StepFunctionInfo>& entries() const { return entries_; }

 private:
  std::vector<StepFunctionInfo> entries_;
};

template <class Wait>
auto StepContext::unlocked(Wait&& wait) const -> decltype(wait()) {
  std::mutex& held = family_mutex();
  held.unlock();
  struct Relock {
    std::mutex& mutex;
    ~Relock() { mutex.lock(); }
  } relock{held};
  return wait();
}

}  // namespace workflow::builtins
