#include "workflow/eval/step_execution.h"

#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "workflow/eval/comments.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/function_map.h"
#include "workflow/eval/reference.h"
#include "workflow/eval/step_detail.h"
#include "workflow/eval/step_run.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/secrets.h"
#include "workflow/utility/exception.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");

bool is_ignored_arg(std::string_view name) { return base::is_one_of(name, models::IGNORED_ARGS); }

base::Value replace_nul_in_text(const std::string& text, std::string_view quenta_null) {
  if (text.find('\0') == std::string::npos && text.find("\\u0000") == std::string::npos) {
    return text;
  }
  std::string replaced = base::replace_all(text, "\\u0000", quenta_null);
  return base::replace_all(replaced, std::string_view("\0", 1), quenta_null);
}

}  // namespace

builtins::StepOutcome outcome_of(builtins::StepReturn returned) {
  if (auto* outcome = std::get_if<builtins::StepOutcome>(&returned)) return std::move(*outcome);
  return {.result = std::move(std::get<base::Value>(returned)), .awaiting = false};
}

base::Value clean_result(base::Value result) {
  if (result.is_null()) return base::Map{};
  return result;
}

base::Value replace_nul(const base::Value& value, std::string_view quenta_null) {
  const base::DepthGuard depth;
  switch (value.kind()) {
    case base::Value::Kind::text: return replace_nul_in_text(value.as_text(), quenta_null);
    case base::Value::Kind::list: {
      base::List items;
      items.reserve(value.as_list().size());
      for (const base::Value& item : value.as_list())
        items.push_back(replace_nul(item, quenta_null));
      return items;
    }
    case base::Value::Kind::map: {
      base::Map entries;
      for (const auto& [key, item] : value.as_map()) {
        const base::Value name = replace_nul_in_text(key, quenta_null);
        entries.set(name.as_text(), replace_nul(item, quenta_null));
      }
      return entries;
    }
    case base::Value::Kind::object: return replace_nul(value.as_object().plain(), quenta_null);
    default: return value;
  }
}

std::string result_pointer(std::string_view step_name) {
  return "dqv_steps_result." + std::string(step_name);
}

bool is_soft_time_limit(const base::Error& error) {
  return dynamic_cast<const base::SoftTimeLimitExceeded*>(&error) != nullptr;
}

builtins::StepOutcome execute_step(Walk& walk, models::Step& step) {
  return StepExecution(walk, step).run();
}

StepExecution::StepExecution(Walk& walk, models::Step& step)
    : walk_(walk),
      engine_(walk.engine),
      run_(walk.run),
      step_(step),
      env_(walk.run.workflow().env),
      args_(step.args.is_map() ? step.args : base::Value(base::Map{})),
      expansion_{.services = walk.engine.services,
                 .jinja = walk.engine.jinja,
                 .deadline = walk.engine.deadline,
                 .db = &walk.engine.family.db()},
      pointer_(result_pointer(step.name)) {}

builtins::StepOutcome StepExecution::run() {
  begin();
  find_function();
  loop_ = LoopSettings::read(args_);
  ignore_errors_ = args_["ignore_errors"];
  if (!condition_holds()) {
    skip();
    return finish();
  }
  try {
    if (wants_mock()) return finish_mocked();
    call();
    if (handed_off_) return {.result = base::Map{}, .awaiting = true};
    post_message();
  } catch (const base::Error& error) {
    if (committing_) throw;
    if (!ignore_errors_.truthy() || is_soft_time_limit(error)) raise_wf_exception(error, step_);
    result_ = handle_ignore_error(engine_.family, step_, error);
    if (func_name_ == "call" && dynamic_cast<const utility::QKWorkflowException*>(&error)) {
      end_tolerated_call(engine_.family, step_);
    }
    env_.set("result", pointer_);
    advance_config_.set("ignore_errors", ignore_errors_);
    status_ = models::Status::finished_with_error;
  }
  return finish();
}

void StepExecution::begin() {
  kLog.info("Executing step {} ({}) of run {}", step_.name, step_.id, run_.id());
  step_.started = base::now();
  advance_config_.set("mockOutputUsed", false);
  advance_config_.set("ignore_errors", false);
  step_.status = models::Status::active;
  step_.save({models::StepField::status, models::StepField::started});
  // A mark of a wait for a next try that never came (the run ended, and was retried) is spent.
  if (step_.data.is_map() && step_.data.contains(models::RETRY_DUE_KEY)) {
    step_.data.as_map().erase(models::RETRY_DUE_KEY);
    step_.save({models::StepField::data});
  }
  // The step is in flight from here on, also while its condition and arguments are expanded: a
  // worker that dies meanwhile leaves it active, and what ended before it ended.
  commit();
  just_begun_ = true;
}

void StepExecution::find_function() {
  func_name_ = std::string(models::current_func_name(step_.func));
  env_.set("func_name", func_name_);
  function_ = engine_.functions.find(func_name_);
  if (function_ == nullptr) {
    kLog.warning("Task does not exist: {}", func_name_);
    throw base::Error("MissingTask", base::Map{{"message", "Task does not exist: " + func_name_},
                                               {"task", func_name_}});
  }
}

bool StepExecution::condition_holds() {
  base::Value when = args_["when"];
  if (when.truthy()) {
    try {
      when = expand(when);
    } catch (const base::Error& error) {
      raise_wf_exception(error, step_);
    }
  } else {
    when = true;
  }
  advance_config_.set("when", when);
  when_ = when.truthy();
  return when_;
}

bool StepExecution::wants_mock() const {
  return args_["mock_result"].truthy() && env_["useMockOutput"].truthy();
}

