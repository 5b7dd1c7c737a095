// Runs that wait for a person, answered over HTTP as a client answers them, through the real web
// and worker processes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <amqp.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/service.h"
#include "io/amqp_connection.h"
#include "io/http_server.h"

namespace e2e {
namespace {

using base::List;
using base::Map;
using base::Value;

std::string iri(const std::string& step) { return "/api/3/workflow_steps/" + step; }

// A playbook definition: a trigger step named "start", then the steps and routes added.
class Playbook {
 public:
  explicit Playbook(const std::string& name) {
    definition_ = Map{{"@id", "/api/3/workflows/" + name}, {"name", name},    {"isActive", true},
                      {"triggerStep", iri("start")},       {"steps", List{}}, {"routes", List{}}};
    step("start", Map{{"script", "no_op"}});
  }
  Playbook& step(const std::string& id, Map arguments) {
    definition_.as_map().find("steps")->as_list().push_back(
        Map{{"@id", iri(id)}, {"name", id}, {"arguments", std::move(arguments)}});
    return *this;
  }
  Playbook& chain(const std::vector<std::string>& ids) {
    for (std::size_t at = 1; at < ids.size(); ++at) {
      definition_.as_map().find("routes")->as_list().push_back(
          Map{{"sourceStep", iri(ids[at - 1])}, {"targetStep", iri(ids[at])}});
    }
    return *this;
  }
  Value build() const { return definition_.deep_copy(); }
  std::string json() const { return base::to_json(definition_); }

 private:
  Value definition_;
};

// A step that asks anyone (no login needed) for a form.
Map asking(const Map& more = {}) {
  Map arguments{{"script", "manual_input"},
                {"unauthenticated_input", true},
                {"input", Map{{"schema", Map{{"title", "Go on?"}}}}}};
  arguments.update(more);
  return arguments;
}

// The playbook "start → ask → done". It holds no template, so that a parent can call it as it is.
Playbook asks(const std::string& name) {
  return Playbook(name)
      .step("ask", asking())
      .step("done", Map{{"script", "no_op"}})
      .chain({"start", "ask", "done"});
}

// The clients' notifications of new manual inputs, from a queue of its own bound before the run
// starts.
class Announcements {
 public:
  explicit Announcements(const std::string& broker_url)
      : connection_(io::parse_amqp_url(broker_url)) {
    constexpr amqp_channel_t channel = io::AmqpConnection::kChannel;
    const std::string exchange = "texchange.quenta.notifier";
    amqp_exchange_declare(connection_.get(), channel, io::bytes_of(exchange),
                          amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    connection_.check_last_rpc("declaring the exchange");
    const amqp_queue_declare_ok_t* declared = amqp_queue_declare(
        connection_.get(), channel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    connection_.check_last_rpc("declaring the queue");
    queue_ = io::text_of(declared->queue);
    amqp_queue_bind(connection_.get(), channel, io::bytes_of(queue_), io::bytes_of(exchange),
                    amqp_cstring_bytes("route.notifier.manualInput"), amqp_empty_table);
    connection_.check_last_rpc("binding the queue");
  }

  // The next input created, {"id", "workflowId", "data": {"newData": ...}}; null after `patience`.
  Value next_created(std::chrono::seconds patience = std::chrono::seconds(30)) {
    Value found;
    eventually(
        [&] {
          for (Value& event : take()) {
            if (event["operation"] == Value("Create")) pending_.push_back(std::move(event));
          }
          if (pending_.empty()) return false;
          found = pending_.front();
          pending_.erase(pending_.begin());
          return true;
        },
        patience);
    return found;
  }

 private:
  std::vector<Value> take() {
    constexpr amqp_channel_t channel = io::AmqpConnection::kChannel;
    std::vector<Value> bodies;
    for (;;) {
      const amqp_rpc_reply_t reply =
          amqp_basic_get(connection_.get(), channel, io::bytes_of(queue_), 1);
      connection_.check(reply, "getting a message");
      if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return bodies;
      amqp_message_t message;
      connection_.check(amqp_read_message(connection_.get(), channel, &message, 0),
                        "reading a message");
      bodies.push_back(base::parse_json(io::text_of(message.body)));
      amqp_destroy_message(&message);
    }
  }

  io::AmqpConnection connection_;
  std::string queue_;
  std::vector<Value> pending_;
};

// Answers "/count" with the number of its calls, and "/flaky" with 500 at its first call only.
class Target {
 public:
  Target()
      : server_({"127.0.0.1", 0}, 4, [this](const io::HttpRequest& request) {
          const bool flaky = request.target.starts_with("/flaky");
          const int count = flaky ? ++flaky_ : ++count_;
          return io::HttpResponse{.status = flaky && count == 1 ? 500 : 200,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = fmt::format(R"({{"calls": {}}})", count)};
        }) {}
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_.port(), path);
  }
  int count() const { return count_; }

