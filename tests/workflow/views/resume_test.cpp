#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "support/threads.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/models/workflow_input.h"
#include "workflow/utility/record_keys.h"

BRIMOR_CONCURRENT_TESTS("Resume.OfTwoAnswersAtOnceExactlyOneCountsAndAnEarlyOneWaits");

namespace workflow::views::tests {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using models::Step;
using models::Workflow;
using ::testing::HasSubstr;

constexpr std::string_view kAlready =
    "QK-WF-48: The workflow 'remote flow' has already been resumed";
constexpr std::string_view kResumed = "QK-WF-47: Workflow 'remote flow' resumed.";

class Resume : public ApiTest {
 protected:
  struct Waiting {
    Workflow run;
    Step remote;
    Step next;
  };

  // A run that waits at "remote", with "next" behind it.
  Waiting waiting(Map args = {}, Workflow made = {}) {
    Waiting on;
    made.name = "remote flow";
    made.status = Status::awaiting;
    if (!made.task_id) made.task_id = "task-7";
    if (made.env.is_map() && made.env.as_map().empty()) made.env = Map{{"keep", 1}};
    on.run = run(std::move(made));
    on.remote = step(on.run, "remote",
                     {.func = "remote_workflow_reference",
                      .args = std::move(args),
                      .status = Status::awaiting,
                      .template_iri = "/steps/remote"});
    on.next = step(on.run, "next", {.template_iri = "/steps/next"});
    models::link(db_, on.remote, on.next);
    return on;
  }

  Answer resume(models::RunId run, Map body) {
    return call("POST",
                "/wf/api/workflows/" +
                    utility::encrypt(world_.settings, utility::KeyOf::run, run.value) + "/resume/",
                base::to_json(Value(std::move(body))));
  }
  Answer resume(const Waiting& on, Map body) {
    body.set_default("step_id", on.remote.id);
    return resume(on.run.id, std::move(body));
  }

