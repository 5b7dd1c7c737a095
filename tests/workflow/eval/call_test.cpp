#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "standin/standin.h"
#include "support/threads.h"
#include "workflow/eval/fixture.h"
#include "workflow/eval/flow.h"
#include "workflow/models/status.h"
#include "workflow/utility/exception.h"

BRIMOR_CONCURRENT_TESTS("Call.", "ChildCompletion.", "LoopedChildren.");

namespace workflow::eval::testing {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using ::testing::HasSubstr;

// A playbook document as the record API gives it: a trigger step "start" and, when given, a
// step "next" after it with these arguments ("script" names its function).
Value document(const std::string& uuid, Map next = {}, bool active = true) {
  List steps{Map{{"@id", "/api/3/workflow_steps/" + uuid + "-start"}, {"name", "start"}}};
  List routes;
  if (!next.empty()) {
    steps.push_back(Map{{"@id", "/api/3/workflow_steps/" + uuid + "-next"},
                        {"name", "next"},
                        {"arguments", std::move(next)}});
    routes.push_back(Map{{"sourceStep", "/api/3/workflow_steps/" + uuid + "-start"},
                         {"targetStep", "/api/3/workflow_steps/" + uuid + "-next"}});
  }
  return Map{{"@id", "/api/3/workflows/" + uuid},
             {"uuid", uuid},
             {"name", "Playbook " + uuid},
             {"isActive", active},
             {"triggerStep", "/api/3/workflow_steps/" + uuid + "-start"},
             {"steps", std::move(steps)},
             {"routes", std::move(routes)}};
}

Map calling(const std::string& iri) {
  return {{"script", "/api/3/workflow_scripts/call"}, {"workflowReference", iri}};
}

class Call : public Engine {
 protected:
  Call() {
    world.settings.gantrel_url = standin.url();
    world.settings.ref_self_pb_loop_level = 1000;
    add_reference_steps(table);
  }

