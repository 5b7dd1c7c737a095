// Failures of child playbooks beside runs that wait, and calls that tolerate them, through the real
// web and worker processes. Whatever a failure ends, it ends whole: no run of the family goes on,
// no step of it is left running or waiting, and nothing of it stays in the outbox, the pending
// inputs or the condition rules.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/service.h"
#include "io/postgres.h"
#include "standin/standin.h"

namespace e2e {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;

std::string step_iri(const std::string& step) { return "/api/3/workflow_steps/" + step; }

// A playbook definition as a value, so that a step can call it as it stands.
class Definition {
 public:
  explicit Definition(const std::string& name) {
    value_ = Map{{"@id", "/api/3/workflows/" + name}, {"name", name},    {"isActive", true},
                 {"triggerStep", step_iri("start")},  {"steps", List{}}, {"routes", List{}}};
    step("start", Map{{"script", "no_op"}});
  }
  Definition& step(const std::string& id, Map arguments) {
    value_.as_map().find("steps")->as_list().push_back(
        Map{{"@id", step_iri(id)}, {"name", id}, {"arguments", std::move(arguments)}});
    return *this;
  }
  Definition& chain(const std::vector<std::string>& ids) {
    for (std::size_t at = 1; at < ids.size(); ++at) {
      value_.as_map().find("routes")->as_list().push_back(
          Map{{"sourceStep", step_iri(ids[at - 1])}, {"targetStep", step_iri(ids[at])}});
    }
    return *this;
  }
  const Value& value() const { return value_; }
  std::string json() const { return base::to_json(value_); }

 private:
  Value value_;
};

Map call(const Value& playbook, const Map& more = {}) {
  Map arguments{{"script", "call"}, {"workflowReference", playbook}};
  arguments.update(more);
  return arguments;
}

Map asking() {
  return Map{{"script", "manual_input"},
             {"unauthenticated_input", true},
             {"input", Map{{"schema", Map{{"title", "Go on?"}}}}}};
}

// start → boom, which fails with `reason`.
Value failing(const std::string& name, const std::string& reason) {
  return Definition(name)
      .step("boom", Map{{"script", "panic"}, {"reason", reason}})
      .chain({"start", "boom"})
      .value();
}

// start → ask → done.
Value waiting_for_a_person(const std::string& name) {
  return Definition(name)
      .step("ask", asking())
      .step("done", Map{{"script", "no_op"}})
      .chain({"start", "ask", "done"})
      .value();
}

class Failures : public ServiceSuite {
 protected:
  // The top-level run of the definition, once the start has made it.
  std::int64_t start(const std::string& definition) {
    const std::string task_id = start_playbook(*service, definition);
    std::int64_t found = 0;
    eventually([&] {
      const io::Result top =
          db.execute("SELECT id FROM workflow_workflow WHERE task_id = $1 AND parent_wf_id IS NULL",
                     {task_id});
      if (!top.empty()) found = top[0]["id"].integer();
      return found != 0;
    });
    return found;
  }

  std::string status_of(std::int64_t run) {
    return db.execute("SELECT status FROM workflow_workflow WHERE id = $1", {run}).scalar().text();
  }

  static bool running(const std::string& status) {
    return status == "incipient" || status == "active" || status == "awaiting";
  }

  bool ends(std::int64_t run) {
    return eventually([&] { return !running(status_of(run)); }, std::chrono::seconds(40));
  }

  // The runs that `top` called inline or as tasks, all the way down, with `top`.
  std::vector<std::int64_t> family(std::int64_t top) {
    std::vector<std::int64_t> runs;
    for (const io::Row& row :
         db.execute("WITH RECURSIVE tree AS (SELECT id FROM workflow_workflow WHERE id = $1"
                    " UNION SELECT child.id FROM workflow_workflow AS child"
                    " JOIN tree ON child.parent_wf_id = tree.id) SELECT id FROM tree ORDER BY id",
                    {top})) {
      runs.push_back(row["id"].integer());
    }
    return runs;
  }

