#include <chrono>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "flow_world.h"
#include "support/threads.h"
#include "workflow/utility/exception.h"

BRIMOR_CONCURRENT_TESTS("Delays.");

namespace workflow::eval {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using models::Status;
using test::Playbook;
using ::testing::HasSubstr;

class Delays : public test::FlowTest {
 protected:
  struct Queued {
    Value body;
    std::optional<base::Time> due;
  };

  // The continuations of the run waiting in the outbox, oldest first.
  std::vector<Queued> continuations(models::RunId run) {
    std::vector<Queued> found;
    const io::Result rows = observer.execute(
        "SELECT body, due FROM voskel_outbox WHERE body::json->>'task' = $1 "
        "AND (body::json->'args'->>0)::bigint = $2 ORDER BY created",
        {"workflow.tasks.eval_task", run});
    for (const io::Row& row : rows) {
      found.push_back({base::parse_json(row["body"].text()), row["due"].optional_time()});
    }
    return found;
  }

  static Playbook waiting(Value delay) {
    Playbook playbook;
    playbook.step("start", "no_op")
        .step("wait", "delay", {{"delay", std::move(delay)}})
        .step("after", "set_multiple", {{"count", "{{ (vars.count or 0) + 1 }}"}})
        .chain({"start", "wait", "after"});
    return playbook;
  }

  Value count(models::RunId run) { return stored(run).env["count"]; }
};

TEST_F(Delays, QueueTheContinuationWithTheCommitThatParksTheRun) {
  const auto run = waiting(Map{{"days", 1}}).store(db);
  const base::Time before = base::now();
  const builtins::StepReturn returned = execute(run.run);
  const base::Time after = base::now();

  EXPECT_TRUE(std::get<builtins::StepOutcome>(returned).awaiting);
  EXPECT_EQ(status(run["wait"]), Status::awaiting);
  EXPECT_EQ(stored(run["wait"]).result, Value(Map{}));
  EXPECT_EQ(status(run["after"]), Status::incipient);
  EXPECT_EQ(stored(run.run).status, Status::awaiting);

  const std::vector<Queued> queued = continuations(run.run);
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].body["args"], Value(List{run.run, run["wait"]}));
  EXPECT_EQ(queued[0].body["task_id"], Value("task-of-the-run"));
  EXPECT_EQ(queued[0].body["priority"], Value(7));
  ASSERT_TRUE(queued[0].due);
  EXPECT_GE(*queued[0].due, before + 24h);
  EXPECT_LE(*queued[0].due, after + 24h);
}