  void seed(const Value& playbook) { standin.seed("workflows", playbook.as_map()); }
  // Runs stored since the test began.
  std::int64_t runs() { return count() - before; }
  std::int64_t count() { return counted("SELECT count(*) FROM workflow_workflow"); }
  // What a query of one number gives.
  std::int64_t counted(std::string query, std::vector<io::Param> params = {}) {
    return db.execute(std::move(query), std::move(params)).scalar().integer();
  }
  // The id of the last step stored so far: later steps have greater ids.
  std::int64_t last_step() { return counted("SELECT coalesce(max(id), 0) FROM workflow_step"); }
  // The steps stored after `step` that are still active or awaiting.
  std::int64_t open_steps_after(std::int64_t step) {
    return counted(
        "SELECT count(*) FROM workflow_step WHERE id > $1 AND status IN ('active', 'awaiting')",
        {step});
  }
  // The child runs of the step, by ascending id.
  std::vector<models::RunId> children(models::StepId step) {
    std::vector<models::RunId> found;
    for (const auto& row : db.execute(
             "SELECT id FROM workflow_workflow WHERE parent_id = $1 ORDER BY id", {step.value})) {
      found.push_back(row[0].id<models::RunId>());
    }
    return found;
  }
  // The error that the evaluation of the run ends with.
  std::string failure(models::RunId run) {
    try {
      evaluate(run);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  standin::Standin standin{world.settings};
  const std::int64_t before = count();
};

TEST_F(Call, RunsTheChildInlineWithAnEnvironmentOfItsOwn) {
  seed(document("child",
                {{"script", "/api/3/workflow_scripts/echo"}, {"seen", "{{ vars.colour }}"}}));
  const models::RunId parent = Playbook()
                                   .env(Map{{"currentUser", "ana"},
                                            {"auth_info", Map{{"user", "u-1"}}},
                                            {"request", Map{{"data", 1}}},
                                            {"secret", 2}})
                                   .step("start")
                                   .step("call", "call",
                                         Map{{"workflowReference", "/api/3/workflows/child"},
                                             {"colour", "red"},
                                             {"pass_parent_env", "yes"},
                                             {"allow_reference_inactive", true}})
                                   .chain({"start", "call"})
                                   .store(db);
  evaluate(parent);

  const Stored caller = stored(parent);
  EXPECT_EQ(caller.run.status, Status::finished);
  EXPECT_EQ(caller.status("call"), Status::finished);
  const std::vector<models::RunId> made = children(caller.step("call").id);
  ASSERT_EQ(made.size(), 1U);
  const Stored child = stored(made[0]);
  EXPECT_EQ(child.run.status, Status::finished);
  EXPECT_EQ(child.run.parent_wf, parent);
  EXPECT_EQ(child.run.task_id, caller.run.task_id);
  EXPECT_EQ(child.step("next").result["seen"], Value("red"));
  const Value& env = child.run.env;
  EXPECT_EQ(env["currentUser"], Value("ana"));
  EXPECT_EQ(env["colour"], Value("red"));
  // Only true itself asks for the parent's environment.
  EXPECT_EQ(env["pass_parent_env"], Value("yes"));
  EXPECT_FALSE(env.contains("secret"));
  EXPECT_FALSE(env.contains("request") && env["request"].truthy());
  EXPECT_EQ(env["allow_reference_inactive"], Value(false));
  EXPECT_EQ(env["auth_info"], Value(Map{{"user", "u-1"}}));
}

TEST_F(Call, ALoopFetchesItsPlaybookOnceForAllItsItems) {
  seed(document("child", {{"script", "/api/3/workflow_scripts/echo"}, {"seen", "{{ vars.n }}"}}));
  for (const bool parallel : {false, true}) {
    standin.clear_requests();
    Map args = calling("/api/3/workflows/child");
    args.set("n", "{{ vars.item }}");
    args.set("for_each", Map{{"item", List{1, 2, 3}}, {"parallel", parallel}});
    const models::RunId parent = Playbook().step("call", "call", std::move(args)).store(db);
    evaluate(parent);

    const Stored caller = stored(parent);
    EXPECT_EQ(caller.status("call"), Status::finished) << parallel;
    std::size_t fetches = 0;
    for (const standin::Received& request : standin.requests()) {
      if (request.target.starts_with("/api/query/workflows")) ++fetches;
    }
    EXPECT_EQ(fetches, 1U) << parallel;
    // Every item's child has an environment of its own.
    std::vector<Value> seen;
    for (const models::RunId child : children(caller.step("call").id)) {
      seen.push_back(stored(child).step("next").result["seen"]);
    }
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre(Value(1), Value(2), Value(3))) << parallel;
  }
}

TEST_F(Call, AChildGivenAsItsDefinitionKeepsItsTemplatesForItsOwnEnvironment) {
  const Value child =
      document("child", {{"script", "/api/3/workflow_scripts/echo"}, {"seen", "{{ vars.n }}"}});
  const struct {
    const char* name;
    Map more;
    std::vector<Value> seen;
  } cases[] = {
      {"once", {{"n", 5}}, {Value(5)}},
      {"in a loop",
       {{"n", "{{ vars.item }}"}, {"for_each", Map{{"item", List{1, 2}}, {"parallel", false}}}},
       {Value(1), Value(2)}},
  };
  for (const auto& each : cases) {
    Map args{{"script", "/api/3/workflow_scripts/call"}, {"workflowReference", child}};
    args.update(each.more);
    const models::RunId parent = Playbook().step("call", "call", std::move(args)).store(db);
    evaluate(parent);
    const Stored caller = stored(parent);
    EXPECT_EQ(caller.status("call"), Status::finished) << each.name;
    std::vector<Value> seen;
    for (const models::RunId made : children(caller.step("call").id)) {
      seen.push_back(stored(made).step("next").result["seen"]);
    }
    EXPECT_EQ(seen, each.seen) << each.name;
  }
}

TEST_F(Call, CopiesTheParentEnvironmentWhenAsked) {
  const Value child = document("child", {{"script", "/api/3/workflow_scripts/echo"}});
  for (const bool setting : {false, true}) {
    world.settings.copy_env_for_reference_workflow = setting;
    Map args{{"workflowReference", child}};
    if (!setting) args.set("pass_parent_env", true);
    const models::RunId parent = Playbook()
                                     .env(Map{{"request", Map{{"data", 1}}}, {"secret", 2}})
                                     .step("call", "call", args)
                                     .store(db);
    evaluate(parent);
    const std::vector<models::RunId> made = children(stored(parent).step("call").id);
    ASSERT_EQ(made.size(), 1U);
    const Value& env = stored(made[0]).run.env;
    EXPECT_EQ(env["secret"], Value(2)) << setting;
    EXPECT_EQ(env["request"], Value(Map{{"data", 1}})) << setting;
    EXPECT_TRUE(env.contains("currentUser"));
  }
}

TEST_F(Call, RefusesAnInactivePlaybook) {
  Value child = document("dormant", {}, false);
  child.as_map().erase("isActive");
  const models::RunId parent =
      Playbook().step("call", "call", Map{{"workflowReference", child}}).store(db);
  EXPECT_THAT(failure(parent), HasSubstr("QK-WF-11: Child playbook is inactive. Activate the "
                                         "referenced playbook Playbook dormant."));
  EXPECT_EQ(runs(), 1);
}

TEST_F(Call, APlaybookThatCallsItselfStopsAtTheLevelLimit) {
  world.settings.ref_self_pb_loop_level = 2;
  seed(document("self", calling("/api/3/workflows/self")));
  const models::RunId parent =
      Playbook()
          .step("call", "call", Map{{"workflowReference", "/api/3/workflows/self"}})
          .store(db);
  const std::string error = failure(parent);
  EXPECT_THAT(error, HasSubstr("QK-WF-52: Possible infinite recursion detected. Aborting after a "
                               "depth of 2 runs referencing the same playbook."));
  // The caller, then the playbook at levels 0, 1 and 2.
  EXPECT_EQ(runs(), 4);

  world.settings.ref_self_pb_loop_level = 0;
  EXPECT_THAT(failure(Playbook().step("call", "call", Map{{"workflowReference", "/x"}}).store(db)),
              HasSubstr("depth of 0 runs"));
  EXPECT_EQ(runs(), 5);
}

TEST_F(Call, PlaybooksThatCallEachOtherStopAtTheInlineDepthLimit) {
  seed(document("ping", calling("/api/3/workflows/pong")));
  seed(document("pong", calling("/api/3/workflows/ping")));
  const models::RunId parent =
      Playbook()
          .step("call", "call", Map{{"workflowReference", "/api/3/workflows/ping"}})
          .store(db);
  EXPECT_THAT(failure(parent), HasSubstr("QK-WF-52: "));
  EXPECT_EQ(runs(), 49);
}

TEST_F(Call, QueuesTheChildAsATaskOfItsOwn) {
  world.settings.enable_priority = true;
  const models::RunId parent =
      Playbook()
          .env(Map{{"auth_info", Map{{"user", "u-1"}}}})
          .step("call", "call",
                Map{{"workflowReference", document("child")}, {"apply_async", "yes"}, {"n", 1}})
          .store(db);
  evaluate(parent);
  const Stored caller = stored(parent);
  EXPECT_EQ(caller.status("call"), Status::finished);
  // Under its current name as under its legacy one, the step marks its run as a parent of an
  // asynchronous child.
  EXPECT_THAT(caller.run.tags, HasSubstr("#has_async_childwf_quenta"));
  EXPECT_EQ(runs(), 1);
  const io::Result sent = db.execute("SELECT body FROM voskel_outbox");
  ASSERT_EQ(sent.size(), 1U);
  const Value task = base::parse_json(sent[0][0].text());
  EXPECT_EQ(caller.step("call").result, Value(Map{{"task_id", task["task_id"]}}));
  EXPECT_EQ(task["task"], Value("workflow.tasks.eval_reference_wf_async"));
  const Value& kwargs = task["kwargs"];
  EXPECT_EQ(kwargs["step_id"], Value(caller.step("call").id.value));
  EXPECT_EQ(kwargs["auth_info"], Value(Map{{"user", "u-1"}}));
  EXPECT_EQ(kwargs["async_reference_wf"], Value(true));
  EXPECT_EQ(kwargs["env"]["n"], Value(1));
  EXPECT_FALSE(kwargs["env"].contains("auth_info"));
  EXPECT_EQ(kwargs["workflow_object"]["parent_wf"], Value(parent.value));
  EXPECT_FALSE(kwargs["workflow_object"].contains("env"));
}

// A caller whose child waits at its step "next", and the step after the caller.
class ChildCompletion : public Call {
 protected:
  models::RunId parent_waiting(Map caller_args = {}) {
    // After its wait the child ends with a step of its own, so that its result is new.
    Value playbook = document("child", {{"script", "/api/3/workflow_scripts/wait"}});
    playbook.as_map().find("steps")->as_list().push_back(
        Map{{"@id", "/api/3/workflow_steps/child-last"},
            {"name", "last"},
            {"arguments", Map{{"script", "/api/3/workflow_scripts/echo"}, {"done", 1}}}});
    playbook.as_map().find("routes")->as_list().push_back(
        Map{{"sourceStep", "/api/3/workflow_steps/child-next"},
            {"targetStep", "/api/3/workflow_steps/child-last"}});
    caller_args.set("workflowReference", playbook);
    const models::RunId parent = Playbook()
                                     .step("call", "call", std::move(caller_args))
                                     .step("after", "echo")
                                     .chain({"call", "after"})
                                     .store(db);
    evaluate(parent);
    EXPECT_EQ(stored(parent).status("call"), Status::awaiting);
    return parent;
  }
  models::RunId child(models::RunId parent, std::size_t index = 0) {
    return children(stored(parent).step("call").id).at(index);
  }
  // The child's wait ends, as a continuation task would end it.
  void resume(models::RunId run) { evaluate(run, stored(run).step("next").id); }
};

TEST_F(ChildCompletion, AnEndedChildResumesItsCallerAndTheParentRun) {
  const models::RunId parent =
      parent_waiting({{"step_variables", Map{{"got", "{{ vars.result.done }}"}}}});
  const models::RunId made = child(parent);
  resume(made);

  const Stored after = stored(parent);
  EXPECT_EQ(stored(made).run.status, Status::finished);
  EXPECT_EQ(after.status("call"), Status::finished);
  EXPECT_EQ(after.step("call").result, stored(made).run.result);
  EXPECT_EQ(after.step("call").result["done"], Value(1));
  EXPECT_EQ(after.status("after"), Status::finished);
  EXPECT_EQ(after.run.status, Status::finished);
  // The variables are evaluated again with the child's result.
  EXPECT_EQ(after.run.env["got"], Value(1));
}

TEST_F(ChildCompletion, TheItemsOfALoopOfCallsEndWithTheirChildren) {
  for (const bool parallel : {true, false}) {
    const models::RunId parent =
        parent_waiting({{"for_each", Map{{"item", List{1, 2}}, {"parallel", parallel}}}});
    resume(child(parent, 0));
    if (!parallel) {
      // A loop in sequence calls its next item once the first has ended.
      EXPECT_EQ(stored(parent).status("call"), Status::awaiting);
    }
    resume(child(parent, 1));
    const Stored after = stored(parent);
    EXPECT_EQ(after.status("call"), Status::finished) << parallel;
    const std::vector<models::RunId> made = children(after.step("call").id);
    ASSERT_EQ(made.size(), 2U) << parallel;
    const io::Result items =
        db.execute("SELECT status, result FROM workflow_step WHERE parent_id = $1 ORDER BY id",
                   {after.step("call").id.value});
    ASSERT_EQ(items.size(), 2U) << parallel;
    for (std::size_t at = 0; at < items.size(); ++at) {
      EXPECT_EQ(items[at]["status"].text(), "finished") << parallel << " item " << at;
      EXPECT_EQ(items[at]["result"].json(), stored(made[at]).run.result) << parallel;
    }
  }
}

TEST_F(ChildCompletion, ADoUntilCallerTriesAgainWhileItsRetriesLast) {
  struct Case {
    Value retries;
    Status status;
    std::size_t children;
    // Null: none stated.
    Value condition = "{{ false }}";
  };
  for (const Case& c :
       {Case{Value("3"), Status::awaiting, 2}, Case{Value(3), Status::awaiting, 2},
        Case{Value(), Status::finished, 1}, Case{Value(1), Status::finished, 1},
        // As when the step runs through: these conditions hold.
        Case{Value(3), Status::finished, 1, Value()},
        Case{Value(3), Status::finished, 1, Value(false)},
        Case{Value(3), Status::finished, 1, Value("{{ vars.result.done == 1 }}")}}) {
    Map until{{"delay", 0}};
    if (!c.condition.is_null()) until.set("condition", c.condition);
    if (!c.retries.is_null()) until.set("retries", c.retries);
    const models::RunId parent = parent_waiting({{"do_until", until}});
    resume(child(parent));
    const Stored after = stored(parent);
    const std::string what = c.retries.repr() + " " + c.condition.repr();
    EXPECT_EQ(after.status("call"), c.status) << what;
    EXPECT_EQ(children(after.step("call").id).size(), c.children) << what;
    if (c.children == 2) {
      EXPECT_EQ(after.step("call").args["do_until"]["retries"], Value(2));
    }
  }
}

TEST_F(ChildCompletion, ADoUntilCallerWaitsItsDelayParkedBeforeItsNextTry) {
  const models::RunId parent = parent_waiting(
      {{"do_until", Map{{"condition", "{{ false }}"}, {"retries", 3}, {"delay", "{{ 1 + 1 }}"}}}});
  resume(child(parent));
  Stored after = stored(parent);
  const models::StepId caller = after.step("call").id;
  // No try before the delay: the caller and its run wait for the continuation that runs it again.
  EXPECT_EQ(children(caller).size(), 1U);
  EXPECT_EQ(after.status("call"), Status::awaiting);
  EXPECT_EQ(after.run.status, Status::awaiting);
  EXPECT_EQ(after.step("call").args["do_until"]["retries"], Value(2));
  EXPECT_EQ(after.step("call").result["done"], Value(1));
  const io::Result queued = db.execute(
      "SELECT body::json->'args' AS args, extract(epoch FROM due - now()) AS wait"
      " FROM voskel_outbox WHERE due IS NOT NULL");
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0]["args"].json(), Value(List{parent.value, caller.value}));
  EXPECT_GT(queued[0]["wait"].number(), 1.0);
  // The continuation tries again.
  evaluate(parent, caller);
  after = stored(parent);
  EXPECT_EQ(children(caller).size(), 2U);
  EXPECT_EQ(after.step("call").args["do_until"]["retries"], Value(2));
  EXPECT_EQ(after.status("call"), Status::awaiting);
  EXPECT_EQ(after.status("after"), Status::incipient);
}