  // The step of `run` named `name`, with "status" and "result".
  Value step(std::int64_t run, const std::string& name) {
    const io::Result found = db.execute(
        "SELECT id, status, result FROM workflow_step WHERE workflow_id = $1 AND name = $2",
        {run, name});
    if (found.empty()) return {};
    return Map{{"id", found[0]["id"].integer()},
               {"status", found[0]["status"].text()},
               {"result", found[0]["result"].json()}};
  }

  // The run that the step `caller` of `run` called (the first, for a loop).
  std::int64_t called_by(std::int64_t run, const std::string& caller) {
    const io::Result found = db.execute(
        "SELECT child.id FROM workflow_workflow AS child JOIN workflow_step AS step"
        " ON step.id = child.parent_id WHERE step.workflow_id = $1 AND step.name = $2"
        " ORDER BY child.id LIMIT 1",
        {run, caller});
    return found.empty() ? 0 : found[0]["id"].integer();
  }

  // Every run of the family has ended and left nothing behind that still runs or waits.
  void expect_ended_whole(std::int64_t top, const std::string& what) {
    ASSERT_TRUE(ends(top)) << what;
    const std::vector<std::int64_t> runs = family(top);
    const io::Param ids(runs);
    EXPECT_TRUE(eventually([&] {
      return db
          .execute(
              "SELECT 1 FROM workflow_workflow WHERE id = ANY ($1::bigint[])"
              " AND status IN ('incipient', 'active', 'awaiting')",
              {ids})
          .empty();
    })) << what;
    for (const io::Row& row :
         db.execute("SELECT step.name, step.status, step.workflow_id FROM workflow_step AS step"
                    " LEFT JOIN workflow_step AS loop ON loop.id = step.parent_id"
                    " WHERE coalesce(step.workflow_id, loop.workflow_id) = ANY ($1::bigint[])"
                    " AND step.status IN ('active', 'awaiting')",
                    {ids})) {
      ADD_FAILURE() << what << ": step " << row["name"].text() << " of run "
                    << row["workflow_id"].optional_integer().value_or(0) << " is still "
                    << row["status"].text();
    }
    // A run that ended well ran every step that its ended steps led to.
    for (const io::Row& row : db.execute(
             "SELECT step.name FROM workflow_step AS step JOIN workflow_workflow AS run"
             " ON run.id = step.workflow_id WHERE run.id = ANY ($1::bigint[])"
             " AND run.status IN ('finished', 'finished_with_error')"
             " AND step.status = 'incipient' AND EXISTS (SELECT 1 FROM workflow_step_next_steps"
             " WHERE to_step_id = step.id) AND NOT EXISTS (SELECT 1 FROM"
             " workflow_step_next_steps AS link JOIN workflow_step AS before"
             " ON before.id = link.from_step_id WHERE link.to_step_id = step.id"
             " AND before.status NOT IN ('finished', 'finished_with_error'))",
             {ids})) {
      ADD_FAILURE() << what << ": step " << row["name"].text() << " was never run";
    }
    for (const char* table : {"workflow_workflowinput", "rules_engine_rule"}) {
      EXPECT_EQ(db.execute(fmt::format("SELECT count(*) FROM {} WHERE workflow_id = ANY "
                                       "($1::bigint[])",
                                       table),
                           {ids})
                    .scalar()
                    .integer(),
                0)
          << what << ": " << table;
    }
    EXPECT_TRUE(eventually([&] {
      return db.execute("SELECT count(*) FROM voskel_outbox").scalar().integer() == 0;
    })) << what
        << ": the outbox keeps messages";
  }