builtins::StepOutcome StepExecution::finish_mocked() {
  advance_config_.set("mockOutputUsed", true);
  base::Value result = expand(args_["mock_result"]);
  env_.set("result", pointer_);
  result = save_step_detail(walk_, step_, result, models::Status::finished, base::Map{},
                            advance_config_);
  post_message();
  step_variables(engine_, run_, step_, pointer_, walk_.resources, ignore_errors_.truthy());
  return {.result = result, .awaiting = false};
}

void StepExecution::call() {
  const bool loops = loop_ && loop_->loops(func_name_);
  if (loops) {
    // The loop commits before each of its iterations.
    builtins::StepContext loop_context = context();
    builtins::StepOutcome outcome = for_each(*loop_, *function_, loop_context);
    result_ = std::move(outcome.result);
    awaiting_ = outcome.awaiting;
  } else {
    try {
      builtins::StepOutcome outcome = call_once(call_arguments());
      result_ = std::move(outcome.result);
      awaiting_ = outcome.awaiting;
    } catch (const base::Error& error) {
      if (committing_ || !ignore_errors_.truthy() || is_soft_time_limit(error)) throw;
      tolerate(error);
    }
    result_ = clean_result(std::move(result_));
    if (args_["do_until"].truthy() && !awaiting_ && retry_until_done()) {
      handed_off_ = true;
      return;
    }
  }
  env_.set("result", pointer_);
  env_.as_map().erase("func_name");
}

base::Map StepExecution::call_arguments() {
  const bool raw = loop_.has_value() || base::is_one_of(func_name_, DELEGATE_JINJA_EVAL_TO_FUNC);
  base::Map kwargs;
  if (raw) {
    kwargs = args_.as_map();
  } else {
    for (const auto& [name, value] : args_.as_map()) {
      if (is_ignored_arg(name)) continue;
      kwargs.set(name, is_called_definition(func_name_, name, value) ? value : expand(value));
    }
    if (!input_built_ && !base::is_one_of(func_name_, models::IGNORE_EVAL_INPUT_LIST)) {
      evaluated_input_ = models::stored_input(kwargs);
      step_.input = evaluated_input_;
    }
  }
  input_built_ = true;
  // The engine's names win over arguments of the same names: they say which run this is.
  kwargs.set("__bulk", (loop_ && loop_->bulk) || func_name_ == "delay");
  kwargs.set("step_id", step_.id);
  kwargs.set("wf_id", run_.id());
  kwargs.set("env", env_);
  return kwargs;
}

builtins::StepContext StepExecution::context() {
  return {.services = engine_.services,
          .family = engine_.family,
          .run = run_,
          .step = step_,
          .iteration = nullptr,
          .deadline = engine_.deadline,
          .resources = walk_.resources,
          .expansion = &expansion_,
          .evaluate = [&engine = engine_](models::Run& child) {
            const models::Family::InlineRun in_walk(engine.family, child.id());
            return eval_workflow(engine, child);
          }};
}

builtins::StepOutcome StepExecution::call_once(base::Map kwargs) {
  // The first call of a step needs no commit of its own when the expansion of its arguments
  // noted nothing since the step began.
  if (!just_begun_ || engine_.family.has_unsaved()) commit();
  just_begun_ = false;
  builtins::StepContext call_context = context();
  builtins::StepCall call{.kwargs = std::move(kwargs), .context = call_context};
  return outcome_of(function_->function(call));
}

void StepExecution::tolerate(const base::Error& error) {
  result_ = handle_ignore_error(engine_.family, step_, error);
  if (func_name_ == "call" && dynamic_cast<const utility::QKWorkflowException*>(&error)) {
    result_ = utility::build_step_result_from_error(error);
    end_tolerated_call(engine_.family, step_);
  }
  advance_config_.set("ignore_errors", ignore_errors_);
  status_ = models::Status::finished_with_error;
}

void StepExecution::post_message() {
  const base::Value* message = args_.find("message");
  if (message == nullptr) return;
  if (!message->is_map()) {
    throw base::type_error("The argument 'message' must be a map, not {}.", message->type_name());
  }
  if (!(*message)["content"].truthy()) return;
  if (!result_.is_null()) {
    step_.result = result_;
    step_.save({models::StepField::result});
  }
  commit();
  eval::post_message(walk_, step_, *message, advance_config_);
}

void StepExecution::skip() {
  status_ = models::Status::skipped;
  if (!step_.data.is_map()) step_.data = base::Map{};
  step_.data.set(models::WHEN_SKIPPED_KEY, true);
  step_.save({models::StepField::data});
  result_ = base::Map{};
  env_.set("result", pointer_);
}

builtins::StepOutcome StepExecution::finish() {
  if (awaiting_) {
    status_ = models::Status::awaiting;
    propagate_to_parent(engine_.family, &step_, models::Status::awaiting, result_);
  }
  update_env_for_files(env_, result_);
  result_ = save_step_detail(walk_, step_, result_, status_, evaluated_input_, advance_config_);
  if (step_.status == models::Status::terminated) {
    throw models::RunStopped("The step " + std::to_string(step_.id.value) +
                             " was terminated while it ran.");
  }
  if (when_) {
    step_variables(engine_, run_, step_, pointer_, walk_.resources, ignore_errors_.truthy());
  }
  return {.result = result_, .awaiting = awaiting_};
}

void StepExecution::commit() {
  committing_ = true;
  engine_.family.commit_or_stop();
  committing_ = false;
}

base::Value StepExecution::expand(const base::Value& value) const {
  return eval::expand(engine_, run_, value);
}

base::Value StepExecution::expand_own(const base::Value& value) const {
  return eval::expand(engine_, run_, value, &pointer_);
}

}  // namespace workflow::eval
