#pragma once

// One execution of one step, shared by the files that carry out its parts; no part of the
// engine's interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "workflow/builtins/step_function.h"
#include "workflow/environment/expand.h"
#include "workflow/eval/flow.h"
#include "workflow/eval/step_execution.h"
#include "workflow/models/status.h"

namespace workflow::eval {

class StepExecution {
 public:
  StepExecution(Walk& walk, models::Step& step);

  builtins::StepOutcome run();

 private:
  // step_execution.cpp
  void begin();
  void find_function();
  bool condition_holds();
  bool wants_mock() const;
  builtins::StepOutcome finish_mocked();
  void call();
  // The StepCallArguments of the call; the first build also gives the step's evaluated input.
  base::Map call_arguments();
  builtins::StepContext context();
  builtins::StepOutcome call_once(base::Map kwargs);
  void tolerate(const base::Error& error);
  void post_message();
  void skip();
  builtins::StepOutcome finish();
  void commit();
  base::Value expand(const base::Value& value) const;
  base::Value expand_own(const base::Value& value) const;

  // do_until.cpp: the retries of a step with "do_until". True when the step was handed to a
  // continuation task, to run again once its delay has passed; it waits meanwhile.
  bool retry_until_done();
  void hand_off(base::Map settings, std::int64_t retries, std::int64_t delay);
  void sleep(std::int64_t seconds) const;

  Walk& walk_;
  const Engine& engine_;
  models::Run& run_;
  models::Step& step_;
  // A handle on the run environment.
  base::Value env_;
  const base::Value args_;
  const environment::Expansion expansion_;
  // What "result" of the environment holds once the step has ended.
  const base::Value pointer_;
  std::string func_name_;
  const builtins::StepFunctionInfo* function_ = nullptr;
  std::optional<LoopSettings> loop_;
  base::Value ignore_errors_;

  base::Map advance_config_;
  base::Value evaluated_input_ = base::Map{};
  bool input_built_ = false;
  base::Value result_;
  bool awaiting_ = false;
  // None for finished.
  std::optional<models::Status> status_;
  bool when_ = true;
  // The step waits for its next try in a continuation task.
  bool handed_off_ = false;
  // Set while the family commits: what fails there is no failure of the step.
  bool committing_ = false;
  // Nothing was called since begin() committed.
  bool just_begun_ = false;
};

// Whether the error is one that no tolerance of step errors may swallow.
bool is_soft_time_limit(const base::Error& error);

// A do-until count ("retries", "delay"): an integer, a number cut toward zero, or a text that
// spells an integer. Throws ValueError (qk_wf_36 naming `name`) for anything else.
std::int64_t to_count(const base::Value& value, std::string_view name);

}  // namespace workflow::eval
