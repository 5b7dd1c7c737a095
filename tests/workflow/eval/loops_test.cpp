#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/deadline.h"
#include "base/error.h"
#include "flow_world.h"
#include "support/threads.h"
#include "workflow/models/family.h"

BRIMOR_CONCURRENT_TESTS("Loops.");

namespace workflow::eval {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using builtins::StepCall;
using builtins::StepOutcome;
using builtins::StepReturn;
using models::Status;
using ::testing::HasSubstr;

class Loops : public test::FlowTest {
 protected:
  Loops() {
    // A stand-in for the library's connector step, whose waits the loop treats apart.
    builtins::FunctionTable without_connector;
    for (const builtins::StepFunctionInfo& entry : table.entries()) {
      if (entry.key != "connector") without_connector.add(entry);
    }
    table = std::move(without_connector);
    add("echo", [](StepCall& call) -> StepReturn { return call.argument("value"); });
    add("wait_at", [](StepCall& call) -> StepReturn { return waiting_at(call); });
    add("connector", [](StepCall& call) -> StepReturn { return waiting_at(call); });
    add("capture", [](StepCall& call) -> StepReturn {
      List names;
      for (const auto& [name, value] : call.kwargs) names.emplace_back(name);
      std::sort(names.begin(), names.end(),
                [](const Value& a, const Value& b) { return a.as_text() < b.as_text(); });
      return Map{
          {"names", names},
          {"step_id", call.argument("step_id")},
          {"child_step_id", call.argument("child_step_id")},
          {"wf_id", call.argument("wf_id")},
          {"env_is_the_runs", &call.env().as_map() == &call.context.run.workflow().env.as_map()},
          {"iteration", call.context.iteration != nullptr}};
    });
    add("fail_on", [](StepCall& call) -> StepReturn {
      const Value& value = call.argument("value");
      for (const Value& failing : call.argument("fail_on").items()) {
        if (failing == value) throw base::Error("Planned", "item " + value.text());
      }
      return value;
    });
    // Stored iterations of the loop that have finished, as another connection sees them.
    add("observe", [this](StepCall& call) -> StepReturn {
      return witness
          .execute("SELECT count(*) FROM workflow_step WHERE parent_id = $1 AND status = $2",
                   {call.context.step.id, "finished"})
          .scalar()
          .integer();
    });
    add("stop_run", [this](StepCall& call) -> StepReturn {
      if (call.argument("value") == Value(1)) {
        witness.execute("UPDATE workflow_workflow SET status = 'terminated' WHERE id = $1",
                        {call.context.run.id()});
      }
      return Value();
    });
    // Lets the others go on for a moment, then writes a run variable of its own.
    add("yield_and_set", [](StepCall& call) -> StepReturn {
      call.context.unlocked([] { std::this_thread::yield(); });
      Value value = call.argument("value");
      call.context.run.workflow().env.set("v" + value.text(), value);
      // As the step execution does after the step.
      call.context.run.workflow().save({models::RunField::env});
      return value;
    });
    // "late" waits, with the family released, until "early" has run.
    add("rendezvous", [this](StepCall& call) -> StepReturn {
      Value value = call.argument("value");
      if (value == Value("late")) {
        call.context.unlocked([&] {
          std::unique_lock lock(mutex);
          wake.wait_for(lock, 30s, [&] { return early_done; });
        });
      } else {
        {
          const std::scoped_lock lock(mutex);
          early_done = true;
        }
        wake.notify_all();
      }
      completed.push_back(value);
      return value;
    });
  }

  static StepReturn waiting_at(const StepCall& call) {
    const Value& value = call.argument("value");
    return StepOutcome{.result = value, .awaiting = value == call.argument("wait_on")};
  }

  void add(std::string key, builtins::StepFunction function) {
    table.add({.key = std::move(key), .name = "test", .function = std::move(function)});
  }

  // Stores a run whose one step loops.
  void store(std::string func, Map args, Map env = {}) {
    const auto stored =
        test::Playbook().step("loop", std::move(func), std::move(args)).store(db, std::move(env));
    run_id = stored.run;
    step_id = stored["loop"];
  }
  static Map loop_args(Value items, const Map& more = {}, Value parallel = false) {
    Map args{{"for_each", Map{{"item", std::move(items)}, {"parallel", std::move(parallel)}}},
             {"value", "{{ vars.item }}"}};
    args.update(more);
    return args;
  }

  // Runs the loop step once, as the step execution hands it over: under its family, whose mutex
  // the caller holds, with the settings read from the stored step.
  StepOutcome loop(base::Deadline deadline = {}) {
    std::unique_ptr<models::Family> family =
        models::Family::open(world.database, run_id, std::chrono::seconds(10));
    const std::scoped_lock held(family->mutex());
    models::Run& run = family->run(run_id);
    models::Step& step = run.step(step_id);
    const std::optional<LoopSettings> settings = LoopSettings::read(step.args);
    if (!settings || !settings->loops(step.func)) throw std::logic_error("no loop");
    const environment::Expansion expansion{
        .services = world.services, .jinja = *jinja, .deadline = deadline, .db = &family->db()};
    builtins::StepContext context{.services = world.services,
                                  .family = *family,
                                  .run = run,
                                  .step = step,
                                  .deadline = deadline,
                                  .expansion = &expansion};
    StepOutcome outcome = for_each(*settings, *table.find(step.func), context);
    family->commit_or_stop();
    return outcome;
  }

