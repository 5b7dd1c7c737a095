#include "workflow/models/family.h"

#include <array>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "base/value.h"
#include "workflow/models/rows.h"

namespace workflow::models {
namespace {

constexpr base::Logger kLog("workflow.models");

// Raised by workflow_family_check() for a run that is gone or terminated.
constexpr std::string_view kRunStoppedState = "BRS01";
// lock_not_available: the lock timeout passed.
constexpr std::string_view kLockTimeoutState = "55P03";

// Lifts the session's statement time-out, and says whether there was one to lift.
constexpr std::string_view kLiftBound =
    "CASE WHEN current_setting('statement_timeout') = '0' THEN false"
    " ELSE set_config('statement_timeout', '0', false) IS NOT NULL END";

}  // namespace

// The session that holds a family goes without the statement time-out that a pool of the web
// process sets: the family's commits, and the wait for it, are never cut short. ~FamilyLock gives
// a session whose bound was lifted its own bound back; one that had none is left as it was.
std::optional<FamilyLock> FamilyLock::acquire(io::Connection& db, RunId root,
                                              base::Duration patience) {
  if (patience <= base::Duration::zero()) {
    // Null when another session holds the family, else whether a bound was lifted.
    static const std::string try_lock =
        fmt::format("SELECT CASE WHEN pg_try_advisory_lock($1) THEN {} END", kLiftBound);
    const std::optional<std::string> lifted = db.execute(try_lock, {root}).scalar().optional_text();
    if (!lifted) return std::nullopt;
    return FamilyLock(db, root, *lifted == "t");
  }
  // A lock timeout of zero would wait for ever. A lock that times out rolls the unbounded
  // statement time-out back with it.
  static const std::string lift_and_be_patient =
      fmt::format("SELECT {}, set_config('lock_timeout', $1, true)", kLiftBound);
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(patience).count();
  const std::array statements = {
      io::Statement{lift_and_be_patient, {std::to_string(milliseconds) + "ms"}},
      io::Statement{"SELECT pg_advisory_lock($1)", {root}},
  };
  bool lifted = false;
  try {
    lifted = db.execute_all(statements).front().scalar().boolean();
  } catch (const io::SqlError& error) {
    if (error.sqlstate() == kLockTimeoutState) return std::nullopt;
    throw;
  }
  return FamilyLock(db, root, lifted);
}

FamilyLock::FamilyLock(FamilyLock&& other) noexcept
    : db_(other.db_), root_(other.root_), lifted_(other.lifted_) {
  other.db_ = nullptr;
}

FamilyLock::~FamilyLock() {
  if (db_ == nullptr || db_->broken()) return;
  const io::Statement unlock{"SELECT pg_advisory_unlock($1)", {root_}};
  const io::Statement bound_again{"RESET statement_timeout", {}, false};
  try {
    if (lifted_) {
      db_->execute_all(std::array{unlock, bound_again});
    } else {
      db_->execute(unlock);
    }
  } catch (...) {
    // A session that cannot say unlock must not go on holding the family.
    db_->close();
  }
}

std::unique_ptr<Family> Family::open(io::Database& database, RunId run, base::Duration patience,
                                     voskel::Outbox* outbox) {
  io::Database::Lease lease = database.acquire();
  const RunId root = family_root(*lease, run);
  std::optional<FamilyLock> lock = FamilyLock::acquire(*lease, root, patience);
  if (!lock) return nullptr;
  return std::unique_ptr<Family>(new Family(std::move(lease), std::move(*lock), outbox));
}

Family::Family(io::Database::Lease lease, FamilyLock lock, voskel::Outbox* outbox)
    : lease_(std::move(lease)), lock_(std::move(lock)), outbox_(outbox) {}

Family::~Family() = default;

Family::InlineRun::InlineRun(Family& family, RunId run) : family_(family), run_(run) {
  const std::lock_guard lock(family_.inline_mutex_);
  family_.inline_runs_.insert(run_);
}

Family::InlineRun::~InlineRun() {
  const std::lock_guard lock(family_.inline_mutex_);
  family_.inline_runs_.erase(run_);
}

bool Family::evaluated_inline(RunId run) {
  const std::lock_guard lock(inline_mutex_);
  return inline_runs_.contains(run);
}

Run& Family::run(RunId id) {
  auto found = runs_.find(id);
  if (found == runs_.end()) {
    found = runs_.emplace(id, std::make_unique<Run>(Run::load(db(), id))).first;
  }
  return *found->second;
}

Run& Family::adopt(Run run) {
  const RunId id = run.id();
  const auto [place, added] = runs_.emplace(id, std::make_unique<Run>(std::move(run)));
  if (!added) throw base::value_error("The family holds the run {} already.", id);
  return *place->second;
}

Step& Family::step(StepId id) {
  for (const auto& [run_id, run] : runs_) {
    if (Step* found = run->find_step(id)) return *found;
  }
  for (auto& [loop, iterations] : iterations_) {
    for (const auto& iteration : iterations) {
      if (iteration->id == id) return *iteration;
    }
  }
  const Step stored = load_step(db(), id);
  if (stored.workflow) return run(*stored.workflow).step(id);
  if (!stored.parent) throw rows::not_found("step of a run or loop", id.value);
  for (const auto& iteration : loaded_iterations(*stored.parent)) {
    if (iteration->id == id) return *iteration;
  }
  throw rows::not_found("step", id.value);
}

std::vector<std::unique_ptr<Step>>& Family::loaded_iterations(StepId loop) {
  auto found = iterations_.find(loop);
  if (found == iterations_.end()) {
    std::vector<std::unique_ptr<Step>> loaded;
    for (Step& iteration : iterations_of(db(), loop)) {
      loaded.push_back(std::make_unique<Step>(std::move(iteration)));
    }
    found = iterations_.emplace(loop, std::move(loaded)).first;
  }
  return found->second;
}

std::vector<Step*> Family::iterations(const Step& loop) {
  std::vector<Step*> found;
  for (const auto& iteration : loaded_iterations(loop.id)) found.push_back(iteration.get());
  return found;
}

Step& Family::add_iteration(const Step& loop, Step iteration) {
  std::vector<std::unique_ptr<Step>>& iterations = loaded_iterations(loop.id);
  iteration.workflow.reset();
  iteration.parent = loop.id;
  return *iterations.emplace_back(std::make_unique<Step>(insert(db(), std::move(iteration))));
}

void Family::stage(voskel::OutboxEntry entry) { staged_.push_back(std::move(entry)); }

void Family::stage_write(io::Statement statement) {
  staged_writes_.push_back(std::move(statement));
}

Family::Commit Family::commit() {
  if (stopped_) return Commit::stopped;
  Batch batch;
  // A run that this evaluator terminated itself is no reason to stop.
  std::vector<io::Param> watched;
  for (const auto& [id, run] : runs_) {
    if (run->workflow().status != Status::terminated) watched.emplace_back(id);
  }
  for (const auto& [id, run] : runs_) run->add_writes(batch);
  for (const auto& [loop, iterations] : iterations_) {
    for (const auto& iteration : iterations) batch.add(*iteration);
  }
  for (const io::Statement& write : staged_writes_) batch.add_statement(write);
  for (const voskel::OutboxEntry& entry : staged_) batch.add_statement(entry.insert());
  try {
    batch.run_gated(db(), {"SELECT workflow_family_check($1::bigint[])", {watched}});
  } catch (const io::SqlError& error) {
    if (error.sqlstate() != kRunStoppedState) throw;
    kLog.info("family {} stopped: {}", root(), error.what());
    stopped_ = true;
    staged_.clear();
    staged_writes_.clear();
    return Commit::stopped;
  }
  std::vector<voskel::OutboxEntry> committed = std::move(staged_);
  staged_.clear();
  staged_writes_.clear();
  if (outbox_ != nullptr && !committed.empty()) outbox_->dispatch(db(), committed);
  return Commit::written;
}

bool Family::has_unsaved() const {
  if (!staged_.empty() || !staged_writes_.empty()) return true;
  for (const auto& [id, run] : runs_) {
    if (run->has_unsaved()) return true;
  }
  for (const auto& [loop, iterations] : iterations_) {
    for (const auto& iteration : iterations) {
      if (iteration->has_unsaved()) return true;
    }
  }
  return false;
}

void Family::commit_or_stop() {
  if (commit() == Commit::stopped) {
    throw RunStopped("A run of the family " + std::to_string(root().value) +
                     " was deleted or terminated.");
  }
}

}  // namespace workflow::models