// As when it runs through, the delay is read whether or not a next try is due.
TEST_F(ChildCompletion, ADoUntilCallerWithoutADelayFails) {
  for (const auto& [tolerant, condition] :
       {std::pair{true, "{{ false }}"}, {false, "{{ false }}"}, {true, "{{ true }}"}}) {
    SCOPED_TRACE(condition);
    Map args{{"do_until", Map{{"condition", condition}, {"retries", 3}}}};
    if (tolerant) args.set("ignore_errors", true);
    const models::RunId parent = parent_waiting(std::move(args));
    const models::StepId caller = stored(parent).step("call").id;
    if (tolerant) {
      resume(child(parent));
      const Stored after = stored(parent);
      EXPECT_EQ(after.status("call"), Status::finished_with_error);
      EXPECT_THAT(after.step("call").result["Error message"].text(), HasSubstr("delay"));
      EXPECT_EQ(after.status("after"), Status::finished);
      EXPECT_EQ(after.run.status, Status::finished_with_error);
    } else {
      // The caller fails, as it does when it runs through; the task records the failure.
      try {
        resume(child(parent));
        ADD_FAILURE() << "the caller went on without a delay";
      } catch (const utility::QKWorkflowException& error) {
        const Value envelope = base::parse_json(error.what());
        EXPECT_EQ(envelope["step_id"], Value(caller.value));
        EXPECT_THAT(envelope["message"].text(), HasSubstr("delay"));
      }
    }
    EXPECT_EQ(children(caller).size(), 1U) << tolerant;
  }
}

