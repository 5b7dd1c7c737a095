// Loops whose items each call a child playbook, through the real web and worker processes: items
// whose children wait for a timer or a person beside items whose children end at once, in both
// modes, and what every run of the family looks like once it has ended.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/service.h"
#include "standin/standin.h"

namespace e2e {
namespace {

using base::List;
using base::Map;
using base::Value;

std::string step_iri(const std::string& playbook, const std::string& step) {
  return fmt::format("/api/3/workflow_steps/{}-{}", playbook, step);
}

// A playbook record of the platform whose steps run one after the other: "start", then the steps
// given.
Map playbook(const std::string& uuid, const std::vector<std::pair<std::string, Map>>& steps) {
  List listed{Map{{"@id", step_iri(uuid, "start")},
                  {"name", "start"},
                  {"arguments", Map{{"script", "no_op"}}}}};
  List routes;
  std::string before = "start";
  for (const auto& [name, arguments] : steps) {
    listed.push_back(Map{{"@id", step_iri(uuid, name)}, {"name", name}, {"arguments", arguments}});
    routes.push_back(
        Map{{"sourceStep", step_iri(uuid, before)}, {"targetStep", step_iri(uuid, name)}});
    before = name;
  }
  return {{"uuid", uuid},
          {"@id", "/api/3/workflows/" + uuid},
          {"name", "Playbook " + uuid},
          {"isActive", true},
          {"triggerStep", step_iri(uuid, "start")},
          {"steps", std::move(listed)},
          {"routes", std::move(routes)}};
}

// How the child of an item waits when its item says "park".
enum class Wait { timer, person };

// The child gives its variable "n" as its result; when its variable "park" holds, it first waits.
Map waiting_child(const std::string& uuid, Wait wait) {
  Map waiting = wait == Wait::timer ? Map{{"script", "delay"}, {"delay", Map{{"seconds", 1}}}}
                                    : Map{{"script", "manual_input"},
                                          {"unauthenticated_input", true},
                                          {"input", Map{{"schema", Map{{"title", "Go on?"}}}}}};
  waiting.set("when", "{{ vars.park }}");
  return playbook(uuid, {{"wait", waiting},
                         {"done", Map{{"script", "set_result"}, {"result", "{{ vars.n }}"}}}});
}

// A step that calls the playbook once per item, with the item's "n" and "park".
Map calling_each(const std::string& uuid, const List& items, bool parallel, const Map& more = {}) {
  Map call{{"script", "call"},
           {"workflowReference", "/api/3/workflows/" + uuid},
           {"n", "{{ vars.item.n }}"},
           {"park", "{{ vars.item.park }}"},
           {"for_each", Map{{"item", base::to_json(Value(items))}, {"parallel", parallel}}}};
  call.update(more);
  return call;
}

// Items 1..count, those in `parking` parked.
List items(int count, const std::set<int>& parking) {
  List made;
  for (int n = 1; n <= count; ++n) made.push_back(Map{{"n", n}, {"park", parking.contains(n)}});
  return made;
}

bool waiting_or_active(const Value& status) {
  return status == Value("active") || status == Value("awaiting");
}

bool running(const Value& status) {
  return status == Value("incipient") || waiting_or_active(status);
}

class LoopsOfChildren : public ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    start_service([](Service& service) {
      service.platform().seed("workflows", waiting_child("timer-child", Wait::timer));
      service.platform().seed("workflows", waiting_child("asking-child", Wait::person));
      service.platform().seed(
          "workflows",
          playbook("failing-child",
                   {{"boom", Map{{"script", "panic"}, {"reason", "{{ vars.n }} broke"}}}}));
    });
  }

  static Value get(const std::string& path) { return service->call("GET", path).json(); }

  // Every run of the task, the top-level run and its children, each with its steps.
  static std::vector<Value> family(const std::string& task_id) {
    std::vector<Value> runs;
    const Value listed = get("/wf/api/workflows/?task_id=" + task_id);
    for (const Value& member : listed["hydra:member"].items()) {
      runs.push_back(get(fmt::format("/wf/api/workflows/{}/", member["id"].as_integer())));
    }
    return runs;
  }

  static Value top(const std::vector<Value>& runs) {
    for (const Value& run : runs) {
      if (run["parent_wf"].is_null()) return run;
    }
    return {};
  }

  // Waits until every run of the task has ended; gives them.
  static std::vector<Value> ended(const std::string& task_id,
                                  std::chrono::seconds patience = std::chrono::seconds(30)) {
    std::vector<Value> runs;
    eventually(
        [&] {
          runs = family(task_id);
          if (runs.empty() || top(runs).is_null()) return false;
          for (const Value& run : runs) {
            if (running(run["status"])) return false;
          }
          // A run that a continuation called while the list was read is listed now.
          return family(task_id).size() == runs.size();
        },
        patience);
    return runs;
  }

  static Value step(const Value& run, const std::string& name) {
    for (const Value& each : run["steps"].items()) {
      if (each["name"] == Value(name)) return each;
    }
    return {};
  }