 private:
  std::atomic<int> count_ = 0;
  std::atomic<int> flaky_ = 0;
  io::HttpServer server_;
};

class WaitingRuns : public ServiceSuite {
 protected:
  // Starts the definition with its step results kept.
  static std::string start(const std::string& definition) {
    const Answer started =
        service->call("POST", "/wf/workflow/start/?force_debug=true", definition);
    EXPECT_EQ(started.status, 200) << started.body;
    return started.json()["task_id"].text();
  }

  static Value run(std::int64_t id) {
    return service->call("GET", fmt::format("/wf/api/workflows/{}/", id)).json();
  }

  // The top-level run of a task, once there is one.
  static std::int64_t run_of(const std::string& task_id) {
    std::int64_t found = 0;
    eventually([&] {
      const Value list = service->call("GET", "/wf/api/workflows/?task_id=" + task_id).json();
      for (const Value& member : list["hydra:member"].items()) {
        if (member["parent_wf"].is_null()) found = member["id"].as_integer();
      }
      return found != 0;
    });
    return found;
  }

  static bool ends_as(std::int64_t id, const std::string& status,
                      std::chrono::seconds patience = std::chrono::seconds(30)) {
    const bool ended = eventually(
        [&] {
          const std::string now = run(id)["status"].text();
          return now != "incipient" && now != "active" && now != "awaiting";
        },
        patience);
    return ended && run(id)["status"] == Value(status);
  }

  static Value step(const Value& of, const std::string& name) {
    for (const Value& each : of["steps"].items()) {
      if (each["name"] == Value(name)) return each;
    }
    return {};
  }

  // Answers the announced input as a client does, going on to "done" unless told otherwise.
  static Answer answer(const Value& announced, Map body) {
    body.set_default("step_iri", iri("done"));
    body.set("manual_input_id", announced["id"]);
    body.set("step_id", announced["data"]["newData"]["step_id"]);
    return service->call(
        "POST", fmt::format("/wf/api/workflows/{}/wfinput_resume/", announced["workflowId"].text()),
        base::to_json(Value(std::move(body))));
  }