TEST_F(ChildCompletion, TheCallerWaitsForEverySiblingToEnd) {
  const models::RunId parent = parent_waiting();
  const models::StepId caller = stored(parent).step("call").id;
  for (const Status sibling_status : {Status::incipient, Status::active, Status::awaiting}) {
    const models::Workflow sibling = models::insert(
        db,
        models::Workflow{
            .name = "sibling", .status = sibling_status, .parent_wf = parent, .parent = caller});
    const models::RunId made = child(parent);
    db.execute("UPDATE workflow_workflow SET status = 'awaiting' WHERE id = $1", {made.value});
    db.execute(
        "UPDATE workflow_step SET status = 'awaiting' WHERE workflow_id = $1 AND name = 'next'",
        {made.value});
    resume(made);
    EXPECT_EQ(stored(parent).status("call"), Status::awaiting) << models::to_text(sibling_status);
    EXPECT_EQ(stored(parent).run.status, Status::awaiting);
    db.execute("DELETE FROM workflow_workflow WHERE id = $1", {sibling.id.value});
  }
}

// A child that waits at its step "next" when its item parks, then gives its item's number.
class LoopedChildren : public ChildCompletion {
 protected:
  LoopedChildren() {
    Value playbook = document(
        "looped", {{"script", "/api/3/workflow_scripts/wait"}, {"when", "{{ vars.park }}"}});
    playbook.as_map().find("steps")->as_list().push_back(
        Map{{"@id", "/api/3/workflow_steps/looped-last"},
            {"name", "last"},
            {"arguments", Map{{"script", "/api/3/workflow_scripts/echo"}, {"n", "{{ vars.n }}"}}}});
    playbook.as_map().find("routes")->as_list().push_back(
        Map{{"sourceStep", "/api/3/workflow_steps/looped-next"},
            {"targetStep", "/api/3/workflow_steps/looped-last"}});
    seed(playbook);
  }