  // The input that `run` waits for, answered as a client answers it, going on to the step `next`
  // names (no "step_iri" when it is null).
  void answer(std::int64_t run, const Value& next = Value(step_iri("done"))) {
    std::int64_t input = 0;
    std::int64_t asked_by = 0;
    ASSERT_TRUE(eventually([&] {
      const io::Result found = db.execute(
          "SELECT id, step_id FROM workflow_workflowinput WHERE workflow_id = $1", {run});
      if (found.empty()) return false;
      input = found[0]["id"].integer();
      asked_by = found[0]["step_id"].integer();
      return status_of(run) == "awaiting";
    })) << "run "
        << run << " asks for nothing";
    Map body{{"manual_input_id", input}, {"step_id", asked_by}, {"input", Map{{"go", true}}}};
    if (!next.is_null()) body.set("step_iri", next);
    const Answer answered =
        service->call("POST", fmt::format("/wf/api/workflows/{}/wfinput_resume/", run),
                      base::to_json(Value(std::move(body))));
    ASSERT_EQ(answered.status, 200) << answered.body;
  }

  io::Connection db{service->settings().database_url};
};

TEST_F(Failures, AFailingChildEndsTheCallsBesideItThatWaitOnTheirOwnChildren) {
  const Value asks = waiting_for_a_person("asks");
  const Value middle =
      Definition("middle").step("inner", call(asks)).chain({"start", "inner"}).value();
  const struct {
    const char* name;
    // The call beside the failing one.
    Map beside;
  } cases[] = {
      {"a child that asks", call(asks)},
      {"a grandchild that asks", call(middle)},
      {"a child that waits on a condition",
       call(Definition("watches")
                .step("watch", Map{{"script", "delay"},
                                   {"type", "ConditionBased"},
                                   {"delay", Map{}},
                                   {"rule", Map{{"entity_type", "alerts"},
                                                {"event_type", "update"},
                                                {"trigger_condition",
                                                 Map{{"logic", "AND"},
                                                     {"filters", List{Map{{"field", "severity"},
                                                                          {"operator", "eq"},
                                                                          {"value", "high"}}}}}}}},
                                   {"for_each", Map{{"item", List{"/api/3/alerts/a1"}}}},
                                   {"timeout", Map{{"days", 1}, {"step_iri", step_iri("watch")}}}})
                .chain({"start", "watch"})
                .value())},
      {"a child that sleeps",
       call(Definition("sleeps")
                .step("nap", Map{{"script", "delay"}, {"delay", Map{{"minutes", 30}}}})
                .chain({"start", "nap"})
                .value())},
  };
  for (const auto& each : cases) {
    const std::int64_t top = start(Definition(std::string("beside ") + each.name)
                                       .step("A", call(failing("fails", "disk full")))
                                       .step("B", each.beside)
                                       .step("after", Map{{"script", "no_op"}})
                                       .chain({"start", "A", "after"})
                                       .chain({"start", "B", "after"})
                                       .json());
    expect_ended_whole(top, each.name);
    EXPECT_EQ(status_of(top), "failed") << each.name;
    EXPECT_EQ(step(top, "A")["status"], Value("failed")) << each.name;
    const Value beside = step(top, "B");
    EXPECT_EQ(beside["status"], Value("terminated")) << each.name;
    EXPECT_THAT(beside["result"].text(), HasSubstr("QK-WF-40")) << each.name;
    const std::int64_t child = called_by(top, "B");
    ASSERT_NE(child, 0) << each.name;
    EXPECT_EQ(status_of(child), "terminated") << each.name;
    // The failure's text reaches the top unchanged.
    const Value top_result =
        db.execute("SELECT result FROM workflow_workflow WHERE id = $1", {top}).scalar().json();
    EXPECT_THAT(top_result["Error message"].text(), HasSubstr("disk full")) << each.name;
  }
}

TEST_F(Failures, ARevokeWhileChildrenWaitEndsTheWholeFamily) {
  const Value sleeps = Definition("sleeps")
                           .step("nap", Map{{"script", "delay"}, {"delay", Map{{"minutes", 30}}}})
                           .chain({"start", "nap"})
                           .value();
  const std::int64_t top = start(Definition("revoked")
                                     .step("A", call(waiting_for_a_person("asks")))
                                     .step("B", call(sleeps))
                                     .chain({"start", "A"})
                                     .chain({"start", "B"})
                                     .json());
  ASSERT_TRUE(eventually([&] { return status_of(top) == "awaiting"; }));
  ASSERT_TRUE(eventually([&] {
    return !db.execute("SELECT 1 FROM workflow_workflowinput WHERE workflow_id = $1",
                       {called_by(top, "A")})
                .empty() &&
           step(called_by(top, "B"), "nap")["status"] == Value("awaiting");
  }));
  const Answer revoked =
      service->call("POST", "/wf/workflow/revoke/", base::to_json(Value(Map{{"wfLogId", top}})));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  expect_ended_whole(top, "revoked");
  for (const std::int64_t run : family(top)) EXPECT_EQ(status_of(run), "terminated") << run;
}

TEST_F(Failures, AParallelLoopOfCallsWhoseGrandchildrenFailEndsEveryChildAndItsCall) {
  const Value middle = Definition("middle")
                           .step("inner", call(failing("deep", "no route to host")))
                           .chain({"start", "inner"})
                           .value();
  const std::int64_t top =
      start(Definition("parallel calls")
                .step("each",
                      call(middle, {{"for_each", Map{{"item", "[1, 2, 3]"}, {"parallel", true}}}}))
                .chain({"start", "each"})
                .json());
  expect_ended_whole(top, "parallel loop");
  EXPECT_EQ(status_of(top), "failed");
  EXPECT_EQ(step(top, "each")["status"], Value("failed"));
  const io::Result children = db.execute(
      "SELECT child.id FROM workflow_workflow AS child JOIN workflow_step AS loop"
      " ON loop.id = child.parent_id WHERE loop.workflow_id = $1",
      {top});
  EXPECT_EQ(children.size(), 3U);
  for (const io::Row& row : children) {
    const Value inner = step(row["id"].integer(), "inner");
    EXPECT_THAT(inner["status"].text(), ::testing::AnyOf("failed", "terminated"))
        << "child " << row["id"].integer();
  }
}

TEST_F(Failures, ACallThatToleratesErrorsGoesOnWhetherOrNotItsChildParkedBeforeFailing) {
  const struct {
    const char* name;
    // What the child does before it fails.
    Map first;
    bool asks;
  } cases[] = {
      {"no park", Map{{"script", "no_op"}}, false},
      {"a zero delay", Map{{"script", "delay"}, {"delay", Map{{"seconds", 0}}}}, false},
      {"an answered input", asking(), true},
  };
  for (const auto& each : cases) {
    const Value child = Definition(std::string("child, ") + each.name)
                            .step("first", each.first)
                            .step("done", Map{{"script", "panic"}, {"reason", "quota exceeded"}})
                            .chain({"start", "first", "done"})
                            .value();
    const std::int64_t top =
        start(Definition(std::string("tolerant, ") + each.name)
                  .step("call", call(child, {{"ignore_errors", true},
                                             {"step_variables",
                                              Map{{"why", "{{ vars.result['Error message'] }}"}}}}))
                  .step("after", Map{{"script", "no_op"}})
                  .chain({"start", "call", "after"})
                  .json());
    if (each.asks) {
      std::int64_t child_run = 0;
      ASSERT_TRUE(eventually([&] { return (child_run = called_by(top, "call")) != 0; }));
      answer(child_run);
    }
    expect_ended_whole(top, each.name);
    const Value called = step(top, "call");
    EXPECT_EQ(called["status"], Value("finished_with_error")) << each.name;
    EXPECT_THAT(called["result"]["Error message"].text(), HasSubstr("quota exceeded")) << each.name;
    const std::int64_t child_run = called_by(top, "call");
    EXPECT_EQ(called["result"]["failed_workflow_id"], Value(child_run)) << each.name;
    EXPECT_EQ(called["result"]["failed_step_id"], step(child_run, "done")["id"]) << each.name;
    EXPECT_EQ(status_of(child_run), "failed") << each.name;
    EXPECT_EQ(step(top, "after")["status"], Value("finished")) << each.name;
    EXPECT_EQ(status_of(top), "finished_with_error") << each.name;
    const Value env =
        db.execute("SELECT env FROM workflow_workflow WHERE id = $1", {top}).scalar().json();
    EXPECT_THAT(env["why"].text(), HasSubstr("quota exceeded")) << each.name;
  }
}

TEST_F(Failures, ACallThatRetriesTriesAsOftenAndAsFarApartWhetherOrNotItsChildParkedBeforeFailing) {
  const struct {
    std::string name;
    Map first;
    bool asks;
    int delay;
  } cases[] = {
      {"no park", Map{{"script", "no_op"}}, false, 0},
      {"an answered input", asking(), true, 0},
      {"no park, 2 s apart", Map{{"script", "no_op"}}, false, 2},
      {"an answered input, 2 s apart", asking(), true, 2},
  };
  std::vector<Value> endings;
  for (const auto& each : cases) {
    const Value child = Definition("retried child, " + each.name)
                            .step("first", each.first)
                            .step("done", Map{{"script", "panic"}, {"reason", "quota exceeded"}})
                            .chain({"start", "first", "done"})
                            .value();
    const std::int64_t top =
        start(Definition("retrying, " + each.name)
                  .step("call", call(child, {{"ignore_errors", true},
                                             {"do_until", Map{{"condition", "{{ false }}"},
                                                              {"retries", 3},
                                                              {"delay", each.delay}}}}))
                  .step("after", Map{{"script", "no_op"}})
                  .chain({"start", "call", "after"})
                  .json());
    if (each.asks) {
      // Each try asks afresh; the answer leads it to its failure.
      for (std::size_t asked = 1; asked <= 3; ++asked) {
        std::int64_t asking_run = 0;
        ASSERT_TRUE(eventually([&] {
          const io::Result found = db.execute(
              "SELECT input.workflow_id FROM workflow_workflowinput AS input"
              " JOIN workflow_workflow AS run ON run.id = input.workflow_id"
              " WHERE run.parent_wf_id = $1 AND run.status = 'awaiting'",
              {top});
          if (found.empty()) return false;
          asking_run = found[0]["workflow_id"].integer();
          return true;
        })) << each.name
            << " try " << asked;
        answer(asking_run);
        ASSERT_TRUE(ends(asking_run)) << each.name;
      }
    }
    expect_ended_whole(top, each.name);
    const Value called = step(top, "call");
    const io::Result children = db.execute(
        "SELECT child.id, child.status, extract(epoch FROM child.created - lag(child.created)"
        " OVER (ORDER BY child.id)) AS apart FROM workflow_workflow AS child"
        " JOIN workflow_step AS step ON step.id = child.parent_id WHERE step.workflow_id = $1"
        " ORDER BY child.id",
        {top});
    ASSERT_EQ(children.size(), 3U) << each.name;
    for (const io::Row& row : children) EXPECT_EQ(row["status"].text(), "failed") << each.name;
    // Each further try waits the delay first, whether the try before it parked or not.
    for (std::size_t at = 1; at < children.size(); ++at) {
      EXPECT_GE(children[at]["apart"].number(), each.delay) << each.name << " try " << at + 1;
    }
    EXPECT_EQ(called["result"]["failed_workflow_id"], Value(children[2]["id"].integer()))
        << each.name;
    // The ids aside, both shapes end alike.
    Value end = called["result"].deep_copy();
    end.as_map().erase("failed_workflow_id");
    end.as_map().erase("failed_step_id");
    endings.push_back(Map{{"call", called["status"]},
                          {"result", end},
                          {"after", step(top, "after")["status"]},
                          {"run", status_of(top)}});
  }
  ASSERT_EQ(endings.size(), 4U);
  for (std::size_t at = 1; at < endings.size(); ++at) {
    EXPECT_EQ(endings[at], endings[0]) << cases[at].name;
  }
  EXPECT_EQ(endings[0]["call"], Value("finished_with_error"));
  EXPECT_THAT(endings[0]["result"]["Error message"].text(), HasSubstr("quota exceeded"));
  EXPECT_EQ(endings[0]["after"], Value("finished"));
  EXPECT_EQ(endings[0]["run"], Value("finished_with_error"));
}

TEST_F(Failures, ALoopOfCallsGoesOnOnceEachChildEndedAfterItsAnswerFailedOrNot) {
  const struct {
    bool parallel;
    // Whether the child fails after its answer, which the loop tolerates.
    bool fails;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const auto& each : cases) {
    const std::string name = fmt::format("{}, {}", each.parallel ? "in parallel" : "in sequence",
                                         each.fails ? "failing" : "finishing");
    const Value child =
        Definition("asks, then " + name)
            .step("ask", asking())
            .step("done", each.fails ? Map{{"script", "panic"}, {"reason", "quota exceeded"}}
                                     : Map{{"script", "no_op"}})
            .chain({"start", "ask", "done"})
            .value();
    const std::int64_t top = start(
        Definition("loop " + name)
            .step("each",
                  call(child, {{"ignore_errors", true},
                               {"for_each", Map{{"item", "[1, 2]"}, {"parallel", each.parallel}}}}))
            .step("after", Map{{"script", "no_op"}})
            .chain({"start", "each", "after"})
            .json());
    for (int item = 0; item < 2; ++item) {
      std::int64_t asking_run = 0;
      ASSERT_TRUE(eventually([&] {
        const io::Result found = db.execute(
            "SELECT input.workflow_id FROM workflow_workflowinput AS input"
            " JOIN workflow_workflow AS run ON run.id = input.workflow_id"
            " WHERE run.parent_wf_id = $1 AND run.status = 'awaiting' ORDER BY input.id LIMIT 1",
            {top});
        if (found.empty()) return false;
        asking_run = found[0]["workflow_id"].integer();
        return true;
      })) << name
          << " item " << item;
      answer(asking_run);
      ASSERT_TRUE(ends(asking_run)) << name;
      EXPECT_EQ(status_of(asking_run), each.fails ? "failed" : "finished") << name;
    }
    expect_ended_whole(top, name);
    const Value loop = step(top, "each");
    EXPECT_EQ(loop["status"], Value(each.fails ? "finished_with_error" : "finished")) << name;
    ASSERT_EQ(loop["result"].items().size(), 2U) << name << " " << loop["result"].repr();
    if (each.fails) {
      for (const Value& result : loop["result"].items()) {
        EXPECT_THAT(result["Error message"].text(), HasSubstr("quota exceeded")) << name;
      }
    }
    EXPECT_EQ(step(top, "after")["status"], Value("finished")) << name;
  }
}

TEST_F(Failures, AChildGivenAsItsDefinitionGetsTheCallsArgumentsAsAnIriFetchedChildDoes) {
  const Definition child = Definition("takes n")
                               .step("b", Map{{"script", "set_multiple"}, {"b", "{{ vars.n }}"}})
                               .chain({"start", "b"});
  Map stored = child.value().as_map();
  stored.set("uuid", "takes-n");
  const Value seeded = service->platform().seed("workflows", stored);
  for (const Value& reference : {child.value(), seeded["@id"]}) {
    const std::string name = reference.is_text() ? "by IRI" : "as a definition";
    const std::int64_t top = start(Definition("passes n, " + name)
                                       .step("call", call(reference, {{"n", 5}}))
                                       .chain({"start", "call"})
                                       .json());
    expect_ended_whole(top, name);
    EXPECT_EQ(status_of(top), "finished") << name;
    EXPECT_EQ(step(called_by(top, "call"), "b")["result"], Value(Map{{"b", 5}})) << name;
  }
}

TEST_F(Failures, AnAnswerThatTakesNoBranchHandsTheChildsResultToTheCall) {
  const std::int64_t top = start(Definition("answered without a branch")
                                     .step("call", call(waiting_for_a_person("asks")))
                                     .chain({"start", "call"})
                                     .json());
  std::int64_t child = 0;
  ASSERT_TRUE(eventually([&] { return (child = called_by(top, "call")) != 0; }));
  answer(child, Value());
  expect_ended_whole(top, "no branch");
  EXPECT_EQ(status_of(child), "finished");
  EXPECT_EQ(step(child, "done")["status"], Value("skipped"));
  const Value asked = step(child, "ask")["result"];
  EXPECT_EQ(asked["input"], Value(Map{{"go", true}}));
  const Value called = step(top, "call")["result"];
  EXPECT_FALSE(called.contains("wfinput_id")) << called.repr();
  EXPECT_EQ(called, asked);
}

// An installation whose watchdog ends a run that has not changed for 9 s, and whose do-until
// waits beyond a second go through a continuation.
class LongRetries : public Failures {
 protected:
  static void SetUpTestSuite() {
    service = new Service({{"SYNC_DELAY_LIMIT", "1"},
                           {"VOSKEL_TASK_TIME_LIMIT", "4"},
                           {"MAINTENANCE_INTERVAL", "1"}});
    service->start("web");
    service->start("worker");
    service->start("beat");
  }

