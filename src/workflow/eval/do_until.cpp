#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "voskel/task_queue.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/run_exit.h"
#include "workflow/eval/step_run.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/utility/run_queue.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");
}  // namespace

std::int64_t to_count(const base::Value& value, std::string_view name) {
  if (value.is_integer()) return value.as_integer();
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_float() && std::isfinite(value.as_number())) {
    return static_cast<std::int64_t>(std::trunc(value.as_number()));
  }
  if (value.is_text()) {
    std::string_view text = base::trim(value.as_text());
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && text.size() < 19) return std::stoll(std::string(base::trim(value.as_text())));
  }
  throw base::Error("ValueError", base::Map{{"message", errors::fill(errors::qk_wf_36, {name})}});
}

bool StepExecution::retry_until_done() {
  const base::Value& stated = args_["do_until"];
  if (!stated.is_map()) {
    throw base::type_error("The argument 'do_until' must be a map, not {}.", stated.type_name());
  }
  base::Map settings;
  for (const auto& [name, value] : stated.as_map()) {
    settings.set(name, name == "condition" ? value : expand(value));
  }
  const base::Value* stated_condition = settings.find("condition");
  base::Value condition = stated_condition != nullptr ? *stated_condition : base::Value(true);
  if (condition.truthy()) {
    step_.result = result_;
    step_.save({models::StepField::result});
    condition = expand_own(condition);
  } else {
    condition = true;
  }
  std::int64_t retries =
      to_count(settings.contains("retries") ? settings["retries"] : base::Value(1), "retries") - 1;
  const std::int64_t delay = to_count(settings["delay"], "delay");
  const auto limit = engine_.services.settings.sync_delay_limit.count();

  if (!condition.truthy() && delay > limit && retries > 0) {
    hand_off(std::move(settings), retries, delay);
    return true;
  }
  while (retries > 0 && !condition.truthy()) {
    if (delay < 0) throw base::Error("ValueError", base::Map{{"message", errors::qk_wf_34}});
    sleep(delay);
    try {
      builtins::StepOutcome outcome = call_once(call_arguments());
      result_ = std::move(outcome.result);
      awaiting_ = outcome.awaiting;
      // The status follows the last try.
      status_.reset();
    } catch (const base::Error& error) {
      if (committing_ || !ignore_errors_.truthy() || is_soft_time_limit(error)) throw;
      tolerate(error);
    }
    result_ = clean_result(std::move(result_));
    step_.result = result_;
    step_.save({models::StepField::result});
    condition = expand_own(stated_condition != nullptr ? *stated_condition : base::Value());
    --retries;
    if (awaiting_) break;
  }
  return false;
}

void StepExecution::hand_off(base::Map settings, std::int64_t retries, std::int64_t delay) {
  settings.set("retries", retries);
  step_.args.set("do_until", std::move(settings));
  step_.save();
  run_.workflow().save({models::RunField::env});
  park_until_next_try(engine_.services, engine_.family, step_, delay, true);
}

void park_until_next_try(const Services& services, models::Family& family, models::Step& step,
                         std::int64_t delay, bool hold_run) {
  models::Workflow& run = family.run(*step.workflow).workflow();
  kLog.info("step {} ({}) of run {} tries again in {} s", step.name, step.id, run.id, delay);
  // Nothing runs the step until its next try, so nothing may take its run for one that is running
  // or paused meanwhile; any other end of the wait would finish the step.
  if (!step.data.is_map()) step.data = base::Map{};
  step.data.set(models::RETRY_DUE_KEY, true);
  step.status = models::Status::awaiting;
  step.save({models::StepField::status, models::StepField::data});
  if (hold_run) propagate_to_parent(family, &step, models::Status::awaiting, step.result);
  voskel::Submission continuation{
      .name = std::string(utility::EVAL_TASK),
      .args = base::List{base::Value(run.id), base::Value(step.id)},
      .task_id = run.task_id.value_or(""),
      .priority = run.priority.value_or(services.settings.normal_priority),
      .start_time = base::now() + std::chrono::seconds(delay),
  };
  family.stage(services.tasks.stage(std::move(continuation)));
}

void StepExecution::sleep(std::int64_t seconds) const {
  std::mutex& mutex = engine_.family.mutex();
  mutex.unlock();
  struct Relock {
    std::mutex& mutex;
    ~Relock() { mutex.lock(); }
  } relock{mutex};
  engine_.deadline.sleep(std::chrono::seconds(seconds));
}

}  // namespace workflow::eval
