#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "io/consumer.h"
#include "support/threads.h"
#include "workflow/models/constants.h"
#include "workflow/models/workflow_input.h"
#include "workflow/tasks/tasks.h"
#include "workflow/tasks/waiting_runs.h"
#include "workflow/utility/record_keys.h"

BRIMOR_CONCURRENT_TESTS("PendingInputs.DeletingOneLeavesARunThatEndedMeanwhileAsItEnded");

namespace workflow::views::tests {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using models::Workflow;
using ::testing::ElementsAreArray;

constexpr std::string_view kInputs = "/wf/api/manual-wf-input/";

class PendingInputs : public ApiTest {
 protected:
  models::WorkflowInput input(const Workflow& of, std::vector<std::string> owners,
                              models::WorkflowInput input = {}) {
    input.workflow = of.id;
    input.owners = std::move(owners);
    return models::insert(db_, std::move(input));
  }

  // Runs the tasks that the deletes queued to settle what waited on the runs that they ended, as
  // a worker would.
  void settle_queued() {
    for (const voskel::TaskMessage& message : queued()) {
      if (message.name != tasks::SETTLE_STOPPED_RUN) continue;
      ASSERT_TRUE(tasks::settle_stopped_run(world_.services,
                                            models::RunId{message.args.at(0).as_integer()}));
    }
  }