  // Three items; those in `parking` wait.
  static Map looping(bool parallel, const std::set<int>& parking) {
    List items;
    for (int n = 1; n <= 3; ++n) items.push_back(Map{{"n", n}, {"park", parking.contains(n)}});
    Map args = calling("/api/3/workflows/looped");
    args.set("n", "{{ vars.item.n }}");
    args.set("park", "{{ vars.item.park }}");
    args.set("for_each", Map{{"item", std::move(items)}, {"parallel", parallel}});
    return args;
  }

  // The statuses of the loop step's iterations.
  std::vector<std::string> iterations(models::StepId loop) {
    std::vector<std::string> found;
    for (const auto& row : db.execute(
             "SELECT status FROM workflow_step WHERE parent_id = $1 ORDER BY id", {loop.value})) {
      found.push_back(row[0].text());
    }
    return found;
  }
};

TEST_F(LoopedChildren, EachItemEndsWithItsOwnChildsResultWhicheverChildrenWaited) {
  for (const bool parallel : {false, true}) {
    for (const std::set<int>& parking :
         {std::set{2}, std::set{1}, std::set{3}, std::set{1, 3}, std::set{1, 2, 3}}) {
      const std::string label = fmt::format("parallel {} parking {}", parallel, parking.size());
      const models::RunId parent = Playbook()
                                       .step("call", "call", looping(parallel, parking))
                                       .step("after", "echo")
                                       .chain({"call", "after"})
                                       .store(db);
      evaluate(parent);
      const models::StepId loop = stored(parent).step("call").id;
      // The waiting children end one at a time, the latest first.
      for (int ends = 0; ends < 3 && stored(parent).run.status == Status::awaiting; ++ends) {
        std::vector<models::RunId> made = children(loop);
        std::ranges::reverse(made);
        for (const models::RunId child : made) {
          if (stored(child).run.status != Status::awaiting) continue;
          resume(child);
          break;
        }
      }

      const Stored after = stored(parent);
      ASSERT_EQ(after.run.status, Status::finished) << label;
      std::vector<Value> numbers;
      for (const Value& result : after.step("call").result.items()) numbers.push_back(result["n"]);
      EXPECT_THAT(numbers, ::testing::ElementsAre(Value(1), Value(2), Value(3))) << label;
      EXPECT_EQ(children(loop).size(), 3U) << label;
      EXPECT_THAT(iterations(loop), ::testing::Each(std::string("finished"))) << label;
      EXPECT_EQ(after.status("after"), Status::finished) << label;
      // The loop starts from its first item when it runs again.
      EXPECT_FALSE(after.step("call").args["for_each"].contains("start_index")) << label;
    }
  }
}

// A tolerant parallel loop whose items fail beside an item that waits: every failed child ends
// failed at once, the step waits for the other, and that child's end settles its iteration and
// the step.
TEST_F(LoopedChildren, AnItemThatWaitsBesideFailedItemsEndsWithItsIteration) {
  Value playbook =
      document("mixed", {{"script", "/api/3/workflow_scripts/wait"}, {"when", "{{ vars.park }}"}});
  playbook.as_map().find("steps")->as_list().push_back(
      Map{{"@id", "/api/3/workflow_steps/mixed-last"},
          {"name", "last"},
          {"arguments",
           Map{{"script", "/api/3/workflow_scripts/fail"}, {"when", "{{ not vars.park }}"}}}});
  playbook.as_map().find("routes")->as_list().push_back(
      Map{{"sourceStep", "/api/3/workflow_steps/mixed-next"},
          {"targetStep", "/api/3/workflow_steps/mixed-last"}});
  seed(playbook);
  Map args = looping(true, {2});
  args.set("workflowReference", "/api/3/workflows/mixed");
  args.set("ignore_errors", true);
  const models::RunId parent = Playbook()
                                   .step("call", "call", std::move(args))
                                   .step("after")
                                   .chain({"call", "after"})
                                   .store(db);
  evaluate(parent);
  const models::StepId loop = stored(parent).step("call").id;
  const std::vector<models::RunId> made = children(loop);
  ASSERT_EQ(made.size(), 3U);
  EXPECT_EQ(stored(made[0]).run.status, Status::failed);
  EXPECT_EQ(stored(made[2]).run.status, Status::failed);
  ASSERT_EQ(stored(made[1]).run.status, Status::awaiting);
  EXPECT_EQ(stored(parent).status("call"), Status::awaiting);

  resume(made[1]);
  EXPECT_EQ(stored(made[1]).run.status, Status::finished);
  EXPECT_THAT(iterations(loop), ::testing::Not(::testing::Contains(std::string("awaiting"))));
  const Stored after = stored(parent);
  // The failures that the step tolerated still show once its last call has ended.
  EXPECT_EQ(after.status("call"), Status::finished_with_error);
  EXPECT_EQ(after.step("call").result.as_list().size(), 3U);
  EXPECT_EQ(after.status("after"), Status::finished);
  EXPECT_EQ(after.run.status, Status::finished_with_error);
  // Each item ends as its own child did, the failed ones with their child's error.
  EXPECT_THAT(iterations(loop),
              ::testing::ElementsAre("finished_with_error", "finished", "finished_with_error"));
  const io::Result items =
      db.execute("SELECT result FROM workflow_step WHERE parent_id = $1 ORDER BY id", {loop.value});
  ASSERT_EQ(items.size(), 3U);
  for (std::size_t at = 0; at < items.size(); ++at) {
    EXPECT_EQ(items[at]["result"].json(), stored(made[at]).run.result) << at;
  }
}