TEST_F(Delays, AddUpTheirUnits) {
  const struct {
    Map delay;
    std::chrono::seconds span;
  } cases[] = {
      {{{"weeks", 1}, {"days", 1}, {"hours", 1}, {"minutes", 1}, {"seconds", 1}},
       std::chrono::seconds(694'861)},
      {{{"hours", -2}}, -2h},
      {{}, 0s},
  };
  for (const auto& each : cases) {
    const auto run = waiting(each.delay).store(db);
    const base::Time before = base::now();
    execute(run.run);
    const base::Time after = base::now();
    const std::vector<Queued> queued = continuations(run.run);
    ASSERT_EQ(queued.size(), 1U) << Value(each.delay);
    EXPECT_GE(*queued[0].due, before + each.span) << Value(each.delay);
    EXPECT_LE(*queued[0].due, after + each.span) << Value(each.delay);
  }
}

TEST_F(Delays, RefuseWhatIsNoSpanOfWholeUnitsAndQueueNothing) {
  const struct {
    Map args;
    std::string_view failure;
  } cases[] = {
      {{{"delay", Map{{"hours", 1.5}}}}, "QK-WF-36: Invalid value of hours received."},
      {{{"delay", Map{{"minutes", true}}}}, "QK-WF-36: Invalid value of minutes received."},
      {{{"delay", Map{{"seconds", Value()}}}}, "QK-WF-36: Invalid value of seconds received."},
      {{{"delay", Map{{"seconds", "3"}, {"days", 2.0}}}}, "QK-WF-36: Invalid value of days"},
      {{{"delay", Map{{"fortnights", 1}}}}, "'fortnights'"},
      {{{"delay", Map{{"weeks", INT64_MAX}}}}, "'delay'"},
      {{{"delay", "soon"}}, "'delay'"},
      {{}, "'delay'"},
      {{{"type", "ConditionBased"}}, "'delay'"},
      {{{"type", "ConditionBased"}, {"delay", Map{}}}, "'rule'"},
  };
  for (const auto& each : cases) {
    const auto run = Playbook()
                         .step("start", "no_op")
                         .step("wait", "delay", each.args)
                         .chain({"start", "wait"})
                         .store(db);
    try {
      execute(run.run);
      ADD_FAILURE() << Value(each.args);
    } catch (const utility::QKWorkflowException& error) {
      EXPECT_THAT(error.what(), HasSubstr(each.failure)) << Value(each.args);
    }
    EXPECT_TRUE(continuations(run.run).empty()) << Value(each.args);
  }
}

TEST_F(Delays, AreNeverQueuedForARunThatWasStopped) {
  const auto run = waiting(Map{{"seconds", 0}}).store(db);
  std::unique_ptr<models::Family> family =
      models::Family::open(world.database, run.run, std::chrono::seconds(10));
  const std::scoped_lock held(family->mutex());
  models::Run& loaded = family->run(run.run);
  builtins::StepContext context{.services = world.services,
                                .family = *family,
                                .run = loaded,
                                .step = loaded.step(run["wait"])};
  builtins::StepCall call{.kwargs = {{"step_id", run["wait"]}, {"delay", Map{}}},
                          .context = context};
  table.find("delay")->function(call);
  observer.execute("UPDATE workflow_workflow SET status = 'terminated' WHERE id = $1", {run.run});
  EXPECT_EQ(family->commit(), models::Family::Commit::stopped);
  EXPECT_TRUE(continuations(run.run).empty());
}

TEST_F(Delays, AZeroDelayWakesTheRunOnceAndOnlyOnceItHasParked) {
  const auto run = waiting(Map{{"seconds", 0}}).store(db);
  {
    std::unique_ptr<models::Family> family =
        models::Family::open(world.database, run.run, std::chrono::seconds(10));
    const std::scoped_lock held(family->mutex());
    const Engine engine{
        .services = world.services, .family = *family, .functions = table, .jinja = *jinja};
    eval_workflow(engine, family->run(run.run));
    family->commit_or_stop();
    // The continuation is due at once, but cannot take the run before it has parked.
    EXPECT_EQ(continuations(run.run).size(), 1U);
    EXPECT_EQ(models::Family::open(world.database, run.run, base::Duration::zero()), nullptr);
  }
  execute(run.run, run["wait"]);
  EXPECT_EQ(status(run["wait"]), Status::finished);
  EXPECT_EQ(stored(run.run).status, Status::finished);
  // The same continuation once more finds the run ended and runs nothing again.
  execute(run.run, run["wait"]);
  EXPECT_EQ(count(run.run), Value(1));
  EXPECT_EQ(continuations(run.run).size(), 1U);
}

TEST_F(Delays, TwoParallelDelaysWakeTheRunOnceEach) {
  const auto run = Playbook()
                       .step("start", "no_op")
                       .step("one", "delay", {{"delay", Map{{"seconds", 0}}}})
                       .step("two", "delay", {{"delay", Map{}}})
                       .step("join", "set_multiple", {{"count", "{{ (vars.count or 0) + 1 }}"}})
                       .chain({"start", "one", "join"})
                       .chain({"start", "two", "join"})
                       .store(db);
  execute(run.run);
  EXPECT_EQ(status(run["one"]), Status::awaiting);
  EXPECT_EQ(status(run["two"]), Status::awaiting);
  const std::vector<Queued> queued = continuations(run.run);
  ASSERT_EQ(queued.size(), 2U);
  std::vector<Value> woken{queued[0].body["args"].items().at(1),
                           queued[1].body["args"].items().at(1)};
  EXPECT_THAT(woken, ::testing::UnorderedElementsAre(Value(run["one"]), Value(run["two"])));

  execute(run.run, run["one"]);
  EXPECT_EQ(status(run["one"]), Status::finished);
  EXPECT_EQ(status(run["two"]), Status::awaiting);
  EXPECT_EQ(status(run["join"]), Status::incipient);
  EXPECT_EQ(stored(run.run).status, Status::awaiting);

  execute(run.run, run["two"]);
  EXPECT_EQ(status(run["join"]), Status::finished);
  EXPECT_EQ(stored(run.run).status, Status::finished);
  EXPECT_EQ(count(run.run), Value(1));
  EXPECT_EQ(continuations(run.run).size(), 2U);
}

}  // namespace
}  // namespace workflow::eval