  std::vector<std::int64_t> listed(const Map& body) {
    const Answer page = call("POST", std::string(kInputs) + "list_wfinput/?ordering=id",
                             base::to_json(Value(body)));
    EXPECT_EQ(page.status, 200) << page.json;
    return ids_of(page);
  }
};

TEST_F(PendingInputs, AreListedForTheCallerTheirTeamsOrEveryone) {
  const Workflow waiting = run({.status = Status::awaiting});
  const auto person = input(waiting, {"/api/3/people/u-1"});
  const auto actor = input(waiting, {"/api/3/actors/u-1"}, {.is_approval = true});
  const auto team = input(waiting, {"/api/3/teams/t-1"});
  const auto open = input(waiting, {}, {.input = Map{{"schema", Map{{"title", "Why?"}}}}});
  const auto other = input(waiting, {"/api/3/people/u-2"});

  const struct {
    Map body;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {{{"assigned_to", "me"}}, ids(person, actor)},
      {{{"assigned_to", "myTeams"}, {"__TEAMS", List{"t-1"}}}, ids(team)},
      {{{"assigned_to", "myTeams"}}, {}},
      {{{"assigned_to", "public"}}, ids(open)},
      {{{"assigned_to", "Me"}, {"__TEAMS", List{"t-1"}}}, ids(person, actor, team, open)},
      {{}, ids(person, actor, open)},
      {{{"is_approval", false}}, ids(person, open)},
      {{{"is_approval", Value()}}, ids(person, actor, open)},
  };
  for (const auto& each : cases) {
    EXPECT_THAT(listed(each.body), ElementsAreArray(each.ids)) << Value(each.body);
  }

  const Answer page = call("POST", std::string(kInputs) + "list_wfinput/?ordering=-id", "{}");
  const Value first = page.json["hydra:member"].items()[0];
  EXPECT_EQ(first["id"], Value(open.id));
  EXPECT_EQ(first["title"], Value("Why?"));
  EXPECT_FALSE(first.contains("input") || first.contains("response_mapping"));
  EXPECT_EQ(first["workflow"],
            Value(utility::encrypt(world_.settings, utility::KeyOf::run, waiting.id.value)));
  EXPECT_TRUE(page.json["hydra:member"].items()[1]["title"].is_null());

  const std::string mine = std::string(kInputs) + std::to_string(person.id.value) + "/";
  const std::string theirs = std::string(kInputs) + std::to_string(other.id.value) + "/";
  EXPECT_EQ(call("POST", mine + "retrieve_wfinput/", "{}").json["id"], Value(person.id));
  EXPECT_EQ(call("POST", theirs + "retrieve_wfinput/", "{}").json, Value(Map{}));
  EXPECT_EQ(get(theirs).status, 404);
}

// X-User names the person by their bare uuid or by their IRI; list and read see the same inputs.
TEST_F(PendingInputs, ThePersonIsTheSameWhicheverFormXUserTakes) {
  const Workflow waiting = run({.status = Status::awaiting});
  const auto person = input(waiting, {"/api/3/people/u-7"});
  const auto actor = input(waiting, {"/api/3/actors/u-7"});
  const auto other = input(waiting, {"/api/3/people/u-8"});
  const auto as = [&](const std::string& user, const std::string& target) {
    io::HttpRequest request{.method = "POST", .target = target, .body = "{}"};
    gantrel::sign(request, Map{{"auth_method", "QK HMAC"}, {"user", user}},
                  gantrel::Keys::of(world_.settings));
    return rest::testing::read(router_.handle(std::move(request)));
  };
  const auto read = [&](const std::string& user, const models::WorkflowInput& which) {
    return as(user, std::string(kInputs) + std::to_string(which.id.value) + "/retrieve_wfinput/")
        .json["id"];
  };
  for (const std::string user : {"u-7", "/api/3/people/u-7", "/api/3/actors/u-7"}) {
    EXPECT_EQ(ids_of(as(user, std::string(kInputs) + "list_wfinput/?ordering=id")),
              ids(person, actor))
        << user;
    EXPECT_EQ(read(user, person), Value(person.id)) << user;
    EXPECT_EQ(read(user, actor), Value(actor.id)) << user;
    EXPECT_TRUE(read(user, other).is_null()) << user;
  }
}

TEST_F(PendingInputs, DeletingOneEndsOnlyTheWaitingRunsOfItsTask) {
  const Workflow asked = run({.status = Status::awaiting, .task_id = "t-1"});
  const Workflow sibling = run({.status = Status::active, .task_id = "t-1"});
  const Workflow ended = run({.status = Status::finished, .task_id = "t-1"});
  const Workflow untasked = run({.status = Status::awaiting});
  const Workflow alone = run({.status = Status::awaiting});
  const auto waits = step(asked, "ask", {.status = Status::awaiting});
  const auto done = step(asked, "before", {.status = Status::finished});
  const auto runs = step(sibling, "busy", {.status = Status::active});
  const auto untouched = step(untasked, "ask", {.status = Status::awaiting});
  const auto pending = input(asked, {});
  const auto lone = input(alone, {});

  const Answer deleted =
      call("DELETE", std::string(kInputs) + std::to_string(pending.id.value) + "/");
  EXPECT_EQ(deleted.status, 204) << deleted.json;
  EXPECT_FALSE(models::find_input(db_, pending.id));
  const Value stopped("QK-WF-43: This task has been terminated.");
  for (const Workflow& each : {asked, sibling}) {
    EXPECT_EQ(models::load_run(db_, each.id).status, Status::terminated);
    EXPECT_EQ(models::load_run(db_, each.id).result, stopped);
  }
  EXPECT_EQ(models::load_run(db_, ended.id).status, Status::finished);
  EXPECT_EQ(models::load_run(db_, untasked.id).status, Status::awaiting);
  EXPECT_EQ(models::load_step(db_, waits.id).status, Status::terminated);
  EXPECT_EQ(models::load_step(db_, runs.id).status, Status::terminated);
  EXPECT_EQ(models::load_step(db_, done.id).status, Status::finished);
  EXPECT_EQ(models::load_step(db_, untouched.id).status, Status::awaiting);

  // A run without a task id ends alone.
  EXPECT_EQ(call("DELETE", std::string(kInputs) + std::to_string(lone.id.value) + "/").status, 204);
  EXPECT_EQ(models::load_run(db_, alone.id).status, Status::terminated);
  EXPECT_EQ(models::load_run(db_, untasked.id).status, Status::awaiting);

  const std::string gone = std::string(kInputs) + std::to_string(pending.id.value) + "/";
  EXPECT_EQ(call("DELETE", gone, R"({"is_approval": true})").json,
            Value(Map{{"message", "Error while deleting approval"}}));
  EXPECT_EQ(call("DELETE", gone).json,
            Value(Map{{"message", "Error while deleting manual input"}}));
}

TEST_F(PendingInputs, ThePlainListSearchesNameAndIdAsPatternsAndOrdersByName) {
  const Workflow waiting = run({.status = Status::awaiting});
  const auto titled = [](const char* title) {
    return models::WorkflowInput{.input = Map{{"schema", Map{{"title", title}}}}};
  };
  const auto isolate = input(waiting, {}, titled("Isolate host"));
  const auto block = input(waiting, {}, titled("Block address"));
  const auto untitled = input(waiting, {});
  const std::string id = std::to_string(block.id.value);

  const struct {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", ids(isolate, block, untitled)},
      {"?ordering=name", ids(untitled, block, isolate)},
      {"?ordering=-name", ids(isolate, block, untitled)},
      {"?search=iso", ids(isolate)},
      {"?search=%5E(block%7Cisolate)%20host", ids(isolate)},
      {"?search=%5E" + id + "%24", ids(block)},
      {"?type=&workflow=" + std::to_string(waiting.id.value) + "&ordering=-id",
       ids(untitled, block, isolate)},
  };
  for (const auto& each : cases) {
    const Answer page = get(std::string(kInputs) + each.query);
    EXPECT_EQ(page.status, 200) << each.query << page.json;
    EXPECT_THAT(ids_of(page), ElementsAreArray(each.ids)) << each.query;
  }
  const Value first = get(std::string(kInputs) + "?search=iso").json["hydra:member"].items()[0];
  EXPECT_EQ(first["workflow"], Value(waiting.id));
  EXPECT_EQ(first["input"]["schema"]["title"], Value("Isolate host"));
  EXPECT_EQ(get(std::string(kInputs) + "?search=(").status, 400);
  EXPECT_EQ(get(std::string(kInputs) + "?timeout=soon").status, 400);
}

TEST_F(PendingInputs, AreCreatedAndChangedWithinTheCallersSelection) {
  const Workflow waiting = run({.status = Status::awaiting});
  const Answer created = call("POST", std::string(kInputs),
                              base::to_json(Value(Map{{"workflow", waiting.id},
                                                      {"type", "form"},
                                                      {"owners", List{"/api/3/people/u-1"}},
                                                      {"timeout", "2030-01-02T03:04:05Z"}})));
  ASSERT_EQ(created.status, 201) << created.json;
  const std::string at = std::string(kInputs) + created.json["id"].text() + "/";
  EXPECT_EQ(created.json["type"], Value("form"));
  EXPECT_EQ(created.json["workflow"], Value(waiting.id));
  EXPECT_EQ(created.json["timeout"], Value("2030-01-02T03:04:05.000000Z"));

  const Answer changed = call("PATCH", at, R"({"type": "approval", "is_approval": false})");
  ASSERT_EQ(changed.status, 200) << changed.json;
  EXPECT_EQ(changed.json["type"], Value("approval"));
  EXPECT_EQ(changed.json["owners"], Value(List{"/api/3/people/u-1"}));
  EXPECT_EQ(get(at).json["type"], Value("approval"));

  const auto theirs = input(waiting, {"/api/3/people/u-2"});
  EXPECT_EQ(call("PUT", std::string(kInputs) + std::to_string(theirs.id.value) + "/",
                 R"({"type": "mine now"})")
                .status,
            404);
  EXPECT_EQ(models::find_input(db_, theirs.id)->type, "");
  for (const char* refused : {R"({"type": "x"})", R"({"workflow": 987654})",
                              R"({"workflow": "one"})", R"({"workflow": 1, "owners": "u-1"})"}) {
    EXPECT_EQ(call("POST", std::string(kInputs), refused).status, 400) << refused;
  }
}

// A run of another task that waits for a terminated run ends with it, up to its top-level run, and
// a peer that asked for one of them hears of it; a caller of a run started as a task of its own
// does not wait for it.
TEST_F(PendingInputs, DeletingOneEndsWhatWaitsForItsRunsBeyondTheirTask) {
  test::bind_queue(world_.settings.remote_response.exchange, "test.peer.answers.inputs",
                   world_.settings.remote_response.routing_key);
  const Workflow top =
      run({.status = Status::awaiting,
           .task_id = "t-top",
           .debug = true,
           .peer_details = Map{{"source", "tenant-a"}, {"peer_wf_id", 41}, {"step_id", 42}}});
  const auto calls = step(top, "call", {.status = Status::awaiting});
  const Workflow asked =
      run({.status = Status::awaiting, .task_id = "t-2", .parent_wf = top.id, .parent = calls.id});
  const auto waits = step(asked, "ask", {.status = Status::awaiting});
  const auto pending = input(asked, {});
  const Workflow starter = run({.status = Status::awaiting, .task_id = "t-3"});
  const auto starts = step(starter, "start", {.status = Status::active});
  const Workflow started = run({.status = Status::awaiting,
                                .task_id = "t-4",
                                .tags = std::string(models::ASYNC_WF_TAG),
                                .parent_wf = starter.id,
                                .parent = starts.id});
  const auto started_input = input(started, {});

  for (const auto& each : {pending, started_input}) {
    const Answer deleted =
        call("DELETE", std::string(kInputs) + std::to_string(each.id.value) + "/");
    EXPECT_EQ(deleted.status, 204) << deleted.json;
  }
  settle_queued();
  EXPECT_EQ(models::load_step(db_, waits.id).status, Status::terminated);
  EXPECT_EQ(models::load_run(db_, asked.id).status, Status::terminated);
  EXPECT_EQ(models::load_step(db_, calls.id).status, Status::terminated);
  EXPECT_EQ(models::load_run(db_, top.id).status, Status::terminated);
  EXPECT_EQ(models::load_run(db_, top.id).result,
            Value("QK-WF-43: This task has been terminated."));
  EXPECT_EQ(models::load_run(db_, started.id).status, Status::terminated);
  EXPECT_EQ(models::load_run(db_, starter.id).status, Status::awaiting);
  EXPECT_EQ(models::load_step(db_, starts.id).status, Status::active);

  io::RabbitMQConsumer answers(world_.settings.broker_url, {.name = "test.peer.answers.inputs"},
                               10);
  std::vector<Value> heard;
  for (auto delivery = answers.next(std::chrono::seconds(5)); delivery;
       delivery = answers.next(std::chrono::milliseconds(300))) {
    heard.push_back(base::parse_json(delivery->body));
  }
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_EQ(heard[0]["status"], Value("terminated"));
  EXPECT_EQ(heard[0]["destination"], Value("tenant-a"));
  EXPECT_EQ(heard[0]["peer_wf_id"], Value(41));
}

// What waits beyond the task settles as after a revoke of the run: a calling step that tolerates
// errors ends with one and its run goes on, and what the run called in another task ends with it.
TEST_F(PendingInputs, DeletingOneLetsACallerOfAnotherTaskThatToleratesErrorsGoOn) {
  const Workflow top = run({.status = Status::awaiting, .task_id = "t-top"});
  const auto calls =
      step(top, "call", {.args = Map{{"ignore_errors", true}}, .status = Status::awaiting});
  const Workflow asked =
      run({.status = Status::awaiting, .task_id = "t-2", .parent_wf = top.id, .parent = calls.id});
  step(asked, "ask", {.status = Status::awaiting});
  const auto deeper = step(asked, "deeper", {.status = Status::awaiting});
  const Workflow below = run(
      {.status = Status::awaiting, .task_id = "t-3", .parent_wf = asked.id, .parent = deeper.id});
  const auto pending = input(asked, {});

  EXPECT_EQ(call("DELETE", std::string(kInputs) + std::to_string(pending.id.value) + "/").status,
            204);
  settle_queued();
  EXPECT_EQ(models::load_run(db_, asked.id).status, Status::terminated);
  EXPECT_EQ(models::load_step(db_, calls.id).status, Status::finished_with_error);
  EXPECT_EQ(models::load_run(db_, top.id).status, Status::active);
  EXPECT_EQ(models::load_run(db_, below.id).status, Status::terminated);
}

TEST_F(PendingInputs, DeletingOneLeavesARunThatEndedMeanwhileAsItEnded) {
  const Workflow asked = run({.status = Status::awaiting, .task_id = "t-9"});
  const auto waits = step(asked, "ask", {.status = Status::awaiting});
  const auto pending = input(asked, {});
  io::Connection ending{world_.settings.database_url};
  ending.execute_script("BEGIN");
  ending.execute("UPDATE workflow_workflow SET status = 'finished' WHERE id = $1", {asked.id});
  ending.execute("UPDATE workflow_step SET status = 'finished' WHERE id = $1", {waits.id});

  int status = 0;
  std::jthread deleting([&] {
    status = call("DELETE", std::string(kInputs) + std::to_string(pending.id.value) + "/").status;
  });
  // The delete waits on the run that is ending before that run's end is committed.
  while (db_.execute("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                     "AND datname = current_database()")
             .empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ending.execute_script("COMMIT");
  deleting.join();

  EXPECT_EQ(status, 204);
  EXPECT_EQ(models::load_run(db_, asked.id).status, Status::finished);
  EXPECT_EQ(models::load_step(db_, waits.id).status, Status::finished);
  EXPECT_FALSE(models::find_input(db_, pending.id));
}

}  // namespace
}  // namespace workflow::views::tests
