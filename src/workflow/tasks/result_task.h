#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "voskel/task.h"
#include "workflow/builtins/step_function.h"
#include "workflow/models/family.h"
#include "workflow/models/ids.h"
#include "workflow/services.h"

namespace jinja {
class Environment;
}  // namespace jinja

namespace workflow::tasks {

// What the run tasks of a process share: the step functions and the template engine.
struct Toolkit {
  const builtins::FunctionTable& functions;
  const jinja::Environment& jinja;
};

// The base of the tasks that evaluate runs. An execution first takes the family of its run (and
// comes again later when another evaluator holds it), and only then reads the run. The message's
// run is remembered: a message that comes again finds the run that it made, and one whose worker
// died under it continues whichever run of the family was left active, after terminating the
// inline children that the step in flight left behind. After a walk has ended, after_return()
// cleans the runs that have ended; after a failure, on_failure() records it on the runs.
class ResultTask : public voskel::Execution {
 public:
  ResultTask(const Services& services, const Toolkit& toolkit, const voskel::TaskCall& call);
  ~ResultTask() override;
  ResultTask(const ResultTask&) = delete;
  ResultTask& operator=(const ResultTask&) = delete;

  // A walk's StepOutcome gives [result, awaiting].
  base::Value run() final;
  void after_return() final;
  void on_failure(const base::Error& error) final;

 protected:
  struct Start {
    // The run to evaluate; none when there is nothing to evaluate, and `result` is the task's.
    std::optional<models::RunId> run;
    base::Value result;
    // This execution made the run, and noted the message with it.
    bool made = false;
  };

  // Finds or makes the run of this delivery.
  virtual Start start() = 0;
  // The run of this delivery, without making one; for a failure that came before start().
  virtual std::optional<models::RunId> known_run() = 0;
  // The task id that the execution's runs carry.
  virtual std::string runs_task_id() const { return call_.task_id; }
  // The step whose wait ends.
  virtual std::optional<models::StepId> step_id() const { return std::nullopt; }
  // Under the family, right before the delivery's own run is evaluated.
  virtual void prepare(models::Run& /*run*/) {}

  // Held from the first read of the run to the end of the hooks.
  models::Family& family() { return *family_; }

  const Services& services_;
  const Toolkit& toolkit_;
  const voskel::TaskCall& call_;

 private:
  // How the execution went.
  enum class Course : std::uint8_t {
    // Nothing for the hooks to do.
    none,
    // Returned without a walk that ended.
    returned,
    // A walk ended, or a run found ended after a crash: clean up.
    ended,
  };

  void open_family(models::RunId run);
  // Terminates what the steps in flight left behind and gives the run to continue, if any.
  std::optional<models::RunId> recover(models::RunId subject);
  // Lets the active caller of `child`, an inline run that ended, take its end as the child-run
  // completion would. Nothing, and nothing done, for a looped or retried caller.
  std::optional<base::Value> hand_on(models::RunId child);
  // `subject`: the run of the delivery itself, which prepare() sees first.
  base::Value evaluate(models::RunId run, std::optional<models::StepId> step, bool subject);

  std::unique_ptr<models::Family> family_;
  // The run of the delivery, once known.
  std::optional<models::RunId> subject_;
  Course course_ = Course::none;
};

}  // namespace workflow::tasks
