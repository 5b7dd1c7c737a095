#include "workflow/eval/path_walk.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "workflow/models/family.h"
#include "workflow/models/status.h"
#include "workflow/utility/exception.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");

// How one branch of a level ended.
struct Branch {
  models::Step* step = nullptr;
  std::optional<builtins::StepOutcome> outcome;
  std::exception_ptr error;
  // The error is no failure of the step: the run was stopped, or the process cannot go on.
  bool fatal = false;
};

// Marks a branch's step failed with its error's result. An error while doing so takes the place
// of the step's own.
std::exception_ptr record_failure(models::Step& step, const std::exception& error) {
  try {
    step.status = models::Status::failed;
    step.result = utility::format_pb_failed_error_exception(error);
    step.save({models::StepField::status, models::StepField::result});
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// Runs the steps of one level on up to PARALLEL_BRANCH_THREAD_POOL threads. The calling thread
// holds the family's mutex; it releases it while it waits for the branches, and each branch
// holds it while it runs engine code.
class BranchPool {
 public:
  BranchPool(Walk& walk, std::vector<models::Step*> steps)
      : walk_(walk), steps_(std::move(steps)) {}

  builtins::StepOutcome run() {
    std::mutex& mutex = walk_.engine.family.mutex();
    const int size = std::max(1, walk_.engine.services.settings.parallel_branch_thread_pool);
    const std::size_t workers = std::min(steps_.size(), static_cast<std::size_t>(size));
    std::vector<std::thread> threads;
    threads.reserve(workers);
    {
      // Joins whatever started, also when starting a thread fails.
      struct Joiner {
        std::mutex& mutex;
        std::vector<std::thread>& threads;
        ~Joiner() {
          mutex.unlock();
          for (std::thread& thread : threads) thread.join();
          mutex.lock();
        }
      } joiner{mutex, threads};
      for (std::size_t each = 0; each < workers; ++each) threads.emplace_back([this] { work(); });
    }
    return outcome();
  }

 private:
  void work() {
    const std::lock_guard lock(walk_.engine.family.mutex());
    while (next_ < steps_.size()) {
      models::Step& step = *steps_[next_++];
      ended_.push_back(run_branch(step));
    }
  }

  Branch run_branch(models::Step& step) {
    Branch branch{.step = &step};
    try {
      walk_.engine.deadline.check();
      branch.outcome = execute_step(walk_, step);
    } catch (const models::RunStopped&) {
      branch.error = std::current_exception();
      branch.fatal = true;
    } catch (const base::Error& error) {
      kLog.info("branch step {} ({}) failed", step.name, step.id);
      const std::exception_ptr recording = record_failure(step, error);
      branch.error = recording ? recording : std::current_exception();
    } catch (...) {
      branch.error = std::current_exception();
      branch.fatal = true;
    }
    return branch;
  }

  builtins::StepOutcome outcome() const {
    builtins::StepOutcome outcome;
    std::exception_ptr error;
    std::exception_ptr fatal;
    for (const Branch& branch : ended_) {
      if (branch.fatal) {
        fatal = branch.error;
      } else if (branch.error) {
        error = branch.error;
      } else {
        outcome.result = branch.outcome->result;
        outcome.awaiting = outcome.awaiting || branch.outcome->awaiting;
      }
    }
    if (fatal) std::rethrow_exception(fatal);
    if (error) std::rethrow_exception(error);
    return outcome;
  }

  Walk& walk_;
  const std::vector<models::Step*> steps_;
  // Under the family's mutex.
  std::size_t next_ = 0;
  std::vector<Branch> ended_;
};

builtins::StepOutcome run_alone(Walk& walk, models::Step& step) {
  walk.engine.deadline.check();
  return execute_step(walk, step);
}

builtins::StepOutcome walk_levels(Walk& walk, const ExecutionPath& path) {
  builtins::StepOutcome outcome;
  for (const std::vector<models::Step*>& level : path.levels) {
    std::vector<models::Step*> runnable;
    for (models::Step* step : level) {
      if (should_run(walk.run, *step)) runnable.push_back(step);
    }
    if (runnable.size() == 1) {
      outcome = run_alone(walk, *runnable.front());
    } else if (runnable.size() > 1) {
      outcome = BranchPool(walk, std::move(runnable)).run();
    }
    if (outcome.awaiting) break;
  }
  return outcome;
}

builtins::StepOutcome walk_sequence(Walk& walk, const ExecutionPath& path) {
  kLog.info("running run {} in sequential mode", walk.run.id());
  builtins::StepOutcome outcome;
  for (models::Step* step : path.sequence) {
    if (!should_run(walk.run, *step)) continue;
    outcome = run_alone(walk, *step);
    if (outcome.awaiting) break;
  }
  return outcome;
}

}  // namespace

bool should_run(models::Run& run, models::Step& step) {
  models::Workflow& workflow = run.workflow();
  if (step.status == models::Status::awaiting && workflow.status != models::Status::awaiting) {
    workflow.set_status(models::Status::awaiting);
  }
  if (!models::is_in(step.status, models::STEP_RUNNING_STATUS)) return false;
  for (const models::Step* dependency : run.dependencies(step)) {
    if (!models::is_in(dependency->status, models::STEP_COMPLETED_STATUS)) {
      kLog.info("Step {} ({}) still needs its dependencies to run first", step.name, step.id);
      return false;
    }
  }
  return true;
}

builtins::StepOutcome walk_path(Walk& walk, const ExecutionPath& path) {
  walk.run.workflow().env.set("audit_info",
                              base::Map{{"quenta_playbook_iri", walk.run.workflow().template_iri},
                                        {"quenta_playbook_name", walk.run.workflow().name}});
  return path.levels.empty() ? walk_sequence(walk, path) : walk_levels(walk, path);
}

}  // namespace workflow::eval
