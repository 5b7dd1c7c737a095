// Playbooks posted to the real service and run by a real worker, as a user runs them.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/service.h"
#include "standin/standin.h"

namespace e2e {
namespace {

using base::Value;

// Counts the requests and answers {"hits": n}; "/slow/<name>" answers after two seconds.
class Counter : public CountingServer {
 public:
  Counter()
      : CountingServer([](const std::string& path, int count) {
          if (path.starts_with("/slow/")) std::this_thread::sleep_for(std::chrono::seconds(2));
          return hits_answer(path, count);
        }) {}
};

class Playbooks : public ServiceSuite {};

TEST_F(Playbooks, TheTriageExampleTakesItsBranchesInBothPathModes) {
  const std::string triage = base::read_file(BRIMOR_SOURCE_DIR "/examples/triage.json");
  for (const char* parallel : {"true", "false"}) {
    Service own(std::map<std::string, std::string>{{"PARALLEL_PATH", parallel}});
    own.start("web");
    own.start("worker");
    const Outcome outcome = run_to_end(own, triage);
    EXPECT_EQ(outcome.run["status"], Value("finished")) << parallel;
    EXPECT_EQ(outcome.run["result"], Value("escalated with 3 enriched indicators")) << parallel;
    EXPECT_EQ(outcome.step("Close")["status"], Value("skipped")) << parallel;
    EXPECT_EQ(outcome.step("Enrich indicators")["result"].items().size(), 3U) << parallel;
    EXPECT_EQ(outcome.step("Count indicators")["result"], Value(3)) << parallel;
  }
}

TEST_F(Playbooks, ThePhishingExampleTakesTheMailApartAndFilesAnAlert) {
  Value definition = base::parse_json(base::read_file(BRIMOR_SOURCE_DIR "/examples/phishing.json"));
  // A value is a shared handle: the trigger's data is changed in place.
  Value data = definition["steps"].items()[0]["arguments"]["request"]["data"];
  data.as_map().set("email", base::read_file(BRIMOR_SOURCE_DIR "/examples/phishing.eml"));
  const Outcome outcome = run_to_end(*service, base::to_json(definition));
  ASSERT_EQ(outcome.run["status"], Value("finished")) << outcome.run["result"].repr();

  const std::vector<Value> alerts = service->platform().records("alerts");
  ASSERT_EQ(alerts.size(), 1U);
  const Value& alert = alerts[0];
  EXPECT_EQ(alert["name"],
            Value("Phishing: Action required: your account is locked – confirm now"));
  EXPECT_EQ(alert["severity"], Value("High"));
  EXPECT_EQ(alert["sender"], Value("security@examp1e-bank.example.net"));
  EXPECT_EQ(alert["replyTo"], Value("verify@collector.example.org"));
  EXPECT_EQ(alert["urls"], base::parse_json(R"(["https://examp1e-bank.example.net/verify?id=8812",
                                                "http://198.51.100.23/login.php"])"));
  EXPECT_EQ(alert["attachments"], base::parse_json(R"(["statement.html"])"));
  EXPECT_THAT(alert["description"].text(), ::testing::HasSubstr("Confirm your identity"));
  EXPECT_EQ(outcome.step("Say what was filed")["result"], alert["@id"]);
  // The attachment was a run file, which the end of the task removes.
  const std::string file =
      outcome.step("Take the mail apart")["result"]["attachments"].items()[0]["file"].text();
  EXPECT_TRUE(eventually(
      [&] { return !std::filesystem::exists(service->settings().tmp_file_root / file); }));
}

// As docs/playbooks.md shows it: the run waits for the analyst, goes on along the answer's branch,
// and the join behind the decision still runs.
TEST_F(Playbooks, TheReviewExampleWaitsForItsAnswerAndJoinsBothBranches) {
  const std::string task_id =
      start_playbook(*service, base::read_file(BRIMOR_SOURCE_DIR "/examples/review.json"));
  Value pending;
  ASSERT_TRUE(eventually([&] {
    const Value runs = service->call("GET", "/wf/api/workflows/?task_id=" + task_id).json();
    if (runs["hydra:member"].items().empty()) return false;
    const std::int64_t run = runs["hydra:member"].items()[0]["id"].as_integer();
    const Value inputs =
        service->call("GET", fmt::format("/wf/api/manual-wf-input/?workflow={}", run)).json();
    if (inputs["hydra:member"].items().empty()) return false;
    pending = inputs["hydra:member"].items()[0];
    return true;
  }));
  EXPECT_EQ(pending["input"]["schema"]["title"], Value("Escalate 2 indicators?"));
  const Answer answered = service->call(
      "POST", fmt::format("/wf/api/workflows/{}/wfinput_resume/", pending["workflow"].as_integer()),
      base::to_json(Value(base::Map{{"manual_input_id", pending["id"]},
                                    {"step_id", pending["step_id"]},
                                    {"input", base::Map{{"escalate", true}}},
                                    {"step_iri", "/api/3/workflow_steps/pause"}})));
  ASSERT_EQ(answered.status, 200) << answered.body;

  const Outcome outcome = wait_for_run(*service, task_id);
  EXPECT_EQ(outcome.run["status"], Value("finished")) << outcome.run["result"].repr();
  EXPECT_EQ(outcome.run["env"]["labelled"], Value(2));
  EXPECT_EQ(outcome.run["env"]["verdict"], Value("escalated"));
  EXPECT_EQ(outcome.step("Label")["result"].items()[1]["kind"], Value("domain"));
  EXPECT_EQ(outcome.step("Ask an analyst")["result"]["input"]["escalate"], Value(true));
  EXPECT_EQ(outcome.step("Close")["result"], Value("escalated"));
}

TEST_F(Playbooks, AToleratedErrorEndsTheStepAndTheRunGoesOn) {
  const Outcome outcome = run_to_end(
      *service, Playbook("tolerated")
                    .step("fails", base::Map{{"script", "panic"}, {"ignore_errors", true}})
                    .step("after", base::Map{{"script", "set"}, {"name", "x"}, {"value", 1}})
                    .chain({"start", "fails", "after"})
                    .json());
  EXPECT_EQ(outcome.run["status"], Value("finished_with_error"));
  EXPECT_EQ(outcome.step("fails")["status"], Value("finished_with_error"));
  EXPECT_TRUE(outcome.step("fails")["result"].contains("Error message"));
  EXPECT_EQ(outcome.step("after")["status"], Value("finished"));
}

TEST_F(Playbooks, AFatalErrorFailsTheRunWithItsMessage) {
  const Outcome outcome = run_to_end(
      *service, Playbook("fatal")
                    .step("fails", base::Map{{"script", "panic"}, {"reason", "disk full"}})
                    .step("never", base::Map{{"script", "no_op"}})
                    .chain({"start", "fails", "never"})
                    .json());
  EXPECT_EQ(outcome.run["status"], Value("failed"));
  EXPECT_EQ(outcome.step("fails")["status"], Value("failed"));
  EXPECT_THAT(outcome.run["result"]["Error message"].text(), ::testing::HasSubstr("disk full"));
  EXPECT_EQ(outcome.step("never")["status"], Value("incipient"));
}

TEST_F(Playbooks, ASequentialLoopCallsOncePerItemInOrder) {
  Counter counter;
  const Outcome outcome = run_to_end(
      *service,
      Playbook("loop")
          .step("each",
                base::Map{{"script", "api_call"},
                          {"url", counter.url("/item?n={{ vars.item }}")},
                          {"for_each", base::Map{{"item", "[1, 2, 3]"}, {"parallel", false}}}})
          .chain({"start", "each"})
          .json());
  EXPECT_EQ(outcome.run["status"], Value("finished"));
  EXPECT_EQ(counter.hits("/item"), 3);
  EXPECT_EQ(outcome.step("each")["result"], base::parse_json(R"([{"hits": 1}, {"hits": 2},
                                                                {"hits": 3}])"));
}

TEST_F(Playbooks, DoUntilRepeatsTheCallUntilItsConditionHolds) {
  Counter counter;
  const Outcome outcome = run_to_end(
      *service, Playbook("until")
                    .step("poll", base::Map{{"script", "api_call"},
                                            {"url", counter.url("/poll")},
                                            {"do_until",
                                             base::Map{{"condition", "{{ vars.result.hits >= 3 }}"},
                                                       {"retries", 5},
                                                       {"delay", 0}}}})
                    .chain({"start", "poll"})
                    .json());
  EXPECT_EQ(outcome.run["status"], Value("finished"));
  EXPECT_EQ(counter.hits("/poll"), 3);
  EXPECT_EQ(outcome.step("poll")["result"], base::parse_json(R"({"hits": 3})"));
}

TEST_F(Playbooks, AZeroDelayAndTwoParallelDelaysWakeTheRunOnceEach) {
  Counter counter;
  const Outcome outcome = run_to_end(
      *service,
      Playbook("delays")
          .step("now", base::Map{{"script", "delay"}, {"delay", base::Map{{"seconds", 0}}}})
          .step("soon", base::Map{{"script", "delay"}, {"delay", base::Map{{"seconds", 1}}}})
          .step("join", base::Map{{"script", "api_call"}, {"url", counter.url("/join")}})
          .chain({"start", "now", "join"})
          .chain({"start", "soon", "join"})
          .json());
  EXPECT_EQ(outcome.run["status"], Value("finished"));
  EXPECT_EQ(counter.hits("/join"), 1);
}

TEST_F(Playbooks, AWorkerKilledMidRunLeavesNoCommittedStepRunTwice) {
  Service own;
  own.start("web");
  own.start("worker");
  Counter counter;
  const std::string definition =
      Playbook("killed")
          .step("first", base::Map{{"script", "api_call"}, {"url", counter.url("/first")}})
          .step("slow", base::Map{{"script", "api_call"}, {"url", counter.url("/slow/step")}})
          .step("last", base::Map{{"script", "api_call"}, {"url", counter.url("/last")}})
          .chain({"start", "first", "slow", "last"})
          .json();
  const Answer started = own.call("POST", "/wf/workflow/start/?force_debug=true", definition);
  ASSERT_EQ(started.status, 200);
  ASSERT_TRUE(eventually([&] { return counter.hits("/slow/step") == 1; }));
  own.process("worker").kill_hard();
  own.start("worker");

  const std::string task_id = started.json()["task_id"].text();
  EXPECT_TRUE(eventually(
      [&] {
        const Value members =
            own.call("GET", "/wf/api/workflows/?task_id=" + task_id).json()["hydra:member"];
        return !members.items().empty() && members.items()[0]["status"] == Value("finished");
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(counter.hits("/first"), 1);
  EXPECT_LE(counter.hits("/slow/step"), 2);
  EXPECT_EQ(counter.hits("/last"), 1);
}

}  // namespace
}  // namespace e2e