  // Polls the counter until it has answered twice, `delay` seconds apart.
  static Map polling(const CountingServer& counter, int delay) {
    return Map{
        {"script", "api_call"},
        {"url", counter.url("/poll")},
        {"do_until",
         Map{{"condition", "{{ vars.result.hits >= 2 }}"}, {"retries", 3}, {"delay", delay}}}};
  }
};

TEST_F(LongRetries, ARunWaitsForItsNextTryPastTheWatchdogAndGoesOn) {
  CountingServer counter;
  const Value child = Definition("polls")
                          .step("poll", polling(counter, 12))
                          .step("done", Map{{"script", "no_op"}})
                          .chain({"start", "poll", "done"})
                          .value();
  const std::int64_t top = start(Definition("calls a poller")
                                     .step("call", call(child))
                                     .step("after", Map{{"script", "no_op"}})
                                     .chain({"start", "call", "after"})
                                     .json());
  std::int64_t polls = 0;
  ASSERT_TRUE(eventually([&] {
    polls = called_by(top, "call");
    return polls != 0 && step(polls, "poll")["status"] == Value("awaiting");
  }));
  // While the next try is queued the whole family waits for it, as for any wait.
  EXPECT_EQ(counter.hits("/poll"), 1);
  EXPECT_EQ(status_of(polls), "awaiting");
  EXPECT_EQ(step(top, "call")["status"], Value("awaiting"));
  EXPECT_EQ(status_of(top), "awaiting");

  expect_ended_whole(top, "a long retry");
  EXPECT_EQ(status_of(polls), "finished");
  EXPECT_EQ(step(polls, "poll")["status"], Value("finished"));
  EXPECT_EQ(step(polls, "poll")["result"], Value(Map{{"hits", 2}}));
  EXPECT_EQ(counter.hits("/poll"), 2);
  EXPECT_EQ(step(top, "call")["status"], Value("finished"));
  EXPECT_EQ(status_of(top), "finished");
}

TEST_F(LongRetries, WhatEndsARunWhileItsNextTryIsQueuedLeavesNothingToRun) {
  const struct {
    const char* name;
    bool revoke;
    std::string status;
  } cases[] = {{"a revoke", true, "terminated"}, {"a failing branch beside", false, "failed"}};
  for (const auto& each : cases) {
    CountingServer counter;
    Definition playbook(std::string("retries, then ") + each.name);
    playbook.step("poll", polling(counter, 600)).chain({"start", "poll"});
    if (!each.revoke) {
      playbook.step("boom", Map{{"script", "panic"}, {"reason", "disk full"}})
          .chain({"start", "boom"});
    }
    const std::int64_t top = start(playbook.json());
    if (each.revoke) {
      ASSERT_TRUE(eventually([&] { return step(top, "poll")["status"] == Value("awaiting"); }));
      const Answer revoked = service->call("POST", "/wf/workflow/revoke/",
                                           base::to_json(Value(Map{{"wfLogId", top}})));
      ASSERT_EQ(revoked.status, 200) << revoked.body;
    }
    expect_ended_whole(top, each.name);
    EXPECT_EQ(status_of(top), each.status) << each.name;
    EXPECT_EQ(step(top, "poll")["status"], Value("terminated")) << each.name;
  }
}

TEST_F(LongRetries, ACallWaitsForItsNextTryAfterItsChildParkedAndFailedUntilItComesOrARevoke) {
  for (const bool revoke : {false, true}) {
    const std::string name = revoke ? "a revoke while it waits" : "the next try comes";
    const Value child = Definition("asks, then fails, " + name)
                            .step("ask", asking())
                            .step("done", Map{{"script", "panic"}, {"reason", "quota exceeded"}})
                            .chain({"start", "ask", "done"})
                            .value();
    const std::int64_t top = start(
        Definition("retries after a wait, " + name)
            .step("call",
                  call(child, {{"ignore_errors", true},
                               {"do_until",
                                Map{{"condition", "{{ false }}"}, {"retries", 2}, {"delay", 12}}}}))
            .step("after", Map{{"script", "no_op"}})
            .chain({"start", "call", "after"})
            .json());
    std::int64_t first = 0;
    ASSERT_TRUE(eventually([&] {
      first = called_by(top, "call");
      return first != 0;
    })) << name;
    answer(first);
    ASSERT_TRUE(ends(first)) << name;
    // The caller and its run wait for the next try, which nothing runs before its delay.
    ASSERT_TRUE(eventually([&] { return step(top, "call")["status"] == Value("awaiting"); }));
    EXPECT_EQ(status_of(top), "awaiting") << name;
    const auto children = [&] {
      return db.execute(
          "SELECT child.id, extract(epoch FROM child.created - min(child.created) OVER ()) AS"
          " after FROM workflow_workflow AS child JOIN workflow_step AS step"
          " ON step.id = child.parent_id WHERE step.workflow_id = $1 ORDER BY child.id",
          {top});
    };
    EXPECT_EQ(children().size(), 1U) << name;
    if (revoke) {
      const Answer revoked = service->call("POST", "/wf/workflow/revoke/",
                                           base::to_json(Value(Map{{"wfLogId", top}})));
      ASSERT_EQ(revoked.status, 200) << revoked.body;
      expect_ended_whole(top, name);
      EXPECT_EQ(status_of(top), "terminated");
      EXPECT_EQ(step(top, "call")["status"], Value("terminated"));
      EXPECT_EQ(children().size(), 1U);
      continue;
    }
    // Past the watchdog's window the next try comes, and the run goes on.
    std::int64_t second = 0;
    ASSERT_TRUE(eventually(
        [&] {
          const io::Result made = children();
          if (made.size() < 2) return false;
          second = made[1]["id"].integer();
          return true;
        },
        std::chrono::seconds(40)));
    answer(second);
    expect_ended_whole(top, name);
    EXPECT_EQ(status_of(top), "finished_with_error");
    EXPECT_EQ(step(top, "call")["status"], Value("finished_with_error"));
    EXPECT_EQ(step(top, "after")["status"], Value("finished"));
    const io::Result made = children();
    ASSERT_EQ(made.size(), 2U);
    EXPECT_GE(made[1]["after"].number(), 12);
  }
}

}  // namespace
}  // namespace e2e