  Announcements announcements{service->settings().broker_url};
};

TEST_F(WaitingRuns, ChildPlaybooksInlineNestedAndAsynchronousWaitAndGoOnWhenAnswered) {
  const Value child = asks("child").build();
  const Value middle = Playbook("middle")
                           .step("call", Map{{"script", "call"}, {"workflowReference", child}})
                           .chain({"start", "call"})
                           .build();
  const struct {
    const char* name;
    Map call;
    // Whether the parent waits for the child.
    bool inline_child;
  } cases[] = {
      {"inline", Map{{"workflowReference", child}}, true},
      {"nested", Map{{"workflowReference", middle}}, true},
      {"asynchronous", Map{{"workflowReference", child}, {"apply_async", true}}, false},
  };
  for (const auto& each : cases) {
    Map call{{"script", "call"}};
    call.update(each.call);
    const std::string task_id = start(Playbook(std::string("parent-") + each.name)
                                          .step("call", call)
                                          .step("after", Map{{"script", "no_op"}})
                                          .chain({"start", "call", "after"})
                                          .json());
    const std::int64_t parent = run_of(task_id);
    const Value announced = announcements.next_created();
    ASSERT_TRUE(announced.is_map()) << each.name << " " << run(parent).repr();
    const std::int64_t asked = announced["workflowId"].as_integer();
    EXPECT_NE(asked, parent) << each.name;
    if (each.inline_child) {
      ASSERT_TRUE(eventually([&] { return run(parent)["status"] == Value("awaiting"); }))
          << each.name;
      EXPECT_EQ(step(run(parent), "call")["status"], Value("awaiting")) << each.name;
    } else {
      EXPECT_TRUE(ends_as(parent, "finished")) << each.name;
    }

    const Answer answered = answer(announced, {{"input", Map{{"why", each.name}}}});
    EXPECT_EQ(answered.status, 200) << each.name << answered.body;
    EXPECT_TRUE(ends_as(asked, "finished")) << each.name;
    const Value child_run = run(asked);
    EXPECT_EQ(step(child_run, "ask")["result"]["input"], Value(Map{{"why", each.name}}))
        << each.name;
    EXPECT_EQ(step(child_run, "done")["status"], Value("finished")) << each.name;
    EXPECT_TRUE(ends_as(parent, "finished")) << each.name;
    EXPECT_EQ(step(run(parent), "after")["status"], Value("finished")) << each.name;
  }
}

// Deleting the child that its caller waits for, or the step that waits, would leave the family
// waiting for good: both are refused and the family goes on when answered; then the child goes.
TEST_F(WaitingRuns, AWaitedForChildAndItsWaitingStepAreNotDeletedUntilTheyEnd) {
  const std::string task_id =
      start(Playbook("parent-kept")
                .step("call", Map{{"script", "call"}, {"workflowReference", asks("kept").build()}})
                .chain({"start", "call"})
                .json());
  const std::int64_t parent = run_of(task_id);
  const Value announced = announcements.next_created();
  ASSERT_TRUE(announced.is_map()) << run(parent).repr();
  const std::int64_t asked = announced["workflowId"].as_integer();
  ASSERT_TRUE(eventually([&] { return run(parent)["status"] == Value("awaiting"); }));

  const Answer refused = service->call("DELETE", fmt::format("/wf/api/workflows/{}/", asked));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_THAT(
      refused.json()["message"].text(),
      ::testing::HasSubstr(fmt::format("step 'call' ({}) of run {}",
                                       step(run(parent), "call")["id"].as_integer(), parent)));
  const std::int64_t ask = step(run(asked), "ask")["id"].as_integer();
  EXPECT_EQ(service->call("DELETE", fmt::format("/wf/api/steps/{}/", ask)).status, 409);

  EXPECT_EQ(answer(announced, {}).status, 200);
  EXPECT_TRUE(ends_as(parent, "finished"));
  EXPECT_EQ(service->call("DELETE", fmt::format("/wf/api/workflows/{}/", asked)).status, 204);
  EXPECT_EQ(service->call("GET", fmt::format("/wf/api/workflows/{}/", asked)).status, 404);
  EXPECT_EQ(run(parent)["status"], Value("finished"));
}

TEST_F(WaitingRuns, LoopedChildrenEachWaitAndTheLoopGoesOnUntilItsLastItem) {
  for (const bool parallel : {false, true}) {
    const std::string task_id = start(
        Playbook(parallel ? "parallel-loop" : "sequential-loop")
            .step("each", Map{{"script", "call"},
                              {"workflowReference", asks("child").build()},
                              {"for_each", Map{{"item", "[1, 2, 3]"}, {"parallel", parallel}}}})
            .step("after", Map{{"script", "no_op"}})
            .chain({"start", "each", "after"})
            .json());
    const std::int64_t parent = run_of(task_id);
    for (int item = 1; item <= 3; ++item) {
      const Value announced = announcements.next_created();
      ASSERT_TRUE(announced.is_map()) << parallel << " item " << item;
      if (item == 3) {
        EXPECT_EQ(run(parent)["status"], Value("awaiting")) << parallel;
      }
      EXPECT_EQ(answer(announced, {{"input", item}}).status, 200) << parallel << " item " << item;
    }
    EXPECT_TRUE(ends_as(parent, "finished")) << parallel;
    const Value ended = run(parent);
    EXPECT_EQ(step(ended, "each")["status"], Value("finished")) << parallel;
    EXPECT_EQ(step(ended, "after")["status"], Value("finished")) << parallel;
  }
}

TEST_F(WaitingRuns, ALoopOfInputsEndsOnceEachItemIsAnswered) {
  for (const bool parallel : {false, true}) {
    const std::int64_t asked = run_of(start(
        Playbook(parallel ? "asking at once" : "asking in turn")
            .step("ask", asking({{"for_each", Map{{"item", "[1, 2, 3]"}, {"parallel", parallel}}}}))
            .step("done", Map{{"script", "no_op"}})
            .chain({"start", "ask", "done"})
            .json()));
    std::vector<Value> answers;
    for (int item = 1; item <= 3; ++item) {
      const Value announced = announcements.next_created();
      ASSERT_TRUE(announced.is_map()) << parallel << " item " << item << " " << run(asked).repr();
      // However the answers before it came, the last item still holds the run.
      if (item == 3) {
        EXPECT_EQ(run(asked)["status"], Value("awaiting")) << parallel;
      }
      answers.push_back(announced["id"]);
      const Answer answered = answer(announced, {{"input", announced["id"]}});
      EXPECT_EQ(answered.status, 200) << parallel << " item " << item << answered.body;
    }
    EXPECT_TRUE(ends_as(asked, "finished")) << parallel;
    const Value ended = run(asked);
    EXPECT_EQ(step(ended, "done")["status"], Value("finished")) << parallel;
    std::vector<Value> results;
    for (const Value& result : step(ended, "ask")["result"].items()) {
      results.push_back(result["input"]);
    }
    const auto by_id = [](const Value& a, const Value& b) {
      return a.as_integer() < b.as_integer();
    };
    std::ranges::sort(answers, by_id);
    std::ranges::sort(results, by_id);
    EXPECT_EQ(results, answers) << parallel;
  }
}

TEST_F(WaitingRuns, OfTwentyAnswersSentTheMomentTheInputIsAnnouncedExactlyOneIsTaken) {
  Target target;
  // The e-mail request keeps the step from parking for a while after the input is announced.
  const std::string task_id =
      start(Playbook("contested")
                .step("ask", asking({{"owner_detail", Map{{"emailRecipients", "soc@x.test"}}}}))
                .step("after", Map{{"script", "api_call"}, {"url", target.url("/count")}})
                .chain({"start", "ask", "after"})
                .json());
  const Value announced = announcements.next_created();
  ASSERT_TRUE(announced.is_map());
  std::vector<int> statuses(20);
  {
    std::latch ready(static_cast<std::ptrdiff_t>(statuses.size()));
    std::vector<std::jthread> answering;
    for (std::size_t at = 0; at < statuses.size(); ++at) {
      answering.emplace_back([&, at] {
        ready.arrive_and_wait();
        statuses[at] = answer(announced, {{"input", static_cast<std::int64_t>(at)},
                                          {"step_iri", iri("after")}})
                           .status;
      });
    }
  }
  EXPECT_EQ(std::ranges::count(statuses, 200), 1);
  EXPECT_EQ(std::ranges::count(statuses, 400), 19);
  const std::int64_t asked = run_of(task_id);
  EXPECT_TRUE(ends_as(asked, "finished"));
  EXPECT_EQ(target.count(), 1);
  const std::size_t taken =
      static_cast<std::size_t>(std::ranges::find(statuses, 200) - statuses.begin());
  EXPECT_EQ(step(run(asked), "ask")["result"]["input"], Value(static_cast<std::int64_t>(taken)));
}

TEST_F(WaitingRuns, AnInputThatTimesOutGoesOnAlongItsTimeoutBranch) {
  const std::string task_id = start(
      Playbook("timing out")
          .step("ask", asking({{"timeout", Map{{"minutes", 0.01}, {"step_iri", iri("late")}}}}))
          .step("late", Map{{"script", "no_op"}})
          .step("answered", Map{{"script", "no_op"}})
          .chain({"start", "ask", "late"})
          .chain({"ask", "answered"})
          .json());
  ASSERT_TRUE(announcements.next_created().is_map());
  const std::int64_t asked = run_of(task_id);
  // What the platform's scheduler does, until the deadline has passed.
  const bool timed_out = eventually(
      [&] {
        Child job({BRIMOR_BINARY, "task", "workflow.tasks.awaiting_playbook_timeout_task"},
                  service->env(), service->log_of("task"));
        eventually([&] { return !job.running(); });
        return eventually([&] { return run(asked)["status"] != Value("awaiting"); },
                          std::chrono::seconds(1));
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(ends_as(asked, "finished"));
  const Value ended = run(asked);
  EXPECT_EQ(step(ended, "ask")["result"]["input"], Value(Map{}));
  EXPECT_EQ(step(ended, "late")["status"], Value("finished"));
  EXPECT_EQ(step(ended, "answered")["status"], Value("skipped"));
}

// What freeing a value a few hundred thousand deep took was a frame per level, and holding
// copies of a big text in a list took the memory of the machine. Templates that do either fail
// their step in the worker; in the step variables that web renders with an answer, they have the
// answer refused with what failed. Both processes go on, and a run beside them calls out once and
// finishes.
TEST_F(WaitingRuns, TemplatesThatNestDeepOrHoldTooMuchEndTheirStepAtMostAndTheProcessesGoOn) {
  const std::string chain =
      "{% set ns = namespace(cur=[]) %}{% set root = ns.cur %}{% for j in range(3) %}"
      "{% for i in range(100000) %}{% set n = [] %}{% do ns.cur.append(n) %}{% set ns.cur = n %}"
      "{% endfor %}{% endfor %}";
  const std::string freed = chain + "{{ 1 }}";
  // The run environment cannot be stored with it.
  const std::string kept = chain + "{% do vars.update({'deep': root}) %}{{ 1 }}";
  const std::string held =
      "{% set big = 'a' * 16000000 %}{% set l = [] %}{% for i in range(200) %}"
      "{% do l.append(big|tojson) %}{% endfor %}{{ l|length }}";
  const struct {
    std::string template_text;
    std::string status;
    std::string error;
  } cases[] = {
      {freed, "finished", ""},
      {kept, "failed", "deeper than"},
      {held, "failed", "bytes of values"},
  };
  // The step variables of the input render when it parks too: there the template does nothing.
  const auto answered_only = [](const std::string& text) {
    return "{% if vars.result.approved is defined %}" + text + "{% endif %}";
  };
  Target target;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.template_text.substr(0, 120));
    const std::int64_t beside =
        run_of(start(Playbook("beside")
                         .step("call", Map{{"script", "api_call"}, {"url", target.url("/count")}})
                         .chain({"start", "call"})
                         .json()));
    const std::int64_t worked = run_of(start(
        Playbook("renders")
            .step("render", Map{{"script", "set"}, {"name", "x"}, {"value", each.template_text}})
            .chain({"start", "render"})
            .json()));
    const std::string asked_task =
        start(Playbook("answered")
                  .step("ask",
                        asking({{"step_variables", Map{{"x", answered_only(each.template_text)}}}}))
                  .step("done", Map{{"script", "no_op"}})
                  .chain({"start", "ask", "done"})
                  .json());
    const Value announced = announcements.next_created();
    ASSERT_TRUE(announced.is_map());
    const Answer answered = answer(announced, Map{{"approved", true}});
    const std::int64_t asked = run_of(asked_task);

    EXPECT_TRUE(ends_as(beside, "finished"));
    EXPECT_TRUE(ends_as(worked, each.status));
    const Value rendered = step(run(worked), "render");
    if (each.error.empty()) {
      EXPECT_EQ(rendered["status"], Value("finished"));
      EXPECT_EQ(answered.status, 200) << answered.body;
      EXPECT_TRUE(ends_as(asked, "finished"));
    } else {
      EXPECT_EQ(rendered["status"], Value("failed"));
      EXPECT_THAT(rendered["result"].repr(), testing::HasSubstr(each.error));
      // The answer is refused with what failed, and nothing of it is taken: the input waits on.
      EXPECT_EQ(answered.status, 400) << answered.body;
      EXPECT_THAT(answered.body, testing::HasSubstr(each.error));
      EXPECT_EQ(step(run(asked), "ask")["status"], Value("awaiting"));
    }
    EXPECT_TRUE(service->process("worker").running());
    EXPECT_TRUE(service->process("web").running());
  }
  EXPECT_EQ(target.count(), 3);
}

TEST_F(WaitingRuns, AFailedRunIsRetriedFromItsFailedStep) {
  Target target;
  const auto flaky = [](const std::string& name, const Target& target) {
    return Playbook(name)
        .step("first", Map{{"script", "api_call"}, {"url", target.url("/count")}})
        .step("flaky", Map{{"script", "api_call"}, {"url", target.url("/flaky")}})
        .chain({"start", "first", "flaky"})
        .json();
  };
  const std::int64_t failed = run_of(start(flaky("retried", target)));
  ASSERT_TRUE(ends_as(failed, "failed"));
  const Answer retried = service->call("GET", fmt::format("/wf/api/workflows/{}/retry/", failed));
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_TRUE(ends_as(failed, "finished"));
  const Value ended = run(failed);
  EXPECT_EQ(step(ended, "flaky")["result"], Value(Map{{"calls", 2}}));
  EXPECT_EQ(target.count(), 1);
  EXPECT_THAT(ended["tags"].text(), ::testing::HasSubstr("#retriggered"));
}

TEST_F(WaitingRuns, TheApprovalExampleTakesTheBranchOfItsAnswer) {
  const std::string example = base::read_file(BRIMOR_SOURCE_DIR "/examples/approval.json");
  for (const bool approved : {true, false}) {
    const std::int64_t asked = run_of(start(example));
    const Value announced = announcements.next_created();
    ASSERT_TRUE(announced.is_map()) << approved;
    const Value listed = service->call("GET", "/wf/api/manual-wf-input/").json();
    const Value& pending = listed["hydra:member"].items().at(0);
    EXPECT_EQ(pending["id"], announced["id"]) << approved;
    EXPECT_EQ(pending["workflow"], Value(asked)) << approved;
    EXPECT_EQ(pending["input"]["schema"]["title"], Value("Isolate db-7?")) << approved;

    const std::string branch = approved ? "isolate" : "keep";
    const Answer answered =
        service->call("POST", fmt::format("/wf/api/workflows/{}/wfinput_resume/", asked),
                      base::to_json(Value(Map{{"manual_input_id", pending["id"]},
                                              {"step_id", pending["step_id"]},
                                              {"approved", approved},
                                              {"step_iri", iri(branch)}})));
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_TRUE(ends_as(asked, "finished")) << approved;
    const Value ended = run(asked);
    EXPECT_EQ(ended["result"], Value(approved ? "isolated db-7" : "left db-7 running"));
    EXPECT_EQ(step(ended, "Approve isolation")["result"]["approved"], Value(approved));
    EXPECT_EQ(step(ended, approved ? "Leave it running" : "Isolate the host")["status"],
              Value("skipped"));
  }
}

}  // namespace
}  // namespace e2e
