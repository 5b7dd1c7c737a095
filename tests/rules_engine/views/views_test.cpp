#include "rules_engine/views/views.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/deadline.h"
#include "base/json.h"
#include "gantrel/notifier.h"
#include "gantrel/signing.h"
#include "io/consumer.h"
#include "io/postgres.h"
#include "rest/authentication.h"
#include "rest/calls.h"
#include "rules_engine/models/models.h"
#include "rules_engine/pellix/evaluator.h"
#include "support/world.h"
#include "voskel/message.h"
#include "workflow/models/constants.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"
#include "workflow/services.h"
#include "workflow/tasks/condition_waits.h"

namespace rules_engine::views {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::string_view kEvents = "/rule/api/rules/events/";
constexpr std::string_view kClientQueue = "test.rules.clients";
constexpr std::string_view kManualTrigger =
    "/api/3/workflow_step_types/f158e661-8bdd-52b4-9a74-b9f92bd2d9c9";
constexpr std::string_view kScheduleTrigger =
    "/api/3/workflow_step_types/7344c485-9a67-5c7f-bc50-cac2028b0569";
// Nothing listens there.
constexpr std::string_view kNowhere = "http://127.0.0.1:9";

Value event(std::string type, std::string uuid, std::string operation, Value new_data,
            Value old_data = Map{}) {
  return Map{{"entityType", std::move(type)},
             {"entityUuid", std::move(uuid)},
             {"operation", std::move(operation)},
             {"data", Map{{"newData", std::move(new_data)}, {"oldData", std::move(old_data)}}}};
}

// The rule API as the platform calls it, over this process's own servers, with the platform's
// stand-in behind it. The tasks that a request queues are taken from the queue and run here.
class RuleApi : public ::testing::Test {
 protected:
  RuleApi() {
    db_.execute_script(
        "TRUNCATE rules_engine_rule, rules_engine_sandrel, rules_engine_channel,"
        " rules_engine_pendingactions, rules_engine_actor, rules_engine_team CASCADE");
    voskel::declare_queues(world_.settings);
    world_.tasks.purge();
    test::bind_queue(std::string(gantrel::kNotifierExchange), std::string(kClientQueue),
                     "route.notifier.#");
    io::purge_queue(world_.settings.broker_url, std::string(kClientQueue));
    add_rule_routes(router_, world_.services);
    register_rule_tasks(registry_, world_.services);
    workflow::tasks::register_condition_wait_tasks(registry_, world_.services);
  }

  rest::testing::Answer call(std::string method, std::string target, const Value& body = {}) {
    io::HttpRequest request{.method = std::move(method),
                            .target = std::move(target),
                            .body = body.is_null() ? "" : base::to_json(body)};
    request.headers.emplace_back("Host", "brimor.test:9191");
    gantrel::sign(request, Map{{"auth_method", "QK HMAC"}}, gantrel::Keys::of(world_.settings));
    return rest::testing::read(router_.handle(std::move(request)));
  }

  // Posts events as the platform does and runs the task that the post queued.
  void post(List events) {
    const auto answer = call("POST", std::string(kEvents), Value(std::move(events)));
    ASSERT_EQ(answer.status, 202) << base::to_json(answer.json);
    run_queued();
  }

  // Runs every task in the queue, in the order queued.
  void run_queued() {
    io::RabbitMQConsumer consumer(world_.settings.broker_url, voskel::task_queue_spec(), 10);
    while (auto delivery = consumer.next(std::chrono::milliseconds(300))) {
      const voskel::TaskMessage message = voskel::decode(delivery->body);
      const voskel::Registry::Factory* factory = registry_.find(message.name);
      if (factory == nullptr) {
        // Another module's task, such as a run's continuation.
        others_.push_back(message);
        consumer.ack(delivery->tag);
        continue;
      }
      const voskel::TaskCall call{.name = message.name,
                                  .task_id = message.task_id,
                                  .message_id = message.id,
                                  .args = message.args,
                                  .kwargs = message.kwargs,
                                  .deadline = deadline_};
      (*factory)(call)->run();
      consumer.ack(delivery->tag);
    }
  }

  // The client notifications published so far: (entity type, operation).
  std::vector<std::pair<std::string, std::string>> client_events() {
    std::vector<std::pair<std::string, std::string>> seen;
    io::RabbitMQConsumer consumer(world_.settings.broker_url, {.name = std::string(kClientQueue)},
                                  50);
    while (auto delivery = consumer.next(std::chrono::milliseconds(300))) {
      const Value body = base::parse_json(delivery->body);
      seen.emplace_back(body["entityType"].text(), body["operation"].text());
      consumer.ack(delivery->tag);
    }
    return seen;
  }