  std::vector<models::Step> iterations() { return models::iterations_of(observer, step_id); }
  Value stored_loop_settings() { return stored(step_id).args["for_each"]; }

  io::Connection witness{::test::slot().database_url};
  models::RunId run_id;
  models::StepId step_id;
  std::mutex mutex;
  std::condition_variable wake;
  bool early_done = false;
  // Guarded by the family's mutex.
  List completed;
};

TEST_F(Loops, RunTheItemsWhoseConditionHoldsInItemOrder) {
  store(
      "echo",
      {{"for_each", Map{{"item", "{{ vars.numbers }}"}, {"condition", "{{ vars.item % 2 == 0 }}"}}},
       {"value", "{{ vars.item * 10 }}"}},
      {{"numbers", List{1, 2, 3, 4}}});
  const StepOutcome outcome = loop();
  EXPECT_EQ(outcome.result, Value(List{20, 40}));
  EXPECT_FALSE(outcome.awaiting);
  const std::vector<models::Step> records = iterations();
  ASSERT_EQ(records.size(), 4U);
  for (const models::Step& record : records) {
    EXPECT_EQ(record.status, Status::finished);
    EXPECT_FALSE(record.workflow);
    EXPECT_EQ(record.name, "loop");
    EXPECT_EQ(record.func, "echo");
  }
  EXPECT_EQ(records[0].result, Value(Map{}));
  EXPECT_EQ(records[1].result, Value(20));
}

TEST_F(Loops, TheEnginesKeysReplaceArgumentsOfTheirNames) {
  store("capture", loop_args(List{7}, {{"step_id", 1},
                                       {"wf_id", 2},
                                       {"child_step_id", 3},
                                       {"env", Map{{"auth_info", "forged"}}},
                                       {"when", "{{ true }}"},
                                       {"message", Map{}}}));
  const StepOutcome outcome = loop();
  ASSERT_EQ(outcome.result.items().size(), 1U);
  const Value& seen = outcome.result.items()[0];
  EXPECT_EQ(seen["step_id"], Value(step_id));
  EXPECT_EQ(seen["child_step_id"], Value(iterations().at(0).id));
  EXPECT_EQ(seen["wf_id"], Value(run_id));
  EXPECT_EQ(seen["env_is_the_runs"], Value(true));
  EXPECT_EQ(seen["iteration"], Value(true));
  EXPECT_EQ(seen["names"], Value(List{"child_step_id", "env", "step_id", "value", "wf_id"}));
}

TEST_F(Loops, CommitBeforeEachItemsCall) {
  store("observe", loop_args(List{"a", "b", "c"}));
  EXPECT_EQ(loop().result, Value(List{0, 1, 2}));
}

TEST_F(Loops, AWaitingItemKeepsTheLoopsPlaceAndItsResults) {
  store("wait_at", loop_args(List{1, 2, 3, 4, 5}, {{"wait_on", 3}}));
  StepOutcome outcome = loop();
  EXPECT_EQ(outcome.result, Value(List{1, 2, 3}));
  EXPECT_TRUE(outcome.awaiting);
  EXPECT_EQ(stored_loop_settings()["start_index"], Value(3));
  EXPECT_EQ(stored_loop_settings()["loop_items_len"], Value(5));
  EXPECT_EQ(status(step_id), Status::awaiting);
  ASSERT_EQ(iterations().size(), 3U);
  EXPECT_EQ(iterations()[2].status, Status::awaiting);

  // The answer reaches the waiting item; the loop goes on behind it with all results.
  observer.execute(
      "UPDATE workflow_step SET result = '\"answered\"', status = 'finished' "
      "WHERE id = $1",
      {iterations()[2].id});
  outcome = loop();
  EXPECT_EQ(outcome.result, Value(List{1, 2, "answered", 4, 5}));
  EXPECT_FALSE(outcome.awaiting);
  EXPECT_EQ(iterations().size(), 5U);
  EXPECT_FALSE(stored_loop_settings().contains("start_index"));
  EXPECT_FALSE(stored_loop_settings().contains("loop_items_len"));
  EXPECT_FALSE(stored(step_id).data.contains("kept_iterations"));

  // Run again, the loop starts from its first item.
  outcome = loop();
  EXPECT_EQ(outcome.result, Value(List{1, 2, 3}));
  EXPECT_TRUE(outcome.awaiting);
}

TEST_F(Loops, AWaitingConnectorItemStopsNothing) {
  store("connector", loop_args(List{1, 2, 3}, {{"wait_on", 2}}));
  const StepOutcome outcome = loop();
  EXPECT_EQ(outcome.result, Value(List{1, 2, 3}));
  EXPECT_TRUE(outcome.awaiting);
  EXPECT_FALSE(stored_loop_settings().contains("start_index"));
}

TEST_F(Loops, TakeOnlyAListOfItems) {
  const Map env{{"map", Map{{"a", 1}}}, {"text", "[1, 2]"}, {"words", "a, b"}};
  store("echo", loop_args("{{ vars.text }}"), env);
  EXPECT_EQ(loop().result, Value(List{1, 2}));

  store("echo", loop_args(List{}), env);
  EXPECT_EQ(loop().result, Value(List{}));
  EXPECT_TRUE(iterations().empty());

  for (const Value& items : {Value("{{ vars.map }}"), Value("{{ vars.words }}"), Value(5)}) {
    store("echo", loop_args(items), env);
    try {
      loop();
      ADD_FAILURE() << items;
    } catch (const base::Error& error) {
      EXPECT_EQ(error.kind(), "InvalidInputData") << items;
      EXPECT_THAT(error.what(), HasSubstr("QK-WF-3: Invalid format of value for for_each loop"));
    }
    EXPECT_TRUE(iterations().empty());
  }
}

TEST_F(Loops, ASequentialFailureStopsTheLoopAtOnce) {
  store("fail_on", loop_args(List{1, 2, 3}, {{"fail_on", List{2}}}));
  EXPECT_THROW(loop(), base::Error);
  EXPECT_EQ(iterations().size(), 2U);
  EXPECT_FALSE(stored_loop_settings().contains("start_index"));
}

TEST_F(Loops, AStoppedRunEndsTheLoopAtTheNextCommit) {
  for (const bool parallel : {false, true}) {
    store("stop_run", loop_args(List{1, 2, 3, 4}, {}, parallel));
    EXPECT_THROW(loop(), models::RunStopped) << parallel;
    if (!parallel) {
      EXPECT_EQ(iterations().size(), 2U);
    }
  }
}

TEST_F(Loops, InParallelGiveResultsInItemOrderWhateverOrderTheyEndIn) {
  store("rendezvous", loop_args(List{"late", "early"}, {}, true));
  EXPECT_EQ(loop().result, Value(List{"late", "early"}));
  EXPECT_EQ(Value(completed), Value(List{"early", "late"}));
}

TEST_F(Loops, InParallelShareTheRunUnderTheFamilysMutex) {
  List items;
  for (int each = 0; each < 40; ++each) items.emplace_back(each);
  store("yield_and_set", loop_args(items, {}, true));
  EXPECT_EQ(loop().result, Value(items));
  const Value env = stored(run_id).env;
  for (int each = 0; each < 40; ++each) EXPECT_EQ(env["v" + std::to_string(each)], Value(each));
  EXPECT_EQ(iterations().size(), 40U);
}

TEST_F(Loops, InParallelAWaitingItemStopsNothingAndKeepsNoPlace) {
  store("wait_at", loop_args(List{1, 2, 3}, {{"wait_on", 2}}, true));
  const StepOutcome outcome = loop();
  EXPECT_EQ(outcome.result, Value(List{1, 2, 3}));
  EXPECT_TRUE(outcome.awaiting);
  EXPECT_FALSE(stored_loop_settings().contains("start_index"));
  EXPECT_EQ(status(step_id), Status::awaiting);
}

TEST_F(Loops, InParallelEveryItemRunsBeforeTheFirstFailureIsThrown) {
  store("fail_on", loop_args(List{1, 2, 3, 4}, {{"fail_on", List{2, 3}}}, true));
  try {
    loop();
    ADD_FAILURE();
  } catch (const base::Error& error) {
    EXPECT_STREQ(error.what(), "item 2");
  }
  EXPECT_EQ(iterations().size(), 4U);
}

TEST_F(Loops, StartNoItemOnceTheSoftTimeLimitHasPassed) {
  for (const bool parallel : {false, true}) {
    store("echo", loop_args(List{1, 2, 3}, {}, parallel));
    EXPECT_THROW(loop(base::Deadline::after(base::Duration::zero())), base::SoftTimeLimitExceeded);
    EXPECT_TRUE(iterations().empty()) << parallel;
  }
}

TEST_F(Loops, AreStoredAsTheLoopStepsResultByTheEngine) {
  const auto run = test::Playbook()
                       .step("start", "no_op")
                       .step("loop", "echo", loop_args(List{1, 2}, {}, true))
                       .chain({"start", "loop"})
                       .store(db);
  execute(run.run);
  EXPECT_EQ(stored(run["loop"]).result, Value(List{1, 2}));
  EXPECT_EQ(stored(run.run).status, Status::finished);
}

}  // namespace
}  // namespace workflow::eval
