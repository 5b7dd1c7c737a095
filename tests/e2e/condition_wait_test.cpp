// A playbook that waits on a condition of a record, run by the real service: the platform reports
// record changes to the rule API, and the wait ends once its condition holds, or at its time-out.
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/service.h"
#include "io/postgres.h"

namespace e2e {
namespace {

using base::List;
using base::Map;
using base::Value;

std::string iri(const std::string& id) { return "/api/3/workflow_steps/" + id; }

Value step(const std::string& id, Map arguments) {
  return Map{{"@id", iri(id)}, {"name", id}, {"arguments", std::move(arguments)}};
}

Value route(const std::string& from, const std::string& to) {
  return Map{{"sourceStep", iri(from)}, {"targetStep", iri(to)}};
}

// start → wait for alert a1 to turn high → normal, or → escalate after the time-out.
std::string waiting_playbook(const std::string& name) {
  const Value rule = Map{
      {"entity_type", "alerts"},
      {"event_type", "update"},
      {"trigger_condition",
       Map{{"logic", "AND"},
           {"filters", List{Map{{"field", "severity"}, {"operator", "eq"}, {"value", "high"}}}}}}};
  const Value count = Map{{"script", "set_multiple"}, {"count", "{{ (vars.count or 0) + 1 }}"}};
  const Value definition = Map{
      {"@id", "/api/3/workflows/" + name},
      {"name", name},
      {"triggerStep", iri("start")},
      {"steps", List{step("start", {{"script", "no_op"}}),
                     step("wait", {{"script", "delay"},
                                   {"type", "ConditionBased"},
                                   {"delay", Map{}},
                                   {"rule", rule},
                                   {"for_each", Map{{"item", List{"/api/3/alerts/a1"}}}},
                                   {"timeout", Map{{"days", 1}, {"step_iri", iri("escalate")}}}}),
                     step("normal", count.as_map()), step("escalate", count.as_map())}},
      {"routes", List{route("start", "wait"), route("wait", "normal"), route("wait", "escalate")}}};
  return base::to_json(definition);
}

Value alert_changed(const std::string& severity) {
  return Map{{"entityType", "alerts"},
             {"entityUuid", "a1"},
             {"operation", "update"},
             {"data", Map{{"newData", Map{{"severity", severity}}},
                          {"oldData", Map{{"severity", "low"}}}}}};
}

class ConditionWaitPlaybooks : public ServiceSuite {
 protected:
  // Starts the playbook and gives its run once it waits.
  static Value parked(const std::string& name) {
    const Answer started =
        service->call("POST", "/wf/workflow/start/?force_debug=true", waiting_playbook(name));
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string task_id = started.json()["task_id"].text();
    Value run;
    EXPECT_TRUE(eventually([&] {
      const Value list = service->call("GET", "/wf/api/workflows/?task_id=" + task_id).json();
      if (list["hydra:member"].items().empty()) return false;
      run = list["hydra:member"].items()[0];
      return run["status"] == Value("awaiting");
    })) << "the run did not park";
    return run;
  }

  static Value ended(const Value& run) {
    Value full;
    EXPECT_TRUE(eventually([&] {
      full =
          service->call("GET", fmt::format("/wf/api/workflows/{}/", run["id"].as_integer())).json();
      return full["status"] == Value("finished");
    })) << "the run did not end";
    return full;
  }

  static std::string status_of(const Value& run, const std::string& name) {
    for (const Value& each : run["steps"].items()) {
      if (each["name"] == Value(name)) return each["status"].text();
    }
    return "";
  }

  // Reports the changes and waits until the rules engine has dealt with them.
  static void report(const Value& events) {
    const Answer answer = service->call("POST", "/rule/api/rules/events/", base::to_json(events));
    EXPECT_EQ(answer.status, 202) << answer.body;
    const std::string task_id = answer.json()["task_id"].text();
    EXPECT_TRUE(eventually([&] {
      const Answer job =
          service->call("GET", fmt::format("/wf/workflow/healthcheck/job/{}/", task_id), "", false);
      return job.json()["status"] == Value("success");
    })) << "the events of task "
        << task_id << " were not dispatched";
  }

  static std::string status_now(const Value& run) {
    return service->call("GET", fmt::format("/wf/api/workflows/{}/", run["id"].as_integer()))
        .json()["status"]
        .text();
  }
};

TEST_F(ConditionWaitPlaybooks, ResumeOnceWhenTheirConditionHolds) {
  const Value run = parked("met");
  report(List{alert_changed("medium")});
  EXPECT_EQ(status_now(run), "awaiting") << "a change that misses the condition ends no wait";
  report(List{alert_changed("high"), alert_changed("high")});
  report(List{alert_changed("high")});
  const Value done = ended(run);
  EXPECT_EQ(status_of(done, "wait"), "finished");
  EXPECT_EQ(status_of(done, "normal"), "finished");
  EXPECT_EQ(status_of(done, "escalate"), "skipped");
  EXPECT_EQ(done["env"]["count"], Value(1));
}

TEST_F(ConditionWaitPlaybooks, TakeTheirEscalationBranchAtTheTimeOut) {
  const Value run = parked("timed-out");
  io::Connection db(service->settings().database_url);
  db.execute(
      "UPDATE rules_engine_rule SET expiry = now() - interval '1 second'"
      " WHERE workflow_id = $1 AND parent_rule_id IS NULL",
      {run["id"].as_integer()});
  Child job({BRIMOR_BINARY, "task", "workflow.tasks.rule_based_timeout_task"}, service->env(),
            service->log_of("task"));
  EXPECT_TRUE(eventually([&] { return !job.running(); }));
  const Value done = ended(run);
  EXPECT_EQ(status_of(done, "normal"), "skipped");
  EXPECT_EQ(status_of(done, "escalate"), "finished");
  // The condition met afterwards finds no wait.
  report(List{alert_changed("high")});
  EXPECT_EQ(done["env"]["count"], Value(1));
  EXPECT_TRUE(
      db.execute("SELECT 1 FROM rules_engine_rule WHERE workflow_id = $1", {run["id"].as_integer()})
          .empty());
}

}  // namespace
}  // namespace e2e