  Step load(const Step& step) { return models::load_step(db_, step.id); }
  Workflow load(const Workflow& run) { return models::load_run(db_, run.id); }
  // The continuations that wait for their start time.
  std::int64_t delayed() {
    return db_.execute("SELECT count(*) FROM voskel_outbox WHERE due > now()").scalar().integer();
  }
};

TEST_F(Resume, TheDeliveredResultFinishesTheStepAndTheRunGoesOn) {
  const Waiting on = waiting();
  const Answer answered = resume(on, {{"remote_result", Map{{"found", 3}}}});
  ASSERT_EQ(answered.status, 200) << answered.json;
  EXPECT_EQ(answered.json["message"], Value(kResumed));
  const Step remote = load(on.remote);
  EXPECT_EQ(remote.status, Status::finished);
  EXPECT_EQ(remote.result, Value(Map{{"found", 3}}));
  EXPECT_TRUE(remote.completed.has_value());
  const Workflow after = load(on.run);
  EXPECT_EQ(after.status, Status::active);
  EXPECT_EQ(after.env["result"], Value("dqv_steps_result.remote"));
  EXPECT_EQ(after.env["keep"], Value(1));
  const std::vector<voskel::TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].name, "workflow.tasks.eval_task");
  EXPECT_EQ(Value(messages[0].args), Value(List{on.run.id.value}));
  EXPECT_EQ(messages[0].task_id, "task-7");

  // Once it has been answered, the step takes no other answer.
  const Answer again = resume(on, {{"remote_result", "other"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json["message"], Value(kAlready));
  EXPECT_EQ(load(on.remote).result, Value(Map{{"found", 3}}));
  EXPECT_EQ(queued().size(), 1U);

  // Without a usable "remote_result" the body is the result.
  const Waiting bare = waiting();
  ASSERT_EQ(resume(bare, {{"remote_result", Map{}}, {"note", "x"}}).status, 200);
  EXPECT_EQ(load(bare.remote).result,
            Value(Map{{"remote_result", Map{}}, {"note", "x"}, {"step_id", bare.remote.id}}));
}

TEST_F(Resume, AnswersThatCannotBeUsedChangeNothing) {
  const Waiting on = waiting();
  const Waiting other = waiting();
  const Waiting loop = waiting({{"for_each", Map{{"item", List{1}}, {"parallel", true}}}});
  const Step turn = iteration(loop.remote, {.status = Status::awaiting});
  const struct {
    const char* what;
    Map body;
    int status;
    std::string message;
  } cases[] = {
      {"an unknown status", {{"remote_status", "done"}}, 400, "remote_status"},
      {"a status that is no text", {{"remote_status", 3}}, 400, "remote_status"},
      {"a status that waits again", {{"remote_status", "awaiting"}}, 400, "remote_status"},
      {"a decision that is no JSON",
       {{"task_data", Map{{"tasktype", "decision_task"}, {"taskdata", "{not json"}}}},
       400,
       "taskdata"},
      {"a decision that is no object",
       {{"task_data", Map{{"tasktype", "decision_task"}, {"taskdata", "[1]"}}}},
       400,
       "taskdata"},
      {"a decision without taskdata",
       {{"task_data", Map{{"tasktype", "decision_task"}}}},
       400,
       "taskdata"},
      {"a step of another run", {{"step_id", other.remote.id}}, 200, std::string(kAlready)},
      {"no step", {{"step_id", Value()}}, 200, std::string(kAlready)},
      {"an iteration of another step", {{"child_step_id", turn.id}}, 200, std::string(kAlready)},
  };
  for (const auto& each : cases) {
    const Answer answered = resume(on, each.body);
    EXPECT_EQ(answered.status, each.status) << each.what;
    EXPECT_THAT(answered.json["message"].text(), HasSubstr(each.message)) << each.what;
  }
  for (const Waiting* waits : {&on, &other, &loop}) {
    EXPECT_EQ(load(waits->remote).status, Status::awaiting);
    EXPECT_EQ(load(waits->run).status, Status::awaiting);
  }
  EXPECT_EQ(load(turn).status, Status::awaiting);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(call("POST", "/wf/api/workflows/1234/resume/", "{}").status, 404);
}

TEST_F(Resume, ADeliveredFailureEndsTheRunAndReachesWhatWaitsOnIt) {
  test::bind_queue(world_.settings.remote_response.exchange, "test.peer.answers",
                   world_.settings.remote_response.routing_key);
  // A parent waits on the child run that waits for the peer; the child was asked for by a peer.
  const Workflow parent = run({.name = "parent", .status = Status::awaiting});
  const Step calling =
      step(parent, "calling", {.func = "workflow_reference", .status = Status::awaiting});
  const Waiting on =
      waiting({}, {.env = Map{{"keep", 1}},
                   .peer_details = Map{{"source", "tenant-a"}, {"peer_wf_id", 41}, {"step_id", 42}},
                   .parent_wf = parent.id,
                   .parent = calling.id});
  // A sibling branch of the run waits for a person meanwhile.
  const Step ask = step(on.run, "ask", {.func = "manual_input", .status = Status::awaiting});
  const models::WorkflowInput input =
      models::insert(db_, models::WorkflowInput{.workflow = on.run.id, .step_id = ask.id});
  const Answer answered =
      resume(on, {{"remote_status", "failed"}, {"remote_result", Map{{"Error message", "boom"}}}});
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.json["message"], Value(kResumed));
  EXPECT_EQ(load(on.remote).status, Status::failed);
  EXPECT_EQ(load(on.run).status, Status::failed);
  EXPECT_EQ(load(calling).status, Status::failed);
  EXPECT_EQ(load(parent).status, Status::failed);
  EXPECT_EQ(load(parent).result["Error message"], Value("boom"));
  EXPECT_EQ(load(ask).status, Status::terminated);
  EXPECT_FALSE(models::find_input(db_, input.id).has_value());
  EXPECT_TRUE(queued().empty());

  io::RabbitMQConsumer answers(world_.settings.broker_url, {.name = "test.peer.answers"}, 10);
  const auto delivery = answers.next(std::chrono::seconds(5));
  ASSERT_TRUE(delivery.has_value());
  const Value peer = base::parse_json(delivery->body);
  EXPECT_EQ(peer["status"], Value("failed"));
  EXPECT_EQ(peer["destination"], Value("tenant-a"));
  EXPECT_EQ(peer["peer_wf_id"], Value(41));
  EXPECT_EQ(peer["step_id"], Value(42));

  // A child started as a task of its own is no part of its caller's run: its failure stays there.
  const Workflow other = run({.name = "other parent", .status = Status::active});
  const Step started = step(other, "started", {.func = "workflow_reference"});
  const Waiting async = waiting(
      {}, {.tags = std::string(models::ASYNC_WF_TAG), .parent_wf = other.id, .parent = started.id});
  ASSERT_EQ(resume(async, {{"remote_status", "failed"}}).status, 200);
  EXPECT_EQ(load(async.run).status, Status::failed);
  EXPECT_EQ(load(started).status, Status::incipient);
  EXPECT_EQ(load(other).status, Status::active);

  // A step that tolerates errors ends with one and the run goes on.
  const Waiting tolerant = waiting({{"ignore_errors", true}});
  ASSERT_EQ(resume(tolerant, {{"remote_status", "failed"}}).status, 200);
  EXPECT_EQ(load(tolerant.remote).status, Status::finished_with_error);
  EXPECT_EQ(load(tolerant.run).status, Status::active);
  EXPECT_EQ(queued().size(), 1U);
}

