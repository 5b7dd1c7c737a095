#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "workflow/eval/fixture.h"
#include "workflow/models/status.h"
#include "workflow/utility/exception.h"

namespace workflow::eval::testing {
namespace {

using models::Status;

// Counts its calls; "fail_on" and "wait_on" name the calls that fail or wait.
class DoUntil : public Engine {
 protected:
  DoUntil() {
    define("count", [this](builtins::StepCall& call) -> builtins::StepReturn {
      const std::int64_t n = ++calls_;
      if (!call.kwargs.contains("step_id") || !call.kwargs.contains("wf_id")) ++without_ids_;
      const base::Value& fail_on = call.argument("fail_on");
      if (fail_on.is_list()) {
        for (const base::Value& each : fail_on.as_list()) {
          if (each == base::Value(n))
            throw base::Error("RuntimeError", "call " + std::to_string(n));
        }
      }
      base::Value result = base::Map{{"n", n}};
      if (call.argument("wait_on") == base::Value(n)) return builtins::StepOutcome{result, true};
      return result;
    });
  }

  models::RunId counting(base::Map until, const base::Map& more = {}) {
    base::Map args{{"do_until", std::move(until)}};
    args.update(more);
    return Playbook().step("start", "count", std::move(args)).chain({"start", "after"}).store(db);
  }

  std::int64_t calls_ = 0;
  int without_ids_ = 0;
};

TEST_F(DoUntil, RepeatsUntilTheConditionOnItsOwnResultHolds) {
  struct Case {
    std::string condition;
    std::int64_t calls;
  };
  for (const Case& each :
       {Case{"{{ vars.result.n >= 10 }}", 3}, Case{"{{ vars.result.n >= 2 }}", 2}, Case{"", 1}}) {
    calls_ = 0;
    const models::RunId id =
        counting({{"condition", each.condition}, {"retries", "3"}, {"delay", 0}});
    evaluate(id);
    const Stored run = stored(id);
    EXPECT_EQ(calls_, each.calls) << each.condition;
    EXPECT_EQ(run.step("start").result, base::Value(base::Map{{"n", each.calls}}));
    EXPECT_EQ(run.status("start"), Status::finished);
    EXPECT_EQ(run.status("after"), Status::finished);
  }
  EXPECT_EQ(without_ids_, 0);
}

TEST_F(DoUntil, TheStatusFollowsTheLastCall) {
  struct Case {
    base::List fail_on;
    Status status;
  };
  for (const Case& each : {Case{{3}, Status::finished_with_error}, Case{{1}, Status::finished},
                           Case{{1, 2, 3}, Status::finished_with_error}}) {
    calls_ = 0;
    const models::RunId id = counting({{"condition", "{{ false }}"}, {"retries", 3}, {"delay", 0}},
                                      {{"ignore_errors", true}, {"fail_on", each.fail_on}});
    evaluate(id);
    EXPECT_EQ(calls_, 3);
    EXPECT_EQ(stored(id).status("start"), each.status) << base::Value(each.fail_on).repr();
  }
}

TEST_F(DoUntil, ARepetitionThatWaitsEndsTheRetries) {
  const models::RunId id = counting(
      {{"condition", "{{ vars.result.n >= 10 }}"}, {"retries", 5}, {"delay", 0}}, {{"wait_on", 2}});
  evaluate(id);
  const Stored run = stored(id);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(run.status("start"), Status::awaiting);
  EXPECT_EQ(run.run.status, Status::awaiting);
  EXPECT_EQ(run.status("after"), Status::incipient);
}

TEST_F(DoUntil, ALongDelayHandsTheStepToAContinuation) {
  const models::RunId id = counting(
      {{"condition", "{{ vars.result.n >= 10 }}"}, {"retries", 3}, {"delay", "{{ 60 + 60 }}"}});
  const builtins::StepReturn parked = evaluate(id);
  ASSERT_TRUE(std::holds_alternative<builtins::StepOutcome>(parked));
  EXPECT_TRUE(std::get<builtins::StepOutcome>(parked).awaiting);
  Stored run = stored(id);
  // The step and its run wait for the next try, as for any wait.
  EXPECT_EQ(run.status("start"), Status::awaiting);
  EXPECT_EQ(run.run.status, Status::awaiting);
  EXPECT_EQ(run.step("start").args["do_until"]["retries"], base::Value(2));
  EXPECT_EQ(run.step("start").args["do_until"]["delay"], base::Value(120));
  EXPECT_EQ(run.step("start").args["do_until"]["condition"],
            base::Value("{{ vars.result.n >= 10 }}"));
  const io::Result queued = db.execute(
      "SELECT count(*) FROM voskel_outbox WHERE body LIKE '%workflow.tasks.eval_task%' "
      "AND due > now() + interval '100 seconds'");
  EXPECT_EQ(queued.scalar().integer(), 1);
  const models::StepId step = run.step("start").id;
  EXPECT_EQ(db.execute("SELECT body::json->'args' FROM voskel_outbox").scalar().json(),
            base::Value(base::List{id.value, step.value}));
  // Nothing but the continuation that names the step goes on from there.
  const builtins::StepReturn early = evaluate(id);
  EXPECT_TRUE(std::holds_alternative<base::Value>(early) && std::get<base::Value>(early).is_null());
  EXPECT_EQ(calls_, 1);

  // The continuation runs the step again, one try fewer each time.
  evaluate(id, step);
  run = stored(id);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(run.step("start").args["do_until"]["retries"], base::Value(1));
  EXPECT_EQ(run.status("start"), Status::awaiting);
  evaluate(id, step);
  run = stored(id);
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(run.status("start"), Status::finished);
  EXPECT_EQ(run.run.status, Status::finished);
}

TEST_F(DoUntil, AMarkOfANextTryThatNeverCameIsSpentWhenTheStepRunsAgain) {
  // As a run that ended while its step waited for its next try leaves the step, once retried.
  const models::RunId id = counting({{"condition", "{{ true }}"}, {"delay", 0}}, {{"wait_on", 1}});
  db.execute("UPDATE workflow_step SET data = '{\"retry_due\": true}' WHERE workflow_id = $1",
             {id.value});
  evaluate(id);
  ASSERT_EQ(stored(id).status("start"), Status::awaiting);
  // Its wait ends as any other: the step finishes, and is not called again.
  evaluate(id, stored(id).step("start").id);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(stored(id).status("start"), Status::finished);
  EXPECT_EQ(stored(id).status("after"), Status::finished);
}

TEST_F(DoUntil, ADelayIsRequired) {
  const models::RunId id = counting({{"condition", "{{ false }}"}, {"retries", 2}});
  EXPECT_THROW(evaluate(id), utility::QKWorkflowException);
}

}  // namespace
}  // namespace workflow::eval::testing