  models::Rule rule(std::string name, Value actions, Value condition = Map{},
                    std::string entity_type = "alerts", std::string event_type = "update",
                    int priority = 10, std::optional<std::string> entity_id = {}) {
    return models::insert(db_, models::Rule{.name = std::move(name),
                                            .entity_type = std::move(entity_type),
                                            .event_type = std::move(event_type),
                                            .trigger_condition = std::move(condition),
                                            .actions = std::move(actions),
                                            .priority = priority,
                                            .event_source = "gantrel",
                                            .entity_id = std::move(entity_id)});
  }

  std::vector<std::string> contents() {
    std::vector<std::string> found;
    for (const io::Row& row :
         db_.execute("SELECT content FROM rules_engine_sandrel ORDER BY created_on, content")) {
      found.push_back(row[0].text());
    }
    return found;
  }

  std::vector<models::PendingActions> pending() {
    std::vector<models::PendingActions> found;
    for (const io::Row& row : db_.execute("SELECT uuid FROM rules_engine_pendingactions")) {
      found.push_back(*models::find_pending_actions(db_, row[0].text()));
    }
    return found;
  }

  test::World world_;
  io::Connection db_{world_.settings.database_url};
  rest::Router router_{rest::signature_authenticator(world_.settings)};
  voskel::Registry registry_;
  // The tasks of other modules that the rule tasks queued.
  std::vector<voskel::TaskMessage> others_;
  // Of the tasks that run_queued runs.
  base::Deadline deadline_;
};

Value notify(std::string content, Value owner_detail = Map{}) {
  return Map{{"type", "notification"},
             {"content", std::move(content)},
             {"owner_detail", std::move(owner_detail)}};
}

TEST_F(RuleApi, PostedEventsAreQueuedAndPeopleAndTeamsAreKept) {
  EXPECT_EQ(call("POST", std::string(kEvents), Map{{"not", "a list"}}).status, 400);
  post({event("people", "p-1", "create", Map{{"name", "Ann"}}),
        event("teams", "t-1", "create", Map{{"name", "Blue"}}),
        event("people", "p-2", "create", Map{})});
  EXPECT_TRUE(models::find_actor(db_, "p-1"));
  EXPECT_TRUE(models::find_team(db_, "t-1"));
  post({event("people", "p-2", "delete", {}, Map{{"name", "Bob"}}),
        event("people", "p-1", "update", Map{{"name", "Ann B"}})});
  EXPECT_TRUE(models::find_actor(db_, "p-1"));
  EXPECT_FALSE(models::find_actor(db_, "p-2"));
}

TEST_F(RuleApi, RulesFireByTypeOperationRecordAndConditionInPriorityOrder) {
  const Value high = Map{
      {"logic", "AND"},
      {"filters",
       List{Map{{"field", "severity"}, {"operator", "eq"}, {"value", "high"}, {"type", "text"}}}}};
  rule("second", List{notify("second {{vars.input.record.name}}")}, {}, "alerts", "update", 20);
  rule("first", List{notify("first {{vars.input.record.name}}")}, {}, "alerts", "update", 5);
  rule("only when high", List{notify("high {{vars.input.record.name}}")}, high);
  rule("other record", List{notify("other")}, {}, "alerts", "update", 10, "a-9");
  rule("this record", List{notify("this {{vars.input.record.name}}")}, {}, "alerts", "update", 10,
       "a-2");
  rule("on create", List{notify("created")}, {}, "alerts", "create");
  rule("other type", List{notify("incident")}, {}, "incidents", "update");
  rule("inactive", List{notify("inactive")});
  db_.execute("UPDATE rules_engine_rule SET is_active = false WHERE name = 'inactive'");

  post({event("alerts", "a-1", "update", Map{{"name", "one"}, {"severity", "low"}}),
        // A malformed event costs the others nothing.
        Map{{"entityType", List{}}}, "no event at all",
        event("alerts", "a-2", "update", Map{{"name", "two"}, {"severity", "high"}})});

  EXPECT_THAT(contents(), ::testing::UnorderedElementsAre("first one", "first two", "second one",
                                                          "second two", "high two", "this two"));
  const auto order = db_.execute(
      "SELECT content FROM rules_engine_sandrel WHERE entity_id = 'a-1' ORDER BY created_on");
  ASSERT_EQ(order.size(), 2U);
  EXPECT_EQ(order[0][0].text(), "first one");
  // The rules of one record fire in the one priority order with those of any record.
  std::vector<std::string> of_two;
  for (const io::Row& row : db_.execute("SELECT content FROM rules_engine_sandrel"
                                        " WHERE entity_id = 'a-2' ORDER BY created_on")) {
    of_two.push_back(row[0].text());
  }
  EXPECT_THAT(of_two, ::testing::ElementsAre("first two", "high two", "this two", "second two"));
  EXPECT_THAT(client_events(), SizeIs(6));
}

// OR of `count` filters on the name, each with `op` and `value`.
Value any_of(std::size_t count, std::string_view op, const Value& value) {
  List listed;
  for (std::size_t at = 0; at < count; ++at) {
    listed.emplace_back(
        Map{{"field", "name"}, {"operator", op}, {"value", value}, {"type", "text"}});
  }
  return Map{{"logic", "OR"}, {"filters", listed}};
}

Value numbers(std::size_t count) {
  List listed;
  for (std::size_t at = 0; at < count; ++at) listed.emplace_back(static_cast<int>(at));
  return listed;
}

Value nested(std::size_t levels) {
  Value condition = any_of(1, "eq", "x");
  for (std::size_t level = 1; level < levels; ++level) {
    condition = Map{{"filters", List{condition}}};
  }
  return condition;
}

// Twenty records named so that "(a+)+" backtracks at length on each.
List hostile_records() {
  List events;
  for (int at = 0; at < 20; ++at) {
    events.push_back(
        event("alerts", fmt::format("h-{}", at), "update", Map{{"name", "aaaaaaaaaaaaaaaaa!"}}));
  }
  return events;
}

TEST_F(RuleApi, HostileConditionsAreBoundAndTheOtherRulesStillFire) {
  world_.settings.rule_condition_time_limit = std::chrono::milliseconds(300);
  const struct {
    std::string name;
    Value condition;
    std::string logged;
  } cases[] = {
      {"backtracking", any_of(300, "like", "(a+)+"),
       "its condition took longer than 300 ms (RULE_CONDITION_TIME_LIMIT)"},
      {"filters", any_of(pellix::Caps::kFilters + 1, "eq", "x"), "more than 1000 filters"},
      {"values", any_of(1, "in", numbers(pellix::Caps::kValues + 1)), "more than 10000 items"},
      {"pattern", any_of(1, "like", std::string(5000, '%')), "longer than 4096 bytes"},
      {"nesting", nested(pellix::Caps::kNesting + 1), "deeper than 32 levels"},
  };
  std::vector<std::string> uuids;
  int priority = 1;
  for (const auto& each : cases) {
    uuids.push_back(
        rule(each.name, List{notify(each.name)}, each.condition, "alerts", "update", priority++)
            .uuid);
  }
  rule("benign", List{notify("benign {{vars.input.record.name}}")}, {}, "alerts", "update", 50);
  deadline_ = base::Deadline::after(std::chrono::seconds(20));

  testing::internal::CaptureStderr();
  post(hostile_records());
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(deadline_.passed());
  EXPECT_THAT(contents(), SizeIs(20));
  EXPECT_THAT(contents(), ::testing::Each(std::string("benign aaaaaaaaaaaaaaaaa!")));
  for (std::size_t at = 0; at < std::size(cases); ++at) {
    EXPECT_THAT(log, HasSubstr(fmt::format("Rule {} ", uuids[at]))) << cases[at].name;
    EXPECT_THAT(log, HasSubstr(cases[at].logged)) << cases[at].name;
  }
}

TEST_F(RuleApi, TheTasksDeadlineEndsADispatchThatOutlastsIt) {
  rule("backtracking", List{notify("backtracking")}, any_of(300, "like", "(a+)+"), "alerts",
       "update", 1);
  rule("benign", List{notify("benign")}, {}, "alerts", "update", 50);
  deadline_ = base::Deadline::after(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(post(hostile_records()), base::SoftTimeLimitExceeded);
  // Well before the rule's own 10 s were up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(contents(), IsEmpty());
}

TEST_F(RuleApi, ARuleWhoseConditionPassesACapIsRefused) {
  const Value base = Map{{"name", "capped"},
                         {"entity_type", "alerts"},
                         {"event_type", "update"},
                         {"event_source", "gantrel"},
                         {"actions", List{}}};
  const auto with = [&base](const Value& condition) {
    Value body = base.deep_copy();
    body.as_map().set("trigger_condition", condition);
    return body;
  };
  const auto refused =
      call("POST", "/rule/api/rules/", with(any_of(pellix::Caps::kFilters + 1, "eq", "x")));
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(base::to_json(refused.json), HasSubstr("more than 1000 filters"));
  EXPECT_THAT(base::to_json(refused.json), HasSubstr("trigger_condition"));

  const auto made = call("POST", "/rule/api/rules/", with(any_of(3, "in", numbers(5))));
  ASSERT_EQ(made.status, 201) << base::to_json(made.json);
  const std::string one = "/rule/api/rules/" + made.json["uuid"].as_text() + "/";
  EXPECT_EQ(call("PATCH", one, Map{{"trigger_condition", nested(40)}}).status, 400);
  EXPECT_EQ(call("PUT", one, with(any_of(1, "like", std::string(5000, '_')))).status, 400);
  EXPECT_EQ(call("PATCH", one, Map{{"name", "renamed"}}).status, 200);
  EXPECT_EQ(models::find_rule(db_, made.json["uuid"].as_text())->trigger_condition,
            any_of(3, "in", numbers(5)));
}

TEST_F(RuleApi, NotificationsGoToTheirOwnersAndTheClients) {
  models::insert(db_, models::Actor{.uuid = "p-1"});
  models::insert(db_, models::Team{.uuid = "t-1"});
  models::insert(db_, models::Team{.uuid = "t-2"});
  rule("people", List{notify("to a person", Map{{"isAssigned", true},
                                                {"assignedToPerson", "/api/3/people/p-1"}})});
  rule("teams",
       List{notify("to teams",
                   Map{{"isAssigned", true},
                       {"assignedToTeam", List{"public", "/api/3/teams/t-1",
                                               Map{{"iri", ""}, {"@id", "/api/3/teams/t-2"}}}}})});
  rule("field",
       List{notify("to the assignee", Map{{"isAssigned", true}, {"assignedToField", "assignee"}})});
  post({event("alerts", "a-1", "update", Map{{"assignee", "/api/3/people/p-1"}})});

  const auto person = db_.execute(
      "SELECT user_id, event_type, footer::text FROM rules_engine_sandrel WHERE content = 'to a "
      "person'");
  ASSERT_EQ(person.size(), 1U);
  EXPECT_EQ(person[0][0].text(), "p-1");
  EXPECT_EQ(person[0][1].text(), "update");
  const auto teams = db_.execute(
      "SELECT team_id FROM rules_engine_sandrel_teams JOIN rules_engine_sandrel ON uuid = "
      "sandrel_id"
      " WHERE content = 'to teams' ORDER BY team_id");
  ASSERT_EQ(teams.size(), 2U);
  EXPECT_EQ(teams[0][0].text(), "t-1");
  EXPECT_EQ(teams[1][0].text(), "t-2");
  EXPECT_EQ(
      db_.execute("SELECT user_id FROM rules_engine_sandrel WHERE content = 'to the assignee'")
          .scalar()
          .text(),
      "p-1");
  EXPECT_THAT(client_events(),
              ElementsAre(std::pair<std::string, std::string>("Sandrels", "create"),
                          std::pair<std::string, std::string>("Sandrels", "create"),
                          std::pair<std::string, std::string>("Sandrels", "create")));
  // The stored notifications are served.
  const auto page = call("GET", "/rule/api/sandrel/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.json["hydra:totalItems"], Value(3));
}

// Only the first IRI of an owner field decides the kind of owner; a later bare uuid is a person.
TEST_F(RuleApi, PeopleNamedByBareUuidOrByAMapGetOneNotificationEach) {
  models::insert(db_, models::Actor{.uuid = "p-1"});
  models::insert(db_, models::Actor{.uuid = "p-2"});
  rule("people", List{notify("to people",
                             Map{{"isAssigned", true},
                                 {"assignedToPerson",
                                  List{"p-2", Map{{"iri", ""}, {"@id", "/api/3/actors/p-1"}}}}})});
  rule("field", List{notify("to the assignees",
                            Map{{"isAssigned", true}, {"assignedToField", "assignees"}})});
  post({event("alerts", "a-1", "update", Map{{"assignees", List{"/api/3/people/p-1", "p-2"}}})});

  const auto users_of = [&](const std::string& content) {
    std::vector<std::string> users;
    for (const io::Row& row : db_.execute("SELECT user_id FROM rules_engine_sandrel"
                                          " WHERE content = $1 ORDER BY user_id",
                                          {content})) {
      users.push_back(row[0].text());
    }
    return users;
  };
  EXPECT_THAT(users_of("to people"), ElementsAre("p-1", "p-2"));
  EXPECT_THAT(users_of("to the assignees"), ElementsAre("p-1", "p-2"));
  EXPECT_TRUE(pending().empty());
}

TEST_F(RuleApi, AFailedRecordBecomesAPendingNotificationOfItsOwnThatARetryClears) {
  // The second record's notification is longer than a notification may be.
  rule("notes", List{notify("{{vars.input.record.note}}")});
  post({event("alerts", "a-1", "update", Map{{"note", "short"}}),
        event("alerts", "a-2", "update", Map{{"note", std::string(5000, 'x')}})});
  EXPECT_THAT(contents(), ElementsAre("short"));
  auto failed = pending();
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(failed[0].entity_ids, Value(List{"a-2"}));
  EXPECT_EQ(failed[0].action_type, "notification");
  EXPECT_THAT(client_events(),
              ElementsAre(std::pair<std::string, std::string>("PendingNotifications", "create"),
                          std::pair<std::string, std::string>("Sandrels", "create")));

  // Once the rule asks for less, the retry repeats only the failed record, and succeeds.
  Value metadata = failed[0].metadata;
  Value action = metadata["action"];
  action.set("content", "{{vars.input.record.note[:10]}}");
  db_.execute("UPDATE rules_engine_pendingactions SET metadata = $1 WHERE uuid = $2",
              {io::Param::json(metadata), failed[0].uuid});
  EXPECT_EQ(call("POST", "/rule/api/pending-notification/" + failed[0].uuid + "/retry/").status,
            202);
  run_queued();
  EXPECT_THAT(contents(), ElementsAre("short", "xxxxxxxxxx"));
  EXPECT_THAT(pending(), IsEmpty());
  EXPECT_THAT(client_events(),
              ElementsAre(std::pair<std::string, std::string>("PendingNotifications", "delete"),
                          std::pair<std::string, std::string>("Sandrels", "create")));
  EXPECT_EQ(call("POST", "/rule/api/pending-notification/" + failed[0].uuid + "/retry/").status,
            404);
}

TEST_F(RuleApi, ANotificationIsNeverStoredWithoutTheTeamsItIsFor) {
  models::insert(db_, models::Team{.uuid = "t-1"});
  db_.execute_script(
      "CREATE FUNCTION refuse_link() RETURNS trigger LANGUAGE plpgsql AS"
      " $$ BEGIN RAISE EXCEPTION 'no links today'; END $$;"
      "CREATE TRIGGER refuse_link BEFORE INSERT ON rules_engine_sandrel_teams"
      " FOR EACH ROW EXECUTE FUNCTION refuse_link()");
  rule("teams", List{notify("to a team", Map{{"isAssigned", true},
                                             {"assignedToTeam", List{"/api/3/teams/t-1"}}})});
  post({event("alerts", "a-1", "update", Map{})});
  db_.execute_script(
      "DROP TRIGGER refuse_link ON rules_engine_sandrel_teams;"
      "DROP FUNCTION refuse_link()");
  EXPECT_THAT(contents(), IsEmpty());
  ASSERT_THAT(pending(), SizeIs(1));
  EXPECT_THAT(pending()[0].error_message, ::testing::HasSubstr("no links today"));
}

// A retry of a pending notification as a failure of this action would have left it.
struct RetryCase {
  const char* name;
  Value action;
  Value record;
};

TEST_F(RuleApi, ARetryThatSucceedsClearsItsPendingNotification) {
  const models::Channel local = models::insert(
      db_, models::Channel{.type = "connector",
                           .name = "local",
                           .config = Map{{"connector", "mailer"}, {"operation", "send"}}});
  const RetryCase cases[] = {
      {"notification to an empty owner field",
       notify("for nobody", Map{{"isAssigned", true}, {"assignedToField", "assignee"}}),
       Map{{"assignee", ""}}},
      {"connector action with a plain result",
       Map{{"type", "connector"}, {"channel", local.uuid}, {"params", Map{}}}, Map{}},
  };
  for (const RetryCase& each : cases) {
    SCOPED_TRACE(each.name);
    const models::Rule fired = rule(each.name, List{each.action});
    const List events{event("alerts", "a-1", "update", each.record)};
    const models::PendingActions stored = models::insert(
        db_, models::PendingActions{
                 .rule = fired.uuid,
                 .action_type = each.action["type"].text(),
                 .channel_uuid = local.uuid,
                 .entity_type = "alerts",
                 .event_type = "update",
                 .entity_ids = List{"a-1"},
                 .metadata = Map{{"action", each.action}, {"notification_data", events}},
                 .error_message = "refused before"});
    ASSERT_EQ(call("POST", "/rule/api/pending-notification/" + stored.uuid + "/retry/").status,
              202);
    run_queued();
    EXPECT_FALSE(models::find_pending_actions(db_, stored.uuid));
  }
}

TEST_F(RuleApi, StatusChangesOfManualRunsDeleteTheirStatistics) {
  for (const char* task : {"task-1", "task-2", "task-3"}) {
    world_.standin().seed("statistics", Map{{"taskId", task}});
  }
  rule("runs", List{Map{{"type", "playbook_status"}}}, {}, "workflows", "update");
  const auto run = [](const char* trigger, Value task_id) {
    Map record{{std::string(workflow::models::TRIGGER_STEP_TYPE_KEY), trigger}};
    if (!task_id.is_null()) record.set("task_id", std::move(task_id));
    return record;
  };
  world_.standin().clear_requests();
  post({event("workflows", "w-1", "update", run(kManualTrigger.data(), "task-1")),
        event("workflows", "w-2", "update", run(kScheduleTrigger.data(), "task-2")),
        // Without a task id nothing of the run can be told apart: nothing is sent.
        event("workflows", "w-3", "update", run(kManualTrigger.data(), {})),
        Map{{"entityType", "workflows"}, {"entityUuid", "w-4"}, {"operation", "update"}},
        event("workflows", "w-5", "update", run(kManualTrigger.data(), "task-3"))});
  std::vector<std::string> left;
  for (const Value& record : world_.standin().records("statistics"))
    left.push_back(record["taskId"].text());
  EXPECT_THAT(left, ElementsAre("task-2"));
  EXPECT_THAT(world_.standin().requests(), SizeIs(2));
  // The event without a record is a failure of its own.
  ASSERT_THAT(pending(), SizeIs(1));
  EXPECT_EQ(pending()[0].entity_ids, Value(List{"w-4"}));
}

TEST_F(RuleApi, AFailedDeletionIsTriedAgainWhenThePlatformIsBack) {
  world_.standin().seed("statistics", Map{{"taskId", "task-1"}});
  rule("runs", List{Map{{"type", "playbook_status"}}}, {}, "workflows", "update");
  world_.settings.gantrel_url = kNowhere;
  post({event("workflows", "w-1", "update",
              Map{{std::string(workflow::models::TRIGGER_STEP_TYPE_KEY), kManualTrigger},
                  {"task_id", "task-1"}})});
  ASSERT_THAT(pending(), SizeIs(1));
  EXPECT_THAT(world_.standin().records("statistics"), SizeIs(1));

  world_.settings.gantrel_url = world_.standin().url();
  ASSERT_EQ(call("POST", "/rule/api/pending-notification/" + pending()[0].uuid + "/retry/").status,
            202);
  run_queued();
  EXPECT_THAT(pending(), IsEmpty());
  EXPECT_THAT(world_.standin().records("statistics"), IsEmpty());
}

TEST_F(RuleApi, ConnectorActionsRunPerRecordAndAgentFailuresComeBackAsPending) {
  const models::Channel local = models::insert(
      db_, models::Channel{
               .type = "connector",
               .name = "local",
               .config = Map{{"connector", "mailer"}, {"operation", "send"}, {"config", Map{}}}});
  const models::Channel remote =
      models::insert(db_, models::Channel{.type = "connector",
                                          .name = "remote",
                                          .config = Map{{"connector", "scanner"},
                                                        {"operation", "scan"},
                                                        {"config", Map{{"agent", "agent-7"}}}}});
  rule("local", List{Map{{"type", "connector"},
                         {"channel", local.uuid},
                         {"params", Map{{"to", "{{vars.input.record.owner}}"}}}}});
  rule("remote",
       List{Map{{"type", "connector"},
                {"channel", remote.uuid},
                {"params", Map{{"host", "{{vars.input.record.host}}"}}}}},
       {}, "assets", "update");
  world_.standin().clear_requests();
  post({event("alerts", "a-1", "update", Map{{"owner", "ann"}}),
        event("alerts", "a-2", "update", Map{{"owner", "bob"}}),
        event("assets", "h-1", "update", Map{{"host", "one"}}),
        event("assets", "h-2", "update", Map{{"host", "two"}})});

  std::vector<std::string> sent;
  for (const auto& request : world_.standin().requests()) {
    const Value body = base::parse_json(request.body);
    sent.push_back(body["connector"].text() + " " + base::to_json(body["params"]));
  }
  EXPECT_THAT(sent, ElementsAre(R"(mailer {"to":"ann"})", R"(mailer {"to":"bob"})",
                                R"(scanner {"host":"one"})", R"(scanner {"host":"two"})"));
  EXPECT_THAT(pending(), IsEmpty());

  // One rule waits for each remote request, and keeps the event of its own record alone.
  std::map<std::string, std::string> request_of;
  for (const io::Row& row : db_.execute("SELECT actions::text, entity_id FROM rules_engine_rule"
                                        " WHERE entity_type = 'connector_execute'")) {
    const Value events =
        base::parse_json(row[0].text()).items()[0]["original_rule_data"]["notification_data"];
    ASSERT_EQ(events.items().size(), 1U);
    request_of[events.items()[0]["entityUuid"].text()] = row[1].text();
  }
  ASSERT_EQ(request_of.size(), 2U);
  // The agent reports failures for the first record's request and a success for the second's.
  const auto result = [&](const char* record, Value status) {
    return event("connector_execute", request_of[record], "create",
                 Map{{"data", Map{{"status", status}}}, {"message", status.text() + " here"}});
  };
  // A result that is no event is passed over, one without a text status is a failure of its own;
  // neither costs the others anything. An overlong message is cut to fit.
  Value long_failure = result("h-1", "failed");
  Value record = long_failure["data"]["newData"];
  record.set("message", std::string(5000, 'm'));
  Value no_text_status = result("h-1", 1);
  record = no_text_status["data"]["newData"];
  record.set("message", base::Value());
  post({result("h-1", "failed"), "no result", no_text_status, long_failure,
        result("h-2", "Success")});
  EXPECT_EQ(
      db_.execute("SELECT count(*) FROM rules_engine_rule WHERE entity_type = 'connector_execute'")
          .scalar()
          .integer(),
      0);
  std::vector<std::string> messages;
  for (const models::PendingActions& failed : pending()) {
    EXPECT_EQ(failed.action_type, "connector");
    // Only the record whose remote run failed is kept to be tried again.
    EXPECT_EQ(failed.entity_ids, Value(List{"h-1"}));
    messages.push_back(failed.error_message.size() > 20
                           ? std::to_string(failed.error_message.size())
                           : failed.error_message);
  }
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre("failed here", "", "4096"));
}

TEST_F(RuleApi, ARemoteFailureOfARetryIsKeptThoughTheRetriedRowIsGone) {
  const models::Channel remote =
      models::insert(db_, models::Channel{.type = "connector",
                                          .name = "remote",
                                          .config = Map{{"connector", "scanner"},
                                                        {"operation", "scan"},
                                                        {"config", Map{{"agent", "agent-7"}}}}});
  const Value action = Map{{"type", "connector"}, {"channel", remote.uuid}, {"params", Map{}}};
  const models::Rule fired = rule("remote", List{action}, {}, "assets", "update");
  const models::PendingActions first = models::insert(
      db_, models::PendingActions{.rule = fired.uuid,
                                  .action_type = "connector",
                                  .channel_uuid = remote.uuid,
                                  .entity_type = "assets",
                                  .event_type = "update",
                                  .entity_ids = List{"h-1"},
                                  .metadata = Map{{"action", action},
                                                  {"notification_data",
                                                   List{event("assets", "h-1", "update", Map{})}}},
                                  .error_message = "refused before"});
  // Handed to the agent, the retry is done for now: its row goes.
  ASSERT_EQ(call("POST", "/rule/api/pending-notification/" + first.uuid + "/retry/").status, 202);
  run_queued();
  EXPECT_THAT(pending(), IsEmpty());
  const std::string request =
      db_.execute("SELECT entity_id FROM rules_engine_rule WHERE entity_type = 'connector_execute'")
          .scalar()
          .text();
  client_events();
  post({event("connector_execute", request, "create",
              Map{{"data", Map{{"status", "failed"}}}, {"message", "agent refused"}})});
  const auto failed = pending();
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(failed[0].error_message, "agent refused");
  EXPECT_EQ(failed[0].entity_ids, Value(List{"h-1"}));
  // The row keeps the channel that its action runs on, and the clients hear of it as a new row:
  // they were never told of it before.
  EXPECT_EQ(failed[0].channel_uuid, std::optional(remote.uuid));
  EXPECT_THAT(client_events(),
              ElementsAre(std::pair<std::string, std::string>("PendingNotifications", "create")));

  // So its retry runs the connector action again.
  world_.standin().clear_requests();
  ASSERT_EQ(call("POST", "/rule/api/pending-notification/" + failed[0].uuid + "/retry/").status,
            202);
  run_queued();
  ASSERT_THAT(world_.standin().requests(), SizeIs(1));
  EXPECT_EQ(base::parse_json(world_.standin().requests()[0].body)["connector"], Value("scanner"));
}

// A pending notification that an older version kept without its channel still retries on the
// channel that its action names.
TEST_F(RuleApi, ARetryFindsTheChannelThatItsActionNames) {
  const models::Channel local = models::insert(
      db_, models::Channel{
               .type = "connector",
               .name = "local",
               .config = Map{{"connector", "mailer"}, {"operation", "send"}, {"config", Map{}}}});
  const Value action = Map{{"type", "connector"}, {"channel", local.uuid}, {"params", Map{}}};
  const models::Rule fired = rule("local", List{action});
  const models::PendingActions kept = models::insert(
      db_, models::PendingActions{.rule = fired.uuid,
                                  .action_type = "connector",
                                  .entity_type = "alerts",
                                  .event_type = "update",
                                  .entity_ids = List{"a-1"},
                                  .metadata = Map{{"action", action},
                                                  {"notification_data",
                                                   List{event("alerts", "a-1", "update", Map{})}}},
                                  .error_message = "refused before"});
  world_.standin().clear_requests();
  ASSERT_EQ(call("POST", "/rule/api/pending-notification/" + kept.uuid + "/retry/").status, 202);
  run_queued();
  ASSERT_THAT(world_.standin().requests(), SizeIs(1));
  EXPECT_EQ(base::parse_json(world_.standin().requests()[0].body)["connector"], Value("mailer"));
  EXPECT_THAT(pending(), IsEmpty());
}

TEST_F(RuleApi, AConditionWaitResumesItsRunOnceItsLastConditionHeld) {
  using workflow::models::Status;
  const workflow::models::Workflow waiting =
      workflow::models::insert(db_, workflow::models::Workflow{.name = "waits",
                                                               .status = Status::awaiting,
                                                               .task_id = "task-of-the-run",
                                                               .owners = {"public"}});
  const workflow::models::Step delay = workflow::models::insert(
      db_,
      workflow::models::Step{
          .workflow = waiting.id, .name = "wait", .func = "delay", .status = Status::awaiting});
  const models::Rule top = rule(
      "wait",
      List{Map{{"wf_id", waiting.id.value}, {"step_id", delay.id.value}, {"step_iri", Value()}}},
      {}, "alerts", "delete");
  const auto condition = [&](std::string name, std::string record) {
    models::Rule child{.name = std::move(name),
                       .entity_type = "alerts",
                       .event_type = "update",
                       .actions = List{Map{{"type", "condition_wait"}}},
                       .event_source = "gantrel",
                       .parent_rule = top.uuid,
                       .entity_id = std::move(record)};
    return models::insert(db_, std::move(child));
  };
  condition("first condition", "a-1");
  condition("second condition", "a-2");

  post({event("alerts", "a-1", "update", Map{})});
  EXPECT_EQ(models::count_child_rules(db_, top.uuid), 1);
  EXPECT_THAT(others_, IsEmpty());
  EXPECT_EQ(workflow::models::Run::load(db_, waiting.id).workflow().status, Status::awaiting);

  post({event("alerts", "a-2", "update", Map{})});
  EXPECT_EQ(models::count_child_rules(db_, top.uuid), 0);
  const workflow::models::Run resumed = workflow::models::Run::load(db_, waiting.id);
  EXPECT_EQ(resumed.workflow().status, Status::active);
  EXPECT_EQ(resumed.step(delay.id).status, Status::finished);
  EXPECT_TRUE(resumed.step(delay.id).result.contains("datetime"));
  ASSERT_THAT(others_, SizeIs(1));
  EXPECT_EQ(others_[0].name, "workflow.tasks.eval_task");
  EXPECT_EQ(others_[0].task_id, "task-of-the-run");
  EXPECT_EQ(others_[0].args, List{waiting.id.value});
}

// A wait and its conditions stay while the step that waits on them and its run go on: nothing else
// would end the wait. Once the run has ended they go.
TEST_F(RuleApi, TheRulesThatARunWaitsOnAreNotDeleted) {
  using workflow::models::Status;
  const workflow::models::Workflow waiting = workflow::models::insert(
      db_, workflow::models::Workflow{
               .name = "waits", .status = Status::awaiting, .owners = {"public"}});
  const workflow::models::Step delay = workflow::models::insert(
      db_,
      workflow::models::Step{
          .workflow = waiting.id, .name = "wait", .func = "delay", .status = Status::awaiting});
  const models::Rule top = rule(
      "the wait",
      List{Map{{"wf_id", waiting.id.value}, {"step_id", delay.id.value}, {"step_iri", Value()}}},
      {}, "alerts", "delete");
  const models::Rule condition =
      models::insert(db_, models::Rule{.name = "its condition",
                                       .entity_type = "alerts",
                                       .event_type = "update",
                                       .actions = List{Map{{"type", "condition_wait"}}},
                                       .event_source = "gantrel",
                                       .parent_rule = top.uuid,
                                       .entity_id = "a-1"});
  const auto at = [](const models::Rule& each) { return "/rule/api/rules/" + each.uuid + "/"; };

  for (const models::Rule* each : {&condition, &top}) {
    const auto refused = call("DELETE", at(*each));
    EXPECT_EQ(refused.status, 409) << each->name << ": " << base::to_json(refused.json);
    EXPECT_THAT(refused.message(), ::testing::AllOf(::testing::HasSubstr("step 'wait'"),
                                                    ::testing::HasSubstr("'the wait'"),
                                                    ::testing::HasSubstr("/wf/workflow/revoke/")))
        << each->name;
  }
  EXPECT_EQ(models::count_child_rules(db_, top.uuid), 1);

  db_.execute("UPDATE workflow_workflow SET status = 'terminated' WHERE id = $1", {waiting.id});
  EXPECT_EQ(call("DELETE", at(condition)).status, 204);
  EXPECT_EQ(call("DELETE", at(top)).status, 204);
  EXPECT_EQ(call("DELETE", "/rule/api/rules/not-a-key/").status, 404);
}

TEST_F(RuleApi, RecordsAreServed) {
  const auto made = call("POST", "/rule/api/channel/",
                         Map{{"type", "connector"}, {"name", "mail"}, {"config", Map{{"a", 1}}}});
  ASSERT_EQ(made.status, 201) << base::to_json(made.json);
  EXPECT_EQ(call("GET", "/rule/api/channel/" + made.json["uuid"].text() + "/").json["config"],
            Value(Map{{"a", 1}}));
  rule("b", List{}, {}, "alerts", "update", 20);
  rule("a", List{}, {}, "alerts", "update", 5);
  const auto rules = call("GET", "/rule/api/rules/");
  ASSERT_EQ(rules.status, 200);
  EXPECT_EQ(rules.json["hydra:member"].items()[0]["name"], Value("a"));
  EXPECT_EQ(call("GET", "/rule/api/pending-notification/").json["hydra:totalItems"], Value(0));
}

}  // namespace
}  // namespace rules_engine::views
