#include "rules_engine/ombrels/vorlane.h"

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "support/threads.h"
#include "support/world.h"

BRIMOR_CONCURRENT_TESTS("Queues.RoundRobinStaysEvenAcrossTwoWorkers");

namespace rules_engine::ombrels {
namespace {

using base::List;
using base::Map;
using base::Value;
using testing::ElementsAre;

constexpr std::string_view kQueue = "7a1e0000-0000-4000-8000-0000000000aa";
constexpr const char* kLead = "/api/3/people/lead";
constexpr const char* kAnn = "/api/3/people/ann";
constexpr const char* kBob = "/api/3/people/bob";
constexpr const char* kCid = "/api/3/people/cid";

std::string queue_iri() { return "/api/3/dqv_queues/" + std::string(kQueue); }

class Queues : public testing::Test {
 protected:
  Queues() {
    world.standin().seed(
        "system_view_templates",
        Map{{"uuid", "qk_queue_management"},
            {"config", List{Map{{"type", "velqQueueSettings"},
                                {"assigneeFields", Map{{"alerts", "assignedTo"}}}}}}});
  }

  // A queue record as the platform exports it.
  void queue(Map fields) {
    fields.set("uuid", kQueue);
    fields.set_default("leader", kLead);
    fields.set_default("members", List{kAnn, kBob, kCid});
    world.standin().seed("dqv_queues", std::move(fields));
  }

  List alerts(int count, std::string_view collection = "alerts") {
    List iris;
    for (int i = 0; i < count; ++i) {
      iris.emplace_back(world.standin().seed(std::string(collection), Map{{"name", i}})["@id"]);
    }
    return iris;
  }

  static Vessard fired(const List& records, std::string_view sub_action = "set",
                       Value queue = kQueue) {
    List events;
    for (const Value& iri : records) {
      events.emplace_back(Map{{"data", Map{{"newData", Map{{"@id", iri}}}}}});
    }
    return Vessard(Map{{"notification_data", events},
                       {"action", Map{{"sub_action", sub_action}, {"queue", std::move(queue)}}}});
  }

  void run(Vessard data, ::test::World& where) {
    VorlaneHandler handler(where.services);
    handler.handle(data);
  }
  void run(Vessard data) { run(std::move(data), world); }

  Value stored(const Value& iri) {
    const auto uuid = base::last_segment(iri.as_text());
    return *world.standin().record(base::split(iri.as_text(), "/")[3], uuid);
  }

  std::vector<std::string> puts() {
    std::vector<std::string> targets;
    for (const auto& request : world.standin().requests()) {
      if (request.method == "PUT") targets.push_back(request.target);
    }
    return targets;
  }

  static Value shift(double start, double end, List users, std::string leader = kLead) {
    return Map{{"startDate", start},
               {"endDate", end},
               {"users", std::move(users)},
               {"leader", std::move(leader)}};
  }

  static double now() { return static_cast<double>(base::epoch_seconds(base::now())); }

  void leave(const std::string& analyst) {
    world.standin().seed("leave_schedules",
                         Map{{"analyst", analyst},
                             {"fromDate", base::to_iso(base::now() - std::chrono::hours(1))},
                             {"toDate", base::to_iso(base::now() + std::chrono::hours(1))}});
  }