TEST_F(Resume, ADeliveredFailureReachesEveryLevelAboveAsItCameOrStopsAtACallThatToleratesIt) {
  // top → "outer" → middle → "inner" → the run that waits for the peer; top also asks a person.
  const Workflow top = run({.name = "top", .status = Status::awaiting});
  const Step outer = step(top, "outer", {.func = "workflow_reference", .status = Status::awaiting});
  const Step ask = step(top, "ask", {.func = "manual_input", .status = Status::awaiting});
  const models::WorkflowInput input =
      models::insert(db_, models::WorkflowInput{.workflow = top.id, .step_id = ask.id});
  const Workflow middle =
      run({.name = "middle", .status = Status::awaiting, .parent_wf = top.id, .parent = outer.id});
  const Step inner =
      step(middle, "inner", {.func = "workflow_reference", .status = Status::awaiting});
  const Waiting on = waiting({}, {.parent_wf = middle.id, .parent = inner.id});
  const Value delivered = Map{{"reason", "quota exceeded"}};
  ASSERT_EQ(resume(on, {{"remote_status", "failed"}, {"remote_result", delivered}}).status, 200);
  for (const Step& each : {on.remote, inner, outer}) {
    EXPECT_EQ(load(each).status, Status::failed) << each.name;
    EXPECT_EQ(load(each).result, delivered) << each.name;
  }
  for (const Workflow& each : {on.run, middle, top}) {
    EXPECT_EQ(load(each).status, Status::failed) << each.name;
    EXPECT_EQ(load(each).result, delivered) << each.name;
  }
  EXPECT_EQ(load(ask).status, Status::terminated);
  EXPECT_FALSE(models::find_input(db_, input.id).has_value());
  EXPECT_TRUE(queued().empty());

  // A failed item fails its loop, and the items that still wait end with it.
  const Waiting loop = waiting({{"for_each", Map{{"item", List{1, 2}}, {"parallel", true}}}});
  const Step failing = iteration(loop.remote, {.status = Status::awaiting});
  const Step other = iteration(loop.remote, {.status = Status::awaiting});
  ASSERT_EQ(resume(loop, {{"child_step_id", failing.id}, {"remote_status", "failed"}}).status, 200);
  EXPECT_EQ(load(loop.remote).status, Status::failed);
  EXPECT_EQ(load(loop.run).status, Status::failed);
  EXPECT_EQ(load(other).status, Status::terminated);

  // A call that tolerates errors takes the failure as its error, and its run goes on.
  const Workflow calling = run({.name = "calling", .status = Status::awaiting, .task_id = "t-9"});
  const Step tolerant = step(calling, "tolerant",
                             {.func = "workflow_reference",
                              .args = Map{{"ignore_errors", true}},
                              .status = Status::awaiting});
  const Waiting below = waiting({}, {.parent_wf = calling.id, .parent = tolerant.id});
  ASSERT_EQ(resume(below,
                   {{"remote_status", "failed"}, {"remote_result", Map{{"Error message", "boom"}}}})
                .status,
            200);
  EXPECT_EQ(load(below.run).status, Status::failed);
  EXPECT_EQ(load(tolerant).status, Status::finished_with_error);
  EXPECT_EQ(load(tolerant).result, Value(Map{{"Error message", "boom"},
                                             {"failed_workflow_id", below.run.id},
                                             {"failed_step_id", below.remote.id}}));
  EXPECT_EQ(load(calling).status, Status::active);
  const std::vector<voskel::TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(Value(messages[0].args), Value(List{calling.id.value}));
}

