#include "workflow/models/family.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/threads.h"

BRIMOR_CONCURRENT_TESTS("Families.");

namespace workflow::models {
namespace {

using namespace std::chrono_literals;
using base::Map;
using base::Value;

// Waits for a condition, for at most half a minute.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Families : public Stored {
 protected:
  bool someone_waits_for(RunId root) {
    return observer
               .execute(
                   "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
                   " AND objid = $1 AND objsubid = 1",
                   {root})
               .scalar()
               .integer() > 0;
  }

  io::Database database{test::slot().database_url};
  io::Connection other{test::slot().database_url};
};

TEST_F(Families, AreHeldByOneEvaluatorAtATime) {
  const Workflow run = new_run();
  std::optional<FamilyLock> held = FamilyLock::acquire(db, run.id, 0us);
  ASSERT_TRUE(held);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(FamilyLock::acquire(other, run.id, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_FALSE(FamilyLock::acquire(other, run.id, 0us));
  EXPECT_TRUE(FamilyLock::acquire(other, RunId{run.id.value + 1}, 0us));

  held.reset();
  EXPECT_TRUE(FamilyLock::acquire(other, run.id, 0us));
}

TEST_F(Families, GoToAWaitingEvaluatorOnceReleased) {
  const Workflow run = new_run();
  std::optional<FamilyLock> held = FamilyLock::acquire(db, run.id, 0us);
  bool acquired = false;
  std::thread waiter([&] { acquired = FamilyLock::acquire(other, run.id, 30s).has_value(); });
  EXPECT_TRUE(eventually([&] { return someone_waits_for(run.id); }));
  held.reset();
  waiter.join();
  EXPECT_TRUE(acquired);
}

// The web process bounds its statements; a family that it opens neither has its wait nor its
// commits cut by that bound, and hands the session back bounded.
TEST_F(Families, GoUnboundedByThePoolsStatementTimeOut) {
  io::Database bounded(test::slot().database_url, {.statement_timeout = 300ms});
  const Workflow run = new_run(Status::active);
  std::optional<FamilyLock> held = FamilyLock::acquire(db, run.id, 0us);
  EXPECT_EQ(Family::open(bounded, run.id, 0us), nullptr);

  std::unique_ptr<Family> family;
  std::thread waiter([&] { family = Family::open(bounded, run.id, 30s); });
  EXPECT_TRUE(eventually([&] {
    return observer
               .execute(
                   "SELECT count(*) FROM pg_locks AS l JOIN pg_stat_activity AS a USING (pid)"
                   " WHERE l.locktype = 'advisory' AND NOT l.granted AND l.objid = $1"
                   " AND clock_timestamp() - a.query_start > interval '900 milliseconds'",
                   {run.id})
               .scalar()
               .integer() > 0;
  }));
  held.reset();
  waiter.join();
  ASSERT_NE(family, nullptr);
  EXPECT_NO_THROW(family->db().execute("SELECT pg_sleep(0.6)"));
  family.reset();
  // The same for a family that was free at once.
  family = Family::open(bounded, run.id, 0us);
  ASSERT_NE(family, nullptr);
  EXPECT_NO_THROW(family->db().execute("SELECT pg_sleep(0.6)"));
  family.reset();

  const io::Database::Lease again = bounded.acquire();
  try {
    again->execute("SELECT pg_sleep(2)");
    ADD_FAILURE() << "the statement ran unbounded";
  } catch (const io::SqlError& error) {
    EXPECT_TRUE(error.is_statement_timeout()) << error.sqlstate();
  }
}

TEST_F(Families, AreReleasedWhenTheSessionDies) {
  const Workflow run = new_run();
  std::optional<FamilyLock> held = FamilyLock::acquire(db, run.id, 0us);
  db.close();
  EXPECT_TRUE(FamilyLock::acquire(other, run.id, 5s));
  held.reset();
}

TEST_F(Families, OpenOnTheRootAndShareOneObjectPerRecord) {
  const Workflow root = new_run(Status::active);
  Step call = new_step(root, "call", Status::active);
  const Workflow child = insert(db, Workflow{.parent_wf = root.id, .parent = call.id});
  const Step inside = new_step(child, "inside");
  const Step iteration = insert(db, Step{.name = "item 0", .parent = inside.id});

  const std::unique_ptr<Family> family = Family::open(database, child.id, 1s);
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(family->root(), root.id);
  models::Run& loaded = family->run(child.id);
  EXPECT_EQ(&family->run(child.id), &loaded);
  EXPECT_EQ(&family->step(inside.id), &loaded.step(inside.id));
  Step& found = family->step(iteration.id);
  EXPECT_EQ(family->iterations(loaded.step(inside.id)), std::vector<Step*>{&found});
  EXPECT_EQ(&family->step(call.id), &family->run(root.id).step(call.id));

  EXPECT_EQ(Family::open(database, root.id, 100ms), nullptr);
}

TEST_F(Families, CommitEveryNotedChangeAtOnce) {
  const Workflow stored_run = new_run(Status::active);
  const Step stored_step = new_step(stored_run, "loop", Status::active);
  std::unique_ptr<Family> family = Family::open(database, stored_run.id, 1s);
  models::Run& run = family->run(stored_run.id);
  Step& loop = run.step(stored_step.id);
  Step& iteration = family->add_iteration(loop, Step{.name = "item 0"});
  EXPECT_EQ(stored(iteration.id).parent, loop.id);

  run.workflow().env.set("seen", true);
  run.workflow().save({RunField::env});
  loop.set_status(Status::finished);
  iteration.set_status(Status::finished);
  EXPECT_EQ(family->commit(), Family::Commit::written);

  EXPECT_EQ(stored(run.id()).env, Value(Map{{"seen", true}}));
  EXPECT_EQ(stored(loop.id).status, Status::finished);
  EXPECT_EQ(stored(iteration.id).status, Status::finished);
  EXPECT_FALSE(loop.has_unsaved());
}

TEST_F(Families, CommitMoreWritesThanOneStatementTakes) {
  const Workflow stored_run = new_run(Status::active);
  // Five parameters a step: more than the 65,535 that one statement may have.
  constexpr int kSteps = 14000;
  observer.execute(
      "INSERT INTO workflow_step (workflow_id, name) SELECT $1, 'step ' || n"
      " FROM generate_series(1, $2) AS n",
      {stored_run.id, kSteps});
  std::unique_ptr<Family> family = Family::open(database, stored_run.id, 1s);
  models::Run& run = family->run(stored_run.id);
  ASSERT_EQ(run.steps().size(), static_cast<std::size_t>(kSteps));
  for (Step* step : run.steps()) {
    step->result = Map{{"name", step->name}};
    step->data = Map{{"seen", true}};
    step->status = Status::finished;
    step->save();
  }
  run.workflow().set_status(Status::finished);
  EXPECT_EQ(family->commit(), Family::Commit::written);

  EXPECT_EQ(
      observer
          .execute("SELECT count(*) FROM workflow_step WHERE workflow_id = $1"
                   " AND status = 'finished' AND result::jsonb = jsonb_build_object('name', name)",
                   {stored_run.id})
          .scalar()
          .integer(),
      kSteps);
  EXPECT_EQ(stored(stored_run.id).status, Status::finished);
  EXPECT_FALSE(run.steps().back()->has_unsaved());
}

TEST_F(Families, StopWhenSomeoneElseTerminatesOrDeletesARun) {
  const struct {
    std::string name;
    std::function<void(io::Connection&, RunId)> stop;
  } cases[] = {
      {"terminated",
       [](io::Connection& db, RunId run) { terminate(db, std::array{run}, "/api/3/people/1"); }},
      {"deleted", [](io::Connection& db, RunId run) { remove_run(db, run); }},
  };
  for (const auto& each : cases) {
    const Workflow stored_run = new_run(Status::active);
    const Step stored_step = new_step(stored_run, "step", Status::active);
    std::unique_ptr<Family> family = Family::open(database, stored_run.id, 1s);
    models::Run& run = family->run(stored_run.id);
    EXPECT_EQ(family->commit(), Family::Commit::written) << each.name;

    each.stop(observer, run.id());
    run.workflow().set_status(Status::finished);
    run.step(stored_step.id).set_status(Status::finished);
    EXPECT_EQ(family->commit(), Family::Commit::stopped) << each.name;
    EXPECT_TRUE(family->stopped());
    EXPECT_THROW(family->commit_or_stop(), RunStopped);
    if (const std::optional<Workflow> left = find_run(observer, run.id())) {
      EXPECT_EQ(left->status, Status::terminated);
      EXPECT_EQ(stored(stored_step.id).status, Status::terminated);
    }
  }
}

TEST_F(Families, WaitForAStopInFlightAndThenWriteNothing) {
  const Workflow stored_run = new_run(Status::active);
  const Step stored_step = new_step(stored_run, "step", Status::active);
  std::unique_ptr<Family> family = Family::open(database, stored_run.id, 1s);
  models::Run& run = family->run(stored_run.id);
  run.workflow().set_status(Status::finished);
  run.step(stored_step.id).set_status(Status::finished);

  // The stop has changed the run but not committed when the commit starts.
  observer.execute_script("BEGIN");
  observer.execute("UPDATE workflow_workflow SET status = 'terminated' WHERE id = $1",
                   {stored_run.id});
  Family::Commit outcome = Family::Commit::written;
  std::thread committing([&] { outcome = family->commit(); });
  EXPECT_TRUE(eventually([&] {
    return other
               .execute(
                   "SELECT count(*) FROM pg_locks WHERE locktype = 'transactionid'"
                   " AND NOT granted")
               .scalar()
               .integer() > 0;
  }));
  observer.execute_script("COMMIT");
  committing.join();

  EXPECT_EQ(outcome, Family::Commit::stopped);
  EXPECT_EQ(stored(stored_run.id).status, Status::terminated);
  EXPECT_EQ(stored(stored_step.id).status, Status::active);
}

TEST_F(Families, GoOnAfterTerminatingARunThemselves) {
  const Workflow stored_run = new_run(Status::active);
  std::unique_ptr<Family> family = Family::open(database, stored_run.id, 1s);
  family->run(stored_run.id).workflow().set_status(Status::terminated);
  EXPECT_EQ(family->commit(), Family::Commit::written);
  EXPECT_EQ(family->commit(), Family::Commit::written);
  EXPECT_EQ(stored(stored_run.id).status, Status::terminated);
}

TEST_F(Families, AreFreeOnceTheirEvaluatorIsGone) {
  const Workflow run = new_run();
  std::unique_ptr<Family> family = Family::open(database, run.id, 1s);
  ASSERT_NE(family, nullptr);
  family.reset();
  EXPECT_NE(Family::open(database, run.id, 0us), nullptr);
}

}  // namespace
}  // namespace workflow::models