  ::test::World world;
};

TEST_F(Queues, QueueLeadIsAssigned) {
  queue(Map{{"assignmentMethod", "queue_lead"}, {"assignmentParameters", Map{{"x", 1}}}});
  const List records = alerts(2);
  run(fired(records));
  for (const Value& record : records) {
    EXPECT_EQ(stored(record)["dqvQueue"], Value(queue_iri()));
    EXPECT_EQ(stored(record)["assignedTo"], Value(kLead));
  }
  EXPECT_THAT(puts(), ElementsAre("/api/3/update/alerts"));
}

TEST_F(Queues, RoundRobinRotatesAndSkipsLeave) {
  queue(Map{{"assignmentMethod", "round_robin"}, {"assignmentParameters", Map{{"x", 1}}}});
  leave(kBob);
  const List records = alerts(4);
  run(fired(records));
  std::vector<Value> assigned;
  for (const Value& record : records) assigned.push_back(stored(record)["assignedTo"]);
  EXPECT_THAT(assigned, ElementsAre(Value(kAnn), Value(kCid), Value(kAnn), Value(kCid)));
}

TEST_F(Queues, RoundRobinWithRequireShiftTakesOnlyMembersOnShift) {
  queue(Map{{"assignmentMethod", "round_robin"},
            {"assignmentParameters", Map{{"requireShift", true}}}});
  world.standin().seed("shifts", shift(now() - 60, now() + 3600, List{kBob, kCid}).as_map());
  world.standin().seed("shifts", shift(now() - 7200, now() - 3600, List{kAnn}).as_map());
  leave(kCid);
  const List records = alerts(3);
  run(fired(records));
  for (const Value& record : records) EXPECT_EQ(stored(record)["assignedTo"], Value(kBob));
}

TEST_F(Queues, NobodyEligibleFallsBackToTheShiftLead) {
  queue(Map{
      {"assignmentMethod", "round_robin"},
      {"assignmentParameters", Map{{"requireShift", true}, {"secondaryOption", "shift_lead"}}}});
  world.standin().seed("shifts",
                       shift(now() - 60, now() + 3600, List{}, "/api/3/people/chief").as_map());
  const List records = alerts(1);
  run(fired(records));
  EXPECT_EQ(stored(records[0])["assignedTo"], Value("/api/3/people/chief"));
}

TEST_F(Queues, RoundRobinStaysEvenAcrossTwoWorkers) {
  queue(Map{{"assignmentMethod", "round_robin"}, {"assignmentParameters", Map{{"x", 1}}}});
  ::test::World other(world.standin());
  const List first = alerts(30);
  const List second = alerts(30);
  std::thread one([&] {
    for (const Value& record : first) run(fired(List{record}), world);
  });
  std::thread two([&] {
    for (const Value& record : second) run(fired(List{record}), other);
  });
  one.join();
  two.join();
  std::map<std::string, int> counts;
  for (const List* records : {&first, &second}) {
    for (const Value& record : *records) ++counts[stored(record)["assignedTo"].text()];
  }
  EXPECT_EQ(counts, (std::map<std::string, int>{{kAnn, 20}, {kBob, 20}, {kCid, 20}}));
}

TEST_F(Queues, SettingsWithoutAssigneeFieldsStillMoveTheRecord) {
  world.standin().answer("GET", "/api/3/system_view_templates/qk_queue_management",
                         io::HttpResponse{.status = 200, .body = R"({"config": []})"});
  queue(Map{{"assignmentMethod", "queue_lead"}, {"assignmentParameters", Map{{"x", 1}}}});
  const List records = alerts(1);
  VorlaneHandler handler(world.services);
  auto data = fired(records);
  handler.handle(data);
  EXPECT_EQ(stored(records[0])["dqvQueue"], Value(queue_iri()));
  EXPECT_FALSE(stored(records[0]).contains("assignedTo"));
}

TEST_F(Queues, ManyRecordsGoInBatchesByType) {
  queue(Map{});
  List records = alerts(450);
  const List incidents = alerts(2, "incidents");
  records.insert(records.begin() + 1, incidents[0]);
  records.push_back(incidents[1]);
  world.standin().clear_requests();
  run(fired(records));
  EXPECT_THAT(puts(), ElementsAre("/api/3/update/alerts", "/api/3/update/alerts",
                                  "/api/3/update/alerts", "/api/3/update/incidents"));
  EXPECT_EQ(stored(records.back())["dqvQueue"], Value(queue_iri()));
}

TEST_F(Queues, ClearTakesRecordsOutOfTheActionsQueueOnly) {
  const Value ours = world.standin().seed("alerts", Map{{"dqvQueue", queue_iri()}})["@id"];
  const Value theirs =
      world.standin().seed("alerts", Map{{"dqvQueue", "/api/3/dqv_queues/other"}})["@id"];
  const Value none = world.standin().seed("alerts", Map{})["@id"];
  List events;
  for (const Value& iri : {ours, theirs, none}) {
    events.emplace_back(Map{
        {"data",
         Map{{"newData",
              world.standin().record("alerts", base::last_segment(iri.as_text()))->deep_copy()}}}});
  }
  run(Vessard(Map{{"notification_data", events},
                  {"action", Map{{"sub_action", "clear"}, {"queue", kQueue}}}}));
  EXPECT_TRUE(stored(ours)["dqvQueue"].is_null());
  EXPECT_EQ(stored(theirs)["dqvQueue"], Value("/api/3/dqv_queues/other"));
}

TEST_F(Queues, MalformedEventsAndUnsafeNamesCostOnlyThemselves) {
  queue(Map{});
  const List records = alerts(1);
  List events{Value("not an event"),
              Map{{"data", Map{{"newData", Map{{"@id", "/api/3/a%2F..%2Fx/1"}}}}}},
              Map{{"data", Map{{"newData", Map{{"@id", "short"}}}}}},
              Map{{"data", Map{{"newData", Map{{"@id", records[0]}}}}}}};
  run(Vessard(Map{{"notification_data", events},
                  {"action", Map{{"sub_action", "set"}, {"queue", kQueue}}}}));
  EXPECT_EQ(stored(records[0])["dqvQueue"], Value(queue_iri()));
  EXPECT_THAT(puts(), ElementsAre("/api/3/update/alerts"));
}

TEST_F(Queues, AnUnsafeQueueIsNeverRequested) {
  const List records = alerts(1);
  world.standin().clear_requests();
  run(fired(records, "set", "../system_settings"));
  for (const auto& request : world.standin().requests()) {
    EXPECT_FALSE(base::contains(request.target, "system_settings")) << request.target;
  }
  EXPECT_FALSE(stored(records[0]).contains("dqvQueue"));
}

TEST_F(Queues, LookUpsAskTheRecordApiOnceAndAreSharedThroughTheCache) {
  queue(Map{{"assignmentMethod", "round_robin"},
            {"assignmentParameters", Map{{"requireShift", true}}}});
  world.standin().seed("shifts", shift(now() - 60, now() + 3600, List{kAnn}).as_map());
  leave(kBob);
  world.standin().clear_requests();
  run(fired(alerts(2)));
  ::test::World other(world.standin());
  run(fired(alerts(1)), other);

  std::vector<std::string> asked;
  Value shift_query;
  for (const auto& request : world.standin().requests()) {
    if (request.method == "POST" && request.target.starts_with("/api/3/")) continue;
    asked.push_back(request.method + " " + request.target);
    if (base::contains(request.target, "shifts")) shift_query = base::parse_json(request.body);
  }
  EXPECT_THAT(asked, ElementsAre("GET /api/3/system_view_templates/qk_queue_management",
                                 "GET /api/3/dqv_queues/" + std::string(kQueue) +
                                     "?$relationships=true&$export=true",
                                 "POST /api/query/leave_schedules?$export=true",
                                 "POST /api/query/shifts?$export=true&$limit=1000",
                                 "PUT /api/3/update/alerts", "PUT /api/3/update/alerts"));
  const auto& filters = shift_query["filters"].items();
  ASSERT_EQ(filters.size(), 2U);
  EXPECT_EQ(filters[0]["field"], Value("endDate"));
  EXPECT_EQ(filters[0]["operator"], Value("gte"));
  EXPECT_TRUE(filters[0]["value"].as_text().ends_with("+00:00"));
  EXPECT_EQ(shift_query["logic"], Value("AND"));
  EXPECT_EQ(shift_query["__selectFields"], Value(List{"startDate", "endDate", "leader", "users"}));
}

TEST_F(Queues, TheCounterStartsAtZeroAndCountsEachDraw) {
  VorlaneHandler handler(world.services);
  EXPECT_EQ(handler.get_round_robin_index("q1"), 0);
  EXPECT_EQ(handler.get_round_robin_index("q1"), 1);
  EXPECT_EQ(handler.get_round_robin_index("q2"), 0);
}

}  // namespace
}  // namespace rules_engine::ombrels