TEST_F(Resume, EveryIterationOfAParallelLoopKeepsItsAnswer) {
  const Waiting on = waiting({{"for_each", Map{{"item", List{1, 2}}, {"parallel", true}}}});
  const Step first = iteration(on.remote, {.status = Status::awaiting});
  const Step second = iteration(on.remote, {.status = Status::awaiting});

  // A peer's answers name no iteration: they go to the iterations in turn.
  const Answer one = resume(on, {{"remote_result", "one"}});
  EXPECT_EQ(one.json["message"],
            Value("QK-WF-44: Awaiting for one or more loop iterations to finish"));
  EXPECT_EQ(load(first).result, Value("one"));
  EXPECT_EQ(load(first).status, Status::finished);
  EXPECT_EQ(load(second).status, Status::awaiting);
  EXPECT_EQ(load(on.remote).status, Status::awaiting);
  EXPECT_EQ(load(on.run).status, Status::awaiting);
  EXPECT_TRUE(queued().empty());

  const Answer two =
      resume(on, {{"remote_result", "two"}, {"remote_status", "finished_with_error"}});
  EXPECT_EQ(two.json["message"], Value(kResumed));
  EXPECT_EQ(load(second).result, Value("two"));
  EXPECT_EQ(load(on.remote).status, Status::finished_with_error);
  EXPECT_EQ(load(on.remote).result, Value(List{"one", "two"}));
  EXPECT_EQ(queued().size(), 1U);

  // An iteration that has its answer takes no other.
  const Waiting named = waiting({{"for_each", Map{{"item", List{1, 2}}, {"parallel", true}}}});
  const Step done = iteration(named.remote, {.status = Status::finished});
  iteration(named.remote, {.status = Status::awaiting});
  EXPECT_EQ(resume(named, {{"child_step_id", done.id}}).json["message"], Value(kAlready));
}

TEST_F(Resume, ASequentialLoopGoesOnWithItsItemsLeft) {
  const Waiting on = waiting(
      {{"for_each", Map{{"item", List{1, 2, 3}}, {"start_index", 1}, {"loop_items_len", 3}}}});
  const Step first = iteration(on.remote, {.status = Status::awaiting});
  const Answer answered = resume(on, {{"remote_result", "one"}, {"child_step_id", first.id}});
  EXPECT_EQ(answered.json["message"], Value(kResumed));
  EXPECT_EQ(load(first).status, Status::finished);
  // The walk runs the loop on from its second item.
  const Step loop = load(on.remote);
  EXPECT_EQ(loop.status, Status::active);
  EXPECT_EQ(loop.args["for_each"]["start_index"], Value(1));
  EXPECT_EQ(load(on.run).status, Status::active);
  EXPECT_EQ(queued().size(), 1U);
}

TEST_F(Resume, DoUntilTestsTheDeliveredResult) {
  const Map until{
      {"do_until", Map{{"condition", "{{ vars.result.done }}"}, {"retries", 3}, {"delay", 30}}}};
  const Waiting done = waiting(until);
  ASSERT_EQ(resume(done, {{"remote_result", Map{{"done", true}}}}).status, 200);
  EXPECT_EQ(load(done.remote).status, Status::finished);
  EXPECT_EQ(load(done.remote).args["do_until"]["retries"], Value(3));
  EXPECT_EQ(queued().size(), 1U);

  const Waiting again = waiting(until);
  ASSERT_EQ(resume(again, {{"remote_result", Map{{"done", false}}}}).status, 200);
  const Step retried = load(again.remote);
  EXPECT_EQ(retried.args["do_until"]["retries"], Value(2));
  // The step and its run wait out the delay; the continuation that runs the step again waits in
  // the outbox.
  EXPECT_EQ(retried.status, Status::awaiting);
  EXPECT_EQ(load(again.run).status, Status::awaiting);
  EXPECT_EQ(delayed(), 1);
  EXPECT_EQ(
      db_.execute("SELECT body::json->'args' FROM voskel_outbox WHERE due > now()").scalar().json(),
      Value(List{again.run.id.value, again.remote.id.value}));
}