// Loops of calls within calls: each wait ends in a continuation of its own, the latest first, and
// the family ends with every item's result in place and nothing left running.
TEST_F(LoopedChildren, LoopsOfCallsWithinCallsEndWithEveryItemsResult) {
  seed(document("middle-seq", looping(false, {1, 3})));
  seed(document("middle-par", looping(true, {1, 2, 3})));
  Map retrying = calling("/api/3/workflows/looped");
  retrying.set("n", "{{ vars.n }}");
  retrying.set("park", true);
  retrying.set("do_until", Map{{"condition", "{{ false }}"}, {"retries", 2}, {"delay", 0}});
  seed(document("retrying", retrying));
  const auto each_of = [](const std::string& uuid, bool parallel) {
    Map call = calling("/api/3/workflows/" + uuid);
    call.set("n", "{{ vars.item }}");
    call.set("for_each", Map{{"item", List{1, 2}}, {"parallel", parallel}});
    return call;
  };
  const Value inner = base::parse_json("[1, 2, 3]");
  const struct {
    const char* name;
    Map top;
    // The item numbers in the top step's result, and the runs that the family makes.
    Value numbers;
    std::int64_t runs;
  } cases[] = {
      {"a loop a level down", calling("/api/3/workflows/middle-seq"), inner, 4},
      {"a parallel loop a level down", calling("/api/3/workflows/middle-par"), inner, 4},
      {"sequential loops in a sequential loop", each_of("middle-seq", false), List{inner, inner},
       8},
      {"sequential loops in a parallel loop", each_of("middle-seq", true), List{inner, inner}, 8},
      {"parallel loops in a sequential loop", each_of("middle-par", false), List{inner, inner}, 8},
      // Each child waits twice: once per try.
      {"a loop of calls that retry a waiting child", each_of("retrying", false), List{1, 2}, 6},
  };
  std::function<Value(const Value&)> numbers = [&](const Value& result) -> Value {
    if (!result.is_list()) return result["n"];
    List found;
    for (const Value& each : result.items()) found.push_back(numbers(each));
    return found;
  };
  for (const auto& c : cases) {
    const std::int64_t first_step = last_step();
    const std::int64_t runs_before = runs();
    const models::RunId parent = Playbook().step("call", "call", c.top).store(db);
    evaluate(parent);
    for (int ends = 0; ends < 20 && stored(parent).run.status == Status::awaiting; ++ends) {
      const io::Result waiting = db.execute(
          "SELECT workflow_id, id FROM workflow_step WHERE id > $1 AND func = 'wait'"
          " AND status = 'awaiting' ORDER BY id DESC LIMIT 1",
          {first_step});
      if (waiting.empty()) break;
      evaluate(waiting[0][0].id<models::RunId>(), waiting[0][1].id<models::StepId>());
    }

    const Stored after = stored(parent);
    ASSERT_EQ(after.run.status, Status::finished) << c.name;
    EXPECT_EQ(numbers(after.step("call").result), c.numbers) << c.name;
    EXPECT_EQ(runs() - runs_before, c.runs + 1) << c.name;
    EXPECT_EQ(counted("SELECT count(*) FROM workflow_workflow WHERE id > $1 AND status <> "
                      "'finished'",
                      {parent.value - 1}),
              0)
        << c.name;
    EXPECT_EQ(open_steps_after(first_step), 0) << c.name;
  }
}

// The last child ends while a step beside the caller still waits: the settled caller is stored,
// and the end of the other wait goes on from it.
TEST_F(LoopedChildren, ACallerSettledWhileAnotherStepWaitsIsStoredForThatStepsEnd) {
  Map single = calling("/api/3/workflows/looped");
  single.set("n", 7);
  single.set("park", true);
  const struct {
    const char* name;
    Map call;
    Value numbers;
  } cases[] = {
      {"a sequential loop", looping(false, {3}), base::parse_json("[1, 2, 3]")},
      {"a parallel loop", looping(true, {3}), base::parse_json("[1, 2, 3]")},
      {"a single call", single, Value(7)},
  };
  for (const auto& c : cases) {
    const models::RunId parent = Playbook()
                                     .step("start")
                                     .step("call", "call", c.call)
                                     .step("hold", "wait")
                                     .step("after", "echo")
                                     .chain({"start", "call", "after"})
                                     .chain({"start", "hold", "after"})
                                     .store(db);
    evaluate(parent);
    ASSERT_EQ(stored(parent).status("hold"), Status::awaiting) << c.name;
    resume(children(stored(parent).step("call").id).back());

    const Stored settled = stored(parent);
    EXPECT_EQ(settled.status("call"), Status::finished) << c.name;
    const Value& result = settled.step("call").result;
    Value numbers = result["n"];
    if (result.is_list()) {
      List each;
      for (const Value& item : result.items()) each.push_back(item["n"]);
      numbers = std::move(each);
    }
    EXPECT_EQ(numbers, c.numbers) << c.name;
    EXPECT_EQ(settled.run.status, Status::awaiting) << c.name;
    EXPECT_EQ(settled.status("after"), Status::incipient) << c.name;

    evaluate(parent, settled.step("hold").id);
    EXPECT_EQ(stored(parent).run.status, Status::finished) << c.name;
    EXPECT_EQ(stored(parent).status("after"), Status::finished) << c.name;
  }
}