  // What must hold of every ended family: each run has ended and no step of it is still running,
  // and the loop step of the top-level run has one iteration per item that ran, none running.
  static void expect_settled(const std::vector<Value>& runs, const std::string& loop,
                             std::size_t items_run, const std::string& label) {
    for (const Value& run : runs) {
      EXPECT_FALSE(running(run["status"]))
          << label << ": run " << run["id"].repr() << " is " << run["status"].text();
      for (const Value& each : run["steps"].items()) {
        EXPECT_FALSE(waiting_or_active(each["status"]))
            << label << ": step " << each["name"].text() << " of run " << run["id"].repr() << " is "
            << each["status"].text();
      }
    }
    const Value detail =
        get(fmt::format("/wf/api/steps/{}/", step(top(runs), loop)["id"].as_integer()));
    EXPECT_EQ(detail["iterations"].items().size(), items_run) << label;
    for (const Value& iteration : detail["iterations"].items()) {
      EXPECT_FALSE(waiting_or_active(iteration["status"]))
          << label << ": an iteration of " << loop << " is " << iteration["status"].text();
    }
  }

  // The child runs of the family.
  static std::vector<Value> children(const std::vector<Value>& runs) {
    std::vector<Value> found;
    for (const Value& run : runs) {
      if (!run["parent_wf"].is_null()) found.push_back(run);
    }
    return found;
  }

  // Answers every input of the family's runs that is still open; gives how many it answered.
  static int answer_open_inputs(const std::string& task_id) {
    int answered = 0;
    for (const Value& run : family(task_id)) {
      const Value inputs =
          get(fmt::format("/wf/api/manual-wf-input/?workflow={}", run["id"].as_integer()));
      for (const Value& input : inputs["hydra:member"].items()) {
        const Map body{{"manual_input_id", input["id"]},
                       {"step_id", input["step_id"]},
                       {"step_iri", step_iri("asking-child", "done")},
                       {"input", Map{{"ok", true}}}};
        const Answer sent = service->call(
            "POST", fmt::format("/wf/api/workflows/{}/wfinput_resume/", run["id"].as_integer()),
            base::to_json(Value(body)));
        EXPECT_EQ(sent.status, 200) << sent.body;
        ++answered;
      }
    }
    return answered;
  }
};

// The loop step's result holds each item's own child's result, in item order, whichever of the
// children waited, in both modes.
TEST_F(LoopsOfChildren, EachItemEndsWithItsOwnChildsResultWhicheverChildrenWaited) {
  const std::vector<std::set<int>> parkings = {{2}, {1}, {3}, {1, 3}, {1, 2, 3}};
  int made = 0;
  for (const bool parallel : {false, true}) {
    for (const std::set<int>& parking : parkings) {
      const std::string loop = fmt::format("each-{}", ++made);
      const std::string label =
          fmt::format("{} parking {}", parallel ? "parallel" : "sequential",
                      base::to_json(Value(List(parking.begin(), parking.end()))));
      const std::string task_id = start_playbook(
          *service, Playbook("timers")
                        .step(loop, calling_each("timer-child", items(3, parking), parallel))
                        .step("after", Map{{"script", "no_op"}})
                        .chain({"start", loop, "after"})
                        .json());
      const std::vector<Value> runs = ended(task_id);
      const Value parent = top(runs);
      ASSERT_EQ(parent["status"], Value("finished")) << label << " " << parent.repr();
      EXPECT_EQ(step(parent, loop)["result"], base::parse_json("[1, 2, 3]")) << label;
      // Each iteration holds its own child's result.
      List held;
      const Value detail =
          get(fmt::format("/wf/api/steps/{}/", step(parent, loop)["id"].as_integer()));
      for (const Value& iteration : detail["iterations"].items()) {
        held.push_back(iteration["result"]);
      }
      EXPECT_EQ(Value(held), base::parse_json("[1, 2, 3]")) << label;
      EXPECT_EQ(step(parent, "after")["status"], Value("finished")) << label;
      EXPECT_EQ(children(runs).size(), 3U) << label;
      expect_settled(runs, loop, 3, label);
    }
  }
}

TEST_F(LoopsOfChildren, ChildrenThatWaitForAPersonEachHandTheirResultToTheirItem) {
  int made = 0;
  for (const bool parallel : {false, true}) {
    const std::string loop = fmt::format("asking-{}", ++made);
    const std::string label = parallel ? "parallel" : "sequential";
    const std::string task_id = start_playbook(
        *service, Playbook("persons")
                      .step(loop, calling_each("asking-child", items(3, {1, 3}), parallel))
                      .chain({"start", loop})
                      .json());
    int answered = 0;
    ASSERT_TRUE(eventually([&] {
      answered += answer_open_inputs(task_id);
      return answered == 2;
    })) << label
        << " answered " << answered;
    const std::vector<Value> runs = ended(task_id);
    const Value parent = top(runs);
    ASSERT_EQ(parent["status"], Value("finished")) << label << " " << parent.repr();
    EXPECT_EQ(step(parent, loop)["result"], base::parse_json("[1, 2, 3]")) << label;
    EXPECT_EQ(children(runs).size(), 3U) << label;
    expect_settled(runs, loop, 3, label);
  }
}