// A delivered result reads the step's do-until rule as a call whose children ended reads it, and
// as the step's tries read it when it runs through: counts may be templates, a missing delay fails
// the step whether or not a try is due (or ends a tolerant one with the error), and a loop step
// goes over its items, never tries again.
TEST_F(Resume, DoUntilGoesByTheRuleOfEveryStepWhoseWaitEnds) {
  struct Case {
    std::string what;
    Map args;
    Status step;
    Status run;
    // Part of the step's "Error message"; empty: it ended with no error.
    std::string error;
    Value retries;
    std::size_t continued;
  };
  const std::string no_delay = errors::fill(errors::qk_wf_36, {Value("delay")});
  const Map unmet_without_delay{{"condition", "{{ false }}"}, {"retries", 3}};
  const Map met_without_delay{{"condition", "{{ true }}"}, {"retries", 3}};
  const std::vector<Case> cases = {
      {"a try due without a delay",
       {{"do_until", unmet_without_delay}},
       Status::failed,
       Status::failed,
       no_delay,
       Value(3),
       0},
      {"no try due without a delay",
       {{"do_until", met_without_delay}},
       Status::failed,
       Status::failed,
       no_delay,
       Value(3),
       0},
      {"a tolerant step without a delay",
       {{"do_until", unmet_without_delay}, {"ignore_errors", true}},
       Status::finished_with_error,
       Status::active,
       no_delay,
       Value(3),
       1},
      {"counts that are templates",
       {{"do_until",
         Map{{"condition", "{{ false }}"}, {"retries", "{{ 3 }}"}, {"delay", "{{ 0 }}"}}}},
       Status::active,
       Status::active,
       "",
       Value(2),
       1},
      {"a rule that is no map",
       {{"do_until", "again"}},
       Status::failed,
       Status::failed,
       "do_until",
       Value(),
       0},
      {"a loop step",
       {{"do_until", Map{{"condition", "{{ false }}"}, {"retries", 3}, {"delay", 0}}},
        {"for_each", Map{{"item", List{1}}, {"parallel", true}}}},
       Status::finished,
       Status::active,
       "",
       Value(3),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool loop = c.args.contains("for_each");
    const Waiting on = waiting(c.args);
    Map body{{"remote_result", Map{{"done", false}}}};
    if (loop) body.set("child_step_id", iteration(on.remote, {.status = Status::awaiting}).id);
    const std::size_t before = queued().size();
    const Answer answered = resume(on, std::move(body));
    ASSERT_EQ(answered.status, 200) << answered.json;
    const Step after = load(on.remote);
    EXPECT_EQ(after.status, c.step);
    EXPECT_EQ(load(on.run).status, c.run);
    if (c.error.empty()) {
      EXPECT_FALSE(after.result.contains("Error message")) << after.result;
    } else {
      EXPECT_THAT(after.result["Error message"].text(), HasSubstr(c.error));
    }
    EXPECT_EQ(after.args["do_until"]["retries"], c.retries);
    EXPECT_EQ(queued().size() - before, c.continued);
  }
}

TEST_F(Resume, ADecisionTakesItsBranchOrFailsTheRun) {
  const auto decided = [](const std::string& iri) {
    return Map{
        {"task_data",
         Map{{"tasktype", "decision_task"},
             {"taskdata", base::to_json(Value(Map{{"decision_taken", Map{{"step_iri", iri}}}}))}}}};
  };
  Waiting on = waiting();
  Step other = step(on.run, "other", {.template_iri = "/steps/other"});
  models::link(db_, on.remote, other);
  ASSERT_EQ(resume(on, decided("/steps/next")).status, 200);
  EXPECT_EQ(load(on.remote).result["decision_taken"]["step_iri"], Value("/steps/next"));
  EXPECT_EQ(load(on.next).status, Status::incipient);
  EXPECT_EQ(load(other).status, Status::skipped);
  EXPECT_EQ(queued().size(), 1U);

  const Waiting lost = waiting();
  const Answer unmatched = resume(lost, decided("/steps/nowhere"));
  EXPECT_EQ(unmatched.status, 400);
  EXPECT_THAT(unmatched.json["message"].text(), HasSubstr("QK-WF-46"));
  EXPECT_EQ(load(lost.remote).status, Status::failed);
  EXPECT_EQ(load(lost.run).status, Status::failed);
  EXPECT_THAT(load(lost.run).result.text(), HasSubstr("QK-WF-46"));
  EXPECT_EQ(queued().size(), 1U);
}

TEST_F(Resume, OfTwoAnswersAtOnceExactlyOneCountsAndAnEarlyOneWaits) {
  const Waiting on = waiting();
  std::vector<std::string> messages(2);
  {
    std::vector<std::jthread> answering;
    for (std::string& message : messages) {
      answering.emplace_back([&] { message = resume(on, {}).json["message"].text(); });
    }
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{std::string(kResumed), std::string(kAlready)}));
  EXPECT_EQ(queued().size(), 1U);

  // The evaluator holds the family while the step is still running; the answer waits for it.
  Waiting early = waiting();
  db_.execute("UPDATE workflow_step SET status = 'active' WHERE id = $1", {early.remote.id});
  auto family = models::Family::open(world_.database, early.run.id, std::chrono::seconds(5));
  ASSERT_TRUE(family);
  std::string message;
  std::jthread answering([&] { message = resume(early, {}).json["message"].text(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    const std::scoped_lock held(family->mutex());
    family->run(early.run.id).step(early.remote.id).set_status(Status::awaiting);
    ASSERT_EQ(family->commit(), models::Family::Commit::written);
  }
  family.reset();
  answering.join();
  EXPECT_EQ(message, kResumed);
  EXPECT_EQ(load(early.remote).status, Status::finished);
}

}  // namespace
}  // namespace workflow::views::tests