TEST_F(Call, EveryFailedChildOfATolerantParallelLoopEndsFailed) {
  seed(document("failing", {{"script", "/api/3/workflow_scripts/fail"}}));
  Map args = calling("/api/3/workflows/failing");
  args.set("for_each", Map{{"item", List{1, 2, 3}}, {"parallel", true}});
  args.set("ignore_errors", true);
  const models::RunId parent = Playbook()
                                   .step("call", "call", std::move(args))
                                   .step("after")
                                   .chain({"call", "after"})
                                   .store(db);
  evaluate(parent);

  const Stored after = stored(parent);
  EXPECT_EQ(after.status("call"), Status::finished_with_error);
  EXPECT_EQ(after.status("after"), Status::finished);
  EXPECT_EQ(after.run.status, Status::finished_with_error);
  const std::vector<models::RunId> made = children(after.step("call").id);
  ASSERT_EQ(made.size(), 3U);
  for (const models::RunId child : made) {
    EXPECT_EQ(stored(child).run.status, Status::failed) << child.value;
    EXPECT_EQ(stored(child).status("next"), Status::failed) << child.value;
  }
}

// A playbook document with the steps given (name, arguments) after its trigger step "start", and
// routes between them by name; a step that no route leaves from "start" is reached from it.
Value graph(const std::string& uuid, const std::vector<std::pair<std::string, Map>>& steps,
            const std::vector<std::pair<std::string, std::string>>& routes) {
  const auto iri = [&](const std::string& name) {
    return "/api/3/workflow_steps/" + uuid + "-" + name;
  };
  List listed{Map{{"@id", iri("start")}, {"name", "start"}}};
  List routed;
  for (const auto& [name, args] : steps) {
    listed.push_back(Map{{"@id", iri(name)}, {"name", name}, {"arguments", args}});
  }
  for (const auto& [from, to] : routes) {
    routed.push_back(Map{{"sourceStep", iri(from)}, {"targetStep", iri(to)}});
  }
  return Map{{"@id", "/api/3/workflows/" + uuid}, {"uuid", uuid},
             {"name", "Playbook " + uuid},        {"isActive", true},
             {"triggerStep", iri("start")},       {"steps", std::move(listed)},
             {"routes", std::move(routed)}};
}

Map script(const std::string& name) { return {{"script", "/api/3/workflow_scripts/" + name}}; }

// A call that tolerates errors, inline, whose child fails on one branch while another waits: the
// wait ends with the failure, and the caller's run goes on and ends, whatever the depth.
TEST_F(Call, AToleratedFailureBesideAWaitEndsTheWaitAndTheCallerGoesOn) {
  world.settings.parallel_path = true;
  // start -> (broken, held) -> joined
  seed(graph("split", {{"broken", script("fail")}, {"held", script("wait")}, {"joined", {}}},
             {{"start", "broken"}, {"start", "held"}, {"broken", "joined"}, {"held", "joined"}}));
  // start -> (waiting child, failing child): the wait is a level further down.
  seed(graph("waiting", {{"held", script("wait")}}, {{"start", "held"}}));
  seed(graph("failing", {{"broken", script("fail")}}, {{"start", "broken"}}));
  seed(graph(
      "deeper",
      {{"a", calling("/api/3/workflows/waiting")}, {"b", calling("/api/3/workflows/failing")}},
      {{"start", "a"}, {"start", "b"}}));
  Map tolerant_split = calling("/api/3/workflows/split");
  tolerant_split.set("ignore_errors", true);
  seed(graph("tolerant", {{"inner", tolerant_split}}, {{"start", "inner"}}));
  const struct {
    const char* name;
    std::string playbook;
    bool tolerant;
    // How the calling step ends: a child that tolerated an error of its own ended well.
    Status caller;
    // The call loops over two items, in sequence or in parallel.
    std::optional<bool> parallel = std::nullopt;
    std::int64_t waits = 1;
  } cases[] = {
      {"a failure beside a wait", "split", true, Status::finished_with_error},
      {"a failure beside a waiting call", "deeper", true, Status::finished_with_error},
      {"a tolerating call within a tolerating call", "tolerant", true, Status::finished},
      {"a tolerating call within a plain call", "tolerant", false, Status::finished},
      // A loop in sequence stops at its failed item; in parallel both items fail.
      {"a loop in sequence", "split", true, Status::finished_with_error, false, 1},
      {"a parallel loop", "split", true, Status::finished_with_error, true, 2},
      {"a parallel loop of tolerating calls", "tolerant", false, Status::finished, true, 2},
  };
  for (const auto& c : cases) {
    const std::int64_t first_step = last_step();
    Map args = calling("/api/3/workflows/" + c.playbook);
    if (c.tolerant) args.set("ignore_errors", true);
    if (c.parallel) {
      args.set("for_each", Map{{"item", List{1, 2}}, {"parallel", *c.parallel}});
    }
    const models::RunId parent = Playbook()
                                     .step("call", "call", std::move(args))
                                     .step("after", "echo")
                                     .chain({"call", "after"})
                                     .store(db);
    EXPECT_EQ(failure(parent), "") << c.name;

    const Stored after = stored(parent);
    EXPECT_EQ(after.status("call"), c.caller) << c.name;
    EXPECT_EQ(after.status("after"), Status::finished) << c.name;
    EXPECT_EQ(after.run.status, c.caller) << c.name;
    // The run ends once, with its last step's result.
    EXPECT_EQ(after.run.result, after.step("after").result) << c.name;
    EXPECT_EQ(counted("SELECT count(*) FROM workflow_workflow WHERE id > $1"
                      " AND status IN ('incipient', 'active', 'awaiting')",
                      {parent.value}),
              0)
        << c.name;
    EXPECT_EQ(open_steps_after(first_step), 0) << c.name;
    EXPECT_EQ(counted("SELECT count(*) FROM workflow_step WHERE id > $1 AND func = 'wait'"
                      " AND status = 'terminated'",
                      {first_step}),
              c.waits)
        << c.name;
  }
}

