#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/time.h"
#include "io/postgres.h"
#include "voskel/outbox.h"
#include "workflow/models/ids.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"

namespace workflow::models {

// The right to evaluate one run family: a top-level run, or one started as a task of its own,
// with all the runs that it calls inline. Held until destruction; the database releases it if the
// session dies. The key is the root run's id in PostgreSQL's one-key advisory lock space; the
// service's other advisory locks use the two-key space.
class FamilyLock {
 public:
  // Empty when another evaluator still holds the family after `patience`.
  static std::optional<FamilyLock> acquire(io::Connection& db, RunId root, base::Duration patience);

  FamilyLock(FamilyLock&& other) noexcept;
  FamilyLock& operator=(FamilyLock&&) = delete;
  FamilyLock(const FamilyLock&) = delete;
  FamilyLock& operator=(const FamilyLock&) = delete;
  ~FamilyLock();

  RunId root() const { return root_; }

 private:
  FamilyLock(io::Connection& db, RunId root, bool lifted)
      : db_(&db), root_(root), lifted_(lifted) {}

  io::Connection* db_;
  RunId root_;
  // Whether the session's statement time-out was lifted, and goes back at the release.
  bool lifted_;
};

// Thrown by Family::commit_or_stop() when a run of the family was deleted or terminated by someone
// else. It is no failure of the work, so nothing that tolerates step errors catches it.
class RunStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The records of one run family under its lock: each run and its steps are loaded once and shared
// by the walk, the steps and the templates, one object per record. Changes are saves, and
// commit() writes them all at once over the connection that holds the lock, so an evaluator that
// has lost the lock can write nothing.
//
// Not thread-safe: threads of branches and loops hold mutex() while they touch the family or its
// records, and release it while they wait.
class Family {
 public:
  // Takes a connection of its own and waits up to `patience` for the family of `run`. Null while
  // another evaluator holds it. Throws NotFound for an unknown run. Messages staged with a commit
  // are published through `outbox` once it went through, or, without one, by the workers' sweep.
  static std::unique_ptr<Family> open(io::Database& database, RunId run, base::Duration patience,
                                      voskel::Outbox* outbox = nullptr);

  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  ~Family();

  RunId root() const { return lock_->root(); }
  // The family's connection. Whatever the evaluator stores goes over it.
  io::Connection& db() { return *lease_; }
  std::mutex& mutex() { return mutex_; }

  // The run with its steps, loaded on first use. Throws NotFound.
  Run& run(RunId id);
  // Takes in a run stored over db(), such as a child that a step made.
  Run& adopt(Run run);
  // A step of a loaded run or loop, or else of whichever run or loop holds it, which is then
  // loaded. Throws NotFound.
  Step& step(StepId id);
  // The iterations of a loop step, loaded on first use; by ascending id.
  std::vector<Step*> iterations(const Step& loop);
  // Stores a new iteration of the loop step.
  Step& add_iteration(const Step& loop, Step iteration);

  // Sends a task or message together with the next commit: its outbox row joins the commit's
  // transaction, so it goes out if, and only if, the commit does.
  void stage(voskel::OutboxEntry entry);
  // A write of no loaded record, such as the insert of a new record, that joins the next commit
  // behind the records' writes; dropped as the staged messages are when the family stopped.
  void stage_write(io::Statement statement);

  enum class Commit : std::uint8_t { written, stopped };
  // Writes every noted change of the family's records in one transaction and one round trip.
  // First it checks that no run of the family was deleted or terminated by someone else; if one
  // was, nothing is written, staged messages are dropped, and this and every later commit say
  // stopped.
  [[nodiscard]] Commit commit();
  // Throws RunStopped where commit() says stopped.
  void commit_or_stop();
  bool stopped() const { return stopped_; }
  // Whether the next commit has anything to write or send.
  bool has_unsaved() const;

  // A run that the step calling it evaluates within its own execution, for as long as this lives:
  // such a run's end goes back to that step directly, and what waits above it waits for that
  // step's walk, not for a continuation.
  class InlineRun {
   public:
    InlineRun(Family& family, RunId run);
    InlineRun(const InlineRun&) = delete;
    InlineRun& operator=(const InlineRun&) = delete;
    ~InlineRun();

   private:
    Family& family_;
    RunId run_;
  };
  bool evaluated_inline(RunId run);

 private:
  Family(io::Database::Lease lease, FamilyLock lock, voskel::Outbox* outbox);
  std::vector<std::unique_ptr<Step>>& loaded_iterations(StepId loop);

  io::Database::Lease lease_;
  // Released before the connection goes back.
  std::optional<FamilyLock> lock_;
  std::mutex mutex_;
  std::map<RunId, std::unique_ptr<Run>> runs_;
  // By loop step.
  std::map<StepId, std::vector<std::unique_ptr<Step>>> iterations_;
  voskel::Outbox* outbox_;
  std::vector<voskel::OutboxEntry> staged_;
  std::vector<io::Statement> staged_writes_;
  bool stopped_ = false;
  // Threads of parallel loops evaluate their calls' runs at once.
  std::mutex inline_mutex_;
  std::set<RunId> inline_runs_;
};

}  // namespace workflow::models