// The last child to end hands the run on while another branch of it waits for a timer, or the
// timer's end does once the children have ended: either way the run goes on once.
TEST_F(LoopsOfChildren, TheLastWaitingChildAndATimerBesideTheLoopContinueTheRunOnce) {
  CountingServer counter;
  int made = 0;
  for (const bool parallel : {true, false}) {
    for (const int seconds : {1, 0, 2}) {
      const std::string loop = fmt::format("beside-{}", ++made);
      const std::string label =
          fmt::format("{} delay {}", parallel ? "parallel" : "sequential", seconds);
      const std::string joined = "/join/" + loop;
      const std::string task_id = start_playbook(
          *service,
          Playbook("beside")
              .step(loop, calling_each("asking-child", items(2, {1, 2}), parallel))
              .step("timer", Map{{"script", "delay"}, {"delay", Map{{"seconds", seconds}}}})
              .step("join", Map{{"script", "api_call"}, {"url", counter.url(joined)}})
              .chain({"start", loop, "join"})
              .chain({"start", "timer", "join"})
              .json());
      int answered = 0;
      ASSERT_TRUE(eventually([&] {
        answered += answer_open_inputs(task_id);
        return answered == 2;
      })) << label;
      const std::vector<Value> runs = ended(task_id);
      const Value parent = top(runs);
      ASSERT_EQ(parent["status"], Value("finished")) << label << " " << parent.repr();
      EXPECT_EQ(step(parent, loop)["result"], base::parse_json("[1, 2]")) << label;
      EXPECT_EQ(counter.hits(joined), 1) << label;
      expect_settled(runs, loop, 2, label);
    }
  }
}

// Loops of calls whose children run loops of calls in turn, with children that wait for a timer
// at the bottom.
TEST_F(LoopsOfChildren, NestedLoopsOfChildrenEndWithEveryItemsResult) {
  service->platform().seed(
      "workflows", playbook("middle-sequential",
                            {{"inner", calling_each("timer-child", items(3, {2}), false)}}));
  service->platform().seed(
      "workflows", playbook("middle-parallel",
                            {{"inner", calling_each("timer-child", items(3, {1, 3}), true)}}));
  int made = 0;
  for (const std::string middle : {"middle-sequential", "middle-parallel"}) {
    for (const bool parallel : {false, true}) {
      const std::string loop = fmt::format("outer-{}", ++made);
      const std::string label =
          fmt::format("{} loop of {}", parallel ? "parallel" : "sequential", middle);
      const std::string task_id = start_playbook(
          *service,
          Playbook("outer")
              .step(loop, Map{{"script", "call"},
                              {"workflowReference", "/api/3/workflows/" + middle},
                              {"for_each", Map{{"item", "[1, 2]"}, {"parallel", parallel}}}})
              .chain({"start", loop})
              .json());
      const std::vector<Value> runs = ended(task_id);
      const Value parent = top(runs);
      ASSERT_EQ(parent["status"], Value("finished")) << label << " " << parent.repr();
      EXPECT_EQ(step(parent, loop)["result"], base::parse_json("[[1, 2, 3], [1, 2, 3]]")) << label;
      // Two middle runs, each with three children of its own.
      EXPECT_EQ(children(runs).size(), 8U) << label;
      expect_settled(runs, loop, 2, label);
    }
  }
}

TEST_F(LoopsOfChildren, FailingChildrenOfATolerantLoopAllEnd) {
  int made = 0;
  for (const bool parallel : {true, false}) {
    for (const bool tolerant : {true, false}) {
      const std::string loop = fmt::format("failing-{}", ++made);
      const std::string label = fmt::format("{} {}", parallel ? "parallel" : "sequential",
                                            tolerant ? "tolerant" : "intolerant");
      Map more;
      if (tolerant) more.set("ignore_errors", true);
      const std::string task_id = start_playbook(
          *service, Playbook("failing")
                        .step(loop, calling_each("failing-child", items(3, {}), parallel, more))
                        .step("after", Map{{"script", "no_op"}})
                        .chain({"start", loop, "after"})
                        .json());
      const std::vector<Value> runs = ended(task_id);
      const Value parent = top(runs);
      EXPECT_EQ(parent["status"], Value(tolerant ? "finished_with_error" : "failed"))
          << label << " " << parent.repr();
      EXPECT_EQ(step(parent, "after")["status"], Value(tolerant ? "finished" : "incipient"))
          << label;
      // A sequential loop stops at its first failed item; a parallel one starts them all.
      EXPECT_EQ(children(runs).size(), parallel ? 3U : 1U) << label;
      // Untolerated, the first failure ends the family: the children that failed beside it are
      // terminated with it.
      for (const Value& child : children(runs)) {
        if (tolerant) {
          EXPECT_EQ(child["status"], Value("failed")) << label << " " << child.repr();
        } else {
          EXPECT_THAT(child["status"].text(), ::testing::AnyOf("failed", "terminated")) << label;
        }
      }
      expect_settled(runs, loop, parallel ? 3 : 1, label);
    }
  }
}

}  // namespace
}  // namespace e2e