// Children that wait, and once answered tolerate a failure beside a wait of their own: the call
// that started them still waits for them (a loop for its other children too), and goes on once
// the last has ended.
TEST_F(Call, ACallWaitsForEveryChildThatToleratedAFailureAfterItsWait) {
  world.settings.parallel_path = true;
  seed(graph("split", {{"broken", script("fail")}, {"held", script("wait")}, {"joined", {}}},
             {{"start", "broken"}, {"start", "held"}, {"broken", "joined"}, {"held", "joined"}}));
  Map tolerant = calling("/api/3/workflows/split");
  tolerant.set("ignore_errors", true);
  seed(graph("asks-then-tolerates", {{"asked", script("wait")}, {"inner", tolerant}},
             {{"start", "asked"}, {"asked", "inner"}}));
  const struct {
    const char* name;
    std::optional<bool> parallel;  // the call loops over two items, so, or calls once
  } cases[] = {
      {"one call", std::nullopt}, {"a parallel loop", true}, {"a loop in sequence", false}};
  for (const auto& c : cases) {
    Map args = calling("/api/3/workflows/asks-then-tolerates");
    if (c.parallel) args.set("for_each", Map{{"item", List{1, 2}}, {"parallel", *c.parallel}});
    const std::size_t calls = c.parallel ? 2 : 1;
    const models::RunId parent = Playbook()
                                     .step("call", "call", std::move(args))
                                     .step("after", "echo")
                                     .chain({"call", "after"})
                                     .store(db);
    evaluate(parent);
    const models::StepId call = stored(parent).step("call").id;
    // The waiting children are answered one at a time.
    for (std::size_t answered = 0; answered < calls; ++answered) {
      for (const models::RunId child : children(call)) {
        if (stored(child).run.status != Status::awaiting) continue;
        evaluate(child, stored(child).step("asked").id);
        break;
      }
      if (answered + 1 < calls) {
        EXPECT_EQ(stored(parent).run.status, Status::awaiting) << c.name;
        EXPECT_EQ(stored(parent).status("call"), Status::awaiting) << c.name;
      }
    }

    const std::vector<models::RunId> made = children(call);
    ASSERT_EQ(made.size(), calls) << c.name;
    for (const models::RunId child : made) {
      EXPECT_EQ(stored(child).run.status, Status::finished_with_error) << c.name;
    }
    const Stored after = stored(parent);
    EXPECT_EQ(after.status("call"), Status::finished) << c.name;
    EXPECT_EQ(after.status("after"), Status::finished) << c.name;
    EXPECT_EQ(after.run.status, Status::finished) << c.name;
  }
}

// A child that tolerated an error of its own ended well: its caller and the caller's run end
// finished, whether the child ended within the caller's walk or after a wait of its own.
TEST_F(Call, ACallerOfAChildThatToleratedAnErrorEndsFinishedEitherWay) {
  Map tolerated = script("fail");
  tolerated.set("ignore_errors", true);
  seed(graph("at-once", {{"last", tolerated}}, {{"start", "last"}}));
  seed(graph("after-a-wait", {{"held", script("wait")}, {"last", tolerated}},
             {{"start", "held"}, {"held", "last"}}));
  for (const std::string playbook : {"at-once", "after-a-wait"}) {
    const models::RunId parent = Playbook()
                                     .step("call", "call", calling("/api/3/workflows/" + playbook))
                                     .step("after", "echo")
                                     .chain({"call", "after"})
                                     .store(db);
    evaluate(parent);
    const models::RunId child = children(stored(parent).step("call").id).at(0);
    if (stored(child).run.status == Status::awaiting)
      evaluate(child, stored(child).step("held").id);

    EXPECT_EQ(stored(child).run.status, Status::finished_with_error) << playbook;
    const Stored after = stored(parent);
    EXPECT_EQ(after.status("call"), Status::finished) << playbook;
    EXPECT_EQ(after.status("after"), Status::finished) << playbook;
    EXPECT_EQ(after.run.status, Status::finished) << playbook;
  }
}

TEST_F(ChildCompletion, AChildStartedAsATaskOfItsOwnNeverResumesItsCaller) {
  const models::RunId parent = parent_waiting();
  const models::RunId made = child(parent);
  db.execute("UPDATE workflow_workflow SET tags = '#async_quenta' WHERE id = $1", {made.value});
  resume(made);
  EXPECT_EQ(stored(made).run.status, Status::finished);
  EXPECT_EQ(stored(parent).status("call"), Status::awaiting);
  EXPECT_EQ(stored(parent).status("after"), Status::incipient);
}

}  // namespace
}  // namespace workflow::eval::testing
