#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "workflow/utility/record_keys.h"

namespace workflow::views::tests {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Scheduled playbooks made through the API, with the audit records that their changes leave.
class Schedules : public ApiTest {
 protected:
  Schedules() {
    db_.execute_script("DELETE FROM voskel_periodic_task;");
    test::bind_queue("texchange.quenta.audit", "schedule_audits",
                     "route.audit.schedule_operations");
    audits();
  }

  Answer create(const Map& body) { return call("POST", "/wf/api/scheduled/", base::to_json(body)); }
  Answer patch(const Value& schedule, const Map& body, io::Headers headers = {}) {
    return call("PATCH", "/wf/api/scheduled/" + schedule["id"].as_text() + "/", base::to_json(body),
                std::move(headers));
  }
  // A schedule of the playbook, every hour.
  Value scheduled(std::string_view iri, Map kwargs = {}) {
    kwargs.set("wf_iri", iri);
    const Answer made =
        create({{"kwargs", kwargs}, {"interval", Map{{"every", 1}, {"period", "hours"}}}});
    EXPECT_EQ(made.status, 201) << base::to_json(made.json);
    return made.json;
  }
  std::string stored_keywords(const Value& schedule) {
    return db_
        .execute("SELECT kwargs FROM voskel_periodic_task WHERE name = $1",
                 {schedule["name"].as_text()})
        .scalar()
        .text();
  }
  // The audit records since the last call.
  std::vector<Value> audits() {
    std::vector<Value> records;
    io::RabbitMQConsumer consumer(world_.settings.broker_url, {.name = "schedule_audits"}, 100);
    while (auto delivery = consumer.next(std::chrono::milliseconds(200))) {
      records.push_back(base::parse_json(delivery->body));
      consumer.ack(delivery->tag);
    }
    return records;
  }
  std::vector<std::string> names(const Answer& page) {
    std::vector<std::string> out;
    for (const Value& member : page.json["hydra:member"].items())
      out.push_back(member["name"].text());
    return out;
  }
};

TEST_F(Schedules, CreateWritesTheScheduleKeywordsTheRunsNeed) {
  const Answer made =
      create({{"kwargs", Map{{"wf_iri", "/api/3/workflows/w-1"},
                             {"name", "mine"},
                             {"auth", "forged"},
                             {"schedule_id", "mine too"},
                             {"referenceid", "r-1"},
                             {"exit_if_running", true},
                             {"note", "d\u00e9j\u00e0 vu"},
                             {"createUser", "u-9"},
                             {"priority", Map{{"itemValue", "High"}}}}},
              {"crontab", Map{{"minute", "*/5"}, {"hour", "*"}, {"timezone", "Asia/Kolkata"}}}});
  ASSERT_EQ(made.status, 201) << base::to_json(made.json);
  const Value& schedule = made.json;
  EXPECT_THAT(schedule["name"].as_text(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(schedule["description"], schedule["name"]);
  EXPECT_EQ(schedule["task"], Value("workflow.tasks.periodic_task"));
  EXPECT_EQ(schedule["priority"], Value(9));
  EXPECT_EQ(schedule["crontab"]["timezone"], Value("UTC")) << "a stepped crontab has no zone";
  const Value& kwargs = schedule["kwargs"];
  EXPECT_EQ(kwargs["name"], schedule["name"]);
  EXPECT_EQ(kwargs["schedule_entry_name"], schedule["name"]);
  EXPECT_EQ(kwargs["auth"], Value(Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}}));
  EXPECT_THAT(kwargs["schedule_id"].as_text(),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_EQ(kwargs["referenceid"], Value("r-1"));
  EXPECT_EQ(kwargs["exit_if_running"], Value(true));
  const std::string text = stored_keywords(schedule);
  EXPECT_THAT(text, ::testing::StartsWith(R"({"wf_iri": "/api/3/workflows/w-1", "name": )"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("note": "d\u00e9j\u00e0 vu")"));

  const std::vector<Value> records = audits();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["operation"], Value("Create"));
  EXPECT_EQ(records[0]["title"], Value("Schedule [" + schedule["name"].as_text() + "] Created"));
  EXPECT_EQ(records[0]["user_id"], Value("u-9"));
  EXPECT_EQ(records[0]["entityUuid"], kwargs["schedule_id"]);
  EXPECT_FALSE(records[0]["data"].contains("id"));

  const Answer zoned = create({{"name", "zoned"},
                               {"kwargs", Map{{"wf_iri", "/api/3/workflows/w-1"}}},
                               {"crontab", Map{{"minute", "0"}, {"timezone", "Asia/Kolkata"}}}});
  EXPECT_EQ(zoned.json["crontab"]["timezone"], Value("Asia/Kolkata"));
  EXPECT_EQ(zoned.json["kwargs"]["referenceid"], Value(nullptr));
  EXPECT_EQ(zoned.json["kwargs"]["exit_if_running"], Value(false));
}

TEST_F(Schedules, CreateRefusesWhatCannotFire) {
  const Value every_hour = Map{{"every", 1}, {"period", "hours"}};
  struct Case {
    const char* what;
    Map body;
    Value answer;
  };
  const Value no_iri("wf_iri is required in kwargs.");
  const std::vector<Case> cases = {
      {"no kwargs", {{"interval", every_hour}}, no_iri},
      {"no wf_iri", {{"kwargs", Map{}}, {"interval", every_hour}}, no_iri},
      {"a null wf_iri", {{"kwargs", Map{{"wf_iri", nullptr}}}, {"interval", every_hour}}, no_iri},
      {"a blank wf_iri", {{"kwargs", Map{{"wf_iri", " \t"}}}, {"interval", every_hour}}, no_iri},
      {"an empty crontab",
       {{"kwargs", Map{{"wf_iri", "/w"}}}, {"crontab", Map{}}},
       Value("crontab or interval is required")},
      {"an unknown zone",
       {{"kwargs", Map{{"wf_iri", "/w"}}}, {"crontab", Map{{"timezone", "../../etc/passwd"}}}},
       Value(Map{{"crontab", List{"'../../etc/passwd'"}}})},
      {"a crontab field that is none",
       {{"kwargs", Map{{"wf_iri", "/w"}}}, {"crontab", Map{{"colour", "red"}}}},
       Value()},
      {"a crontab whose days none of its months has",
       {{"kwargs", Map{{"wf_iri", "/w"}}},
        {"crontab", Map{{"day_of_month", "31"}, {"month_of_year", "2"}}}},
       Value(Map{{"crontab",
                  List{"The crontab never fires: none of its months has any of its days of the "
                       "month"}}})},
      {"an interval period that is none",
       {{"kwargs", Map{{"wf_iri", "/w"}}}, {"interval", Map{{"every", 1}, {"period", "Hours"}}}},
       Value(Map{{"interval", List{"Invalid period type given for schedules"}}})},
  };
  for (const Case& each : cases) {
    const Answer refused = create(each.body);
    EXPECT_EQ(refused.status, 400) << each.what;
    if (!each.answer.is_null()) {
      EXPECT_EQ(refused.json, each.answer) << each.what;
    }
  }
  EXPECT_EQ(db_.execute("SELECT count(*) FROM voskel_periodic_task").scalar().integer(), 0);
  EXPECT_THAT(audits(), IsEmpty());
}

TEST_F(Schedules, UpdateMergesTheKeywordsAndKeepsWhatTheRunsRelyOn) {
  const Value schedule =
      scheduled("/api/3/workflows/w-1", {{"priority", Map{{"itemValue", "High"}}}});
  const Value& stored = schedule["kwargs"];
  audits();

  // Stopping keeps the keywords and the priority that they name.
  Answer stopped = patch(schedule, {{"enabled", false}});
  ASSERT_EQ(stopped.status, 200) << base::to_json(stopped.json);
  EXPECT_EQ(stopped.json["kwargs"], stored);
  EXPECT_EQ(stopped.json["priority"], Value(9));
  std::vector<Value> records = audits();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["operation"], Value("Stop"));
  EXPECT_EQ(records[0]["user_id"], Value("u-1")) << "the caller's X-User";
  EXPECT_EQ(records[0]["title"], Value("Schedule [" + schedule["name"].as_text() + "] Stopped"));

  // Empty keywords change nothing, the stored identity and task stay, and a rename reaches the
  // name by which the run finds its record.
  const Answer changed =
      patch(schedule, {{"kwargs", Map{}}, {"task", "workflow.tasks.clean_workflow_task"}});
  EXPECT_EQ(changed.json["kwargs"], stored);
  EXPECT_EQ(changed.json["task"], Value("workflow.tasks.periodic_task"));
  const Answer merged = patch(
      schedule, {{"name", "renamed"},
                 {"enabled", true},
                 {"kwargs", Map{{"exit_if_running", true}, {"auth", "forged"}, {"extra", 1}}}});
  ASSERT_EQ(merged.status, 200) << base::to_json(merged.json);
  Value expected = stored.deep_copy();
  expected.set("schedule_entry_name", "renamed");
  expected.set("exit_if_running", true);
  expected.set("extra", 1);
  EXPECT_EQ(merged.json["kwargs"], expected);
  EXPECT_EQ(merged.json["name"], Value("renamed"));
  records = audits();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0]["operation"], Value("Update"));
  EXPECT_EQ(records[1]["operation"], Value("Start"));

  // A record of the scheduler that names the schedule after the rename, as the run looks it up.
  EXPECT_EQ(db_.execute("SELECT count(*) FROM voskel_periodic_task WHERE name = $1",
                        {merged.json["kwargs"]["schedule_entry_name"].as_text()})
                .scalar()
                .integer(),
            1);
}

TEST_F(Schedules, NameAndDescriptionMustBeTexts) {
  const Map interval{{"every", 1}, {"period", "hours"}};
  const Map kwargs{{"wf_iri", "/api/3/workflows/w-1"}};
  const struct {
    Map body;
    std::string field;
    std::string error;
  } cases[] = {
      {{{"name", nullptr}}, "name", "This field may not be null."},
      {{{"name", 5}}, "name", "Not a valid string."},
      {{{"name", List{"a"}}}, "name", "Not a valid string."},
      {{{"description", nullptr}}, "description", "This field may not be null."},
      {{{"description", Map{}}}, "description", "Not a valid string."},
  };
  for (const auto& each : cases) {
    Map body = each.body;
    body.set("kwargs", kwargs);
    body.set("interval", interval);
    const Answer refused = create(body);
    EXPECT_EQ(refused.status, 400) << base::to_json(body);
    EXPECT_EQ(refused.json[each.field], Value(List{each.error})) << base::to_json(refused.json);
  }
  EXPECT_EQ(db_.execute("SELECT count(*) FROM voskel_periodic_task").scalar().integer(), 0);

  const Value schedule = scheduled("/api/3/workflows/w-1");
  for (const Map& body :
       {Map{{"name", nullptr}}, Map{{"name", 7}}, Map{{"description", nullptr}}}) {
    EXPECT_EQ(patch(schedule, body).status, 400) << base::to_json(body);
  }
  EXPECT_EQ(get("/wf/api/scheduled/" + schedule["id"].as_text() + "/").json["name"],
            schedule["name"]);
}

TEST_F(Schedules, PutIsAFullChangeThatNeedsTheRequiredFields) {
  const Value schedule = scheduled("/api/3/workflows/w-1");
  const std::string at = "/wf/api/scheduled/" + schedule["id"].as_text() + "/";
  const Answer refused = call("PUT", at, R"({"enabled": false})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["name"], Value(List{"This field is required."}));
  EXPECT_EQ(get(at).json["enabled"], Value(true)) << "nothing changed";

  const Answer replaced = call("PUT", at, R"({"name": "replaced", "enabled": false})");
  ASSERT_EQ(replaced.status, 200) << base::to_json(replaced.json);
  EXPECT_EQ(replaced.json["name"], Value("replaced"));
  EXPECT_EQ(replaced.json["enabled"], Value(false));
  EXPECT_EQ(patch(schedule, {{"enabled", true}}).status, 200) << "a PATCH needs no name";
}

TEST_F(Schedules, ListFiltersNarrowEachOther) {
  const Value first = scheduled("/api/3/workflows/w-1", {{"referenceid", "r-\"1\""}});
  const Value second = scheduled("/api/3/workflows/w-2");
  db_.execute(
      "WITH i AS (INSERT INTO voskel_interval_schedule (every, period) VALUES (7, 'days')"
      " RETURNING id) INSERT INTO voskel_periodic_task (name, task, interval_id)"
      " SELECT 'zz other job', 'workflow.tasks.resurrect_task', id FROM i");
  const auto listed = [&](const std::string& query) {
    const Answer page = get("/wf/api/scheduled/?ordering=name&" + query);
    EXPECT_EQ(page.status, 200) << query;
    std::vector<std::string> out;
    for (const Value& member : page.json["hydra:member"].items()) {
      out.push_back(member["name"] == first["name"]    ? "first"
                    : member["name"] == second["name"] ? "second"
                                                       : member["name"].text());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string first_id = first["kwargs"]["schedule_id"].as_text();
  EXPECT_THAT(listed(""), ElementsAre("first", "second", "zz other job"));
  EXPECT_THAT(listed("wf_iri=/api/3/workflows/w-"), ElementsAre("first", "second"));
  EXPECT_THAT(listed("schedule_id=" + first_id), ElementsAre("first"));
  EXPECT_THAT(listed("wf_iri=/api/3/workflows/w-2&schedule_id=" + first_id), IsEmpty());
  EXPECT_THAT(listed("referenceid_isnull=true"), ElementsAre("second"));
  EXPECT_THAT(listed("referenceid_isnull=false"), ElementsAre("first", "zz other job"));
  EXPECT_THAT(listed("referenceid_exact=r-%221%22"), ElementsAre("first"));
  EXPECT_THAT(listed("referenceid_isnull=True&referenceid_exact=r-%221%22&wf_iri=w-2"), IsEmpty());
  EXPECT_THAT(listed("task=workflow.tasks.resurrect_task"), ElementsAre("zz other job"));
  EXPECT_THAT(listed("enabled=false"), IsEmpty());
  EXPECT_THAT(listed("id=" + second["id"].as_text()), ElementsAre("second"));
  EXPECT_THAT(listed("search=" + first_id.substr(0, 8)), ElementsAre("first"));
}

TEST_F(Schedules, SearchWordsAreRegularExpressionsWithoutRegardToCase) {
  for (const char* name : {"nightly backup", "Nightly report", "weekly nightly"}) {
    ASSERT_EQ(create({{"name", name},
                      {"kwargs", Map{{"wf_iri", std::string("/api/3/workflows/") + name[0]}}},
                      {"interval", Map{{"every", 1}, {"period", "days"}}}})
                  .status,
              201);
  }
  const auto listed = [&](const std::string& query) {
    const Answer page = get("/wf/api/scheduled/?ordering=name&search=" + query);
    EXPECT_EQ(page.status, 200) << query << ": " << base::to_json(page.json);
    return names(page);
  };
  EXPECT_THAT(listed("%5Enightly"), ElementsAre("Nightly report", "nightly backup"));
  EXPECT_THAT(listed("%5Enightly%20report%24"), ElementsAre("Nightly report"));
  EXPECT_THAT(listed("NIGHTLY%24"), ElementsAre("weekly nightly"));
  EXPECT_THAT(listed("workflows%2FW%22"), ElementsAre("weekly nightly"));
  // A quote is a character to match like any other: the words are bound, never written into SQL.
  EXPECT_THAT(listed("x%27%3BDELETE%20FROM%20voskel_periodic_task%3B--"), IsEmpty());
  EXPECT_THAT(listed(""), ElementsAre("Nightly report", "nightly backup", "weekly nightly"));

  for (const char* bad : {"(", "%5B", "a%7B2%2C1%7D", "%5C"}) {
    const Answer refused = get(std::string("/wf/api/scheduled/?search=") + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_THAT(refused.message(), ::testing::HasSubstr("regular expression")) << bad;
  }
}

TEST_F(Schedules, CrontabAndIntervalListsFilterAndSearchByTheirIds) {
  std::vector<std::int64_t> crontabs;
  std::vector<std::int64_t> intervals;
  for (const int hour : {3, 13}) {
    const Answer made = call("POST", "/wf/api/crontab-schedule/",
                             base::to_json(Map{{"minute", "0"}, {"hour", std::to_string(hour)}}));
    ASSERT_EQ(made.status, 201) << base::to_json(made.json);
    crontabs.push_back(made.json["id"].as_integer());
    intervals.push_back(call("POST", "/wf/api/interval-schedule/",
                             base::to_json(Map{{"every", hour}, {"period", "minutes"}}))
                            .json["id"]
                            .as_integer());
  }
  const auto ids = [&](const std::string& path) {
    const Answer page = get(path);
    EXPECT_EQ(page.status, 200) << path << ": " << base::to_json(page.json);
    std::vector<std::int64_t> out;
    for (const Value& member : page.json["hydra:member"].items()) {
      out.push_back(member["id"].as_integer());
    }
    return out;
  };
  for (const auto& [path, made] : {std::pair{"/wf/api/crontab-schedule/", crontabs},
                                   std::pair{"/wf/api/interval-schedule/", intervals}}) {
    const std::string second = std::to_string(made[1]);
    EXPECT_THAT(ids(std::string(path) + "?id=" + second), ElementsAre(made[1])) << path;
    EXPECT_THAT(ids(std::string(path) + "?search=%5E" + second + "%24"), ElementsAre(made[1]))
        << path;
    EXPECT_EQ(get(std::string(path) + "?id=first").status, 400) << path;
    EXPECT_EQ(get(std::string(path) + "?search=(").status, 400) << path;
  }
}

TEST_F(Schedules, TriggerFiresOnlyScheduledPlaybooks) {
  const Value schedule = scheduled("/api/3/workflows/w-1");
  ASSERT_EQ(patch(schedule, {{"enabled", false}}).status, 200);
  const Answer fired =
      call("POST", "/wf/api/scheduled/trigger-now/", base::to_json(Map{{"id", schedule["id"]}}));
  ASSERT_EQ(fired.status, 200);
  EXPECT_EQ(fired.message(), "The associated workflow is successfully triggered");
  const std::vector<voskel::TaskMessage> sent = queued();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].name, "workflow.tasks.periodic_task");
  EXPECT_TRUE(sent[0].args.empty());
  EXPECT_EQ(Value(sent[0].kwargs), schedule["kwargs"]);

  const std::int64_t other =
      db_.execute(
             "WITH i AS (INSERT INTO voskel_interval_schedule (every, period) VALUES (9, 'days')"
             " RETURNING id) INSERT INTO voskel_periodic_task (name, task, interval_id)"
             " SELECT 'purge', 'workflow.tasks.clean_workflow_task', id FROM i RETURNING id")
          .scalar()
          .integer();
  const std::string key = utility::encrypt(world_.settings, utility::KeyOf::schedule, other);
  EXPECT_EQ(call("POST", "/wf/api/scheduled/trigger-now/", base::to_json(Map{{"id", key}})).status,
            404);
  EXPECT_EQ(call("POST", "/wf/api/scheduled/trigger-now/", R"({"id": "feed"})").status, 404);
  EXPECT_EQ(queued().size(), 1U) << "nothing more was sent";
}

TEST_F(Schedules, DeleteAuditsTheRecordAsItWas) {
  const Value schedule = scheduled("/api/3/workflows/w-1", {{"createUser", "u-7"}});
  audits();
  const std::string at = "/wf/api/scheduled/" + schedule["id"].as_text() + "/";
  const Answer deleted = call("DELETE", at);
  EXPECT_EQ(deleted.status, 204);
  const std::vector<Value> records = audits();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["data"]["id"], schedule["id"]);
  EXPECT_EQ(records[0]["user_id"], Value("u-7"));
  EXPECT_EQ(records[0]["title"], Value("Schedule [" + schedule["name"].as_text() + "] Deleted"));
  EXPECT_EQ(get(at).status, 404);
  EXPECT_EQ(call("DELETE", at).status, 404);
}

TEST_F(Schedules, CrontabAndIntervalRecordsTakeOnlyWhatBeatCanFire) {
  const Answer cron = call("POST", "/wf/api/crontab-schedule/",
                           R"({"minute": "15", "hour": "*/2", "timezone": "Europe/Berlin"})");
  ASSERT_EQ(cron.status, 201) << base::to_json(cron.json);
  EXPECT_EQ(cron.json["day_of_week"], Value("*"));
  const std::string at =
      "/wf/api/crontab-schedule/" + std::to_string(cron.json["id"].as_integer()) + "/";
  EXPECT_EQ(call("PATCH", at, R"({"timezone": "/etc/localtime"})").status, 400);
  EXPECT_EQ(call("PATCH", at, R"({"hour": "25"})").status, 400);
  EXPECT_EQ(call("PATCH", at, R"({"hour": "3"})").json["hour"], Value("3"));
  EXPECT_EQ(call("POST", "/wf/api/crontab-schedule/", R"({"minute": 5})").status, 400);
  // Days that none of the months has, alone or with the record's own months.
  for (const char* never : {R"({"day_of_month": "31", "month_of_year": "2"})",
                            R"({"day_of_month": "30,31", "month_of_year": "feb"})",
                            R"({"day_of_month": "31", "month_of_year": "4,6,9-11/2"})"}) {
    const Answer refused = call("POST", "/wf/api/crontab-schedule/", never);
    EXPECT_EQ(refused.status, 400) << never;
    EXPECT_EQ(refused.json["non_field_errors"],
              Value(List{"The crontab never fires: none of its months has any of its days of "
                         "the month"}))
        << never;
  }
  for (const char* fires : {R"({"day_of_month": "29", "month_of_year": "2"})",
                            R"({"day_of_month": "31", "month_of_year": "2-4"})",
                            R"({"day_of_month": "30-31/2", "month_of_year": "4,6"})"}) {
    EXPECT_EQ(call("POST", "/wf/api/crontab-schedule/", fires).status, 201) << fires;
  }
  EXPECT_EQ(call("PATCH", at, R"({"month_of_year": "2"})").status, 200);
  EXPECT_EQ(call("PATCH", at, R"({"day_of_month": "30"})").status, 400);

  EXPECT_EQ(
      call("POST", "/wf/api/interval-schedule/", R"({"every": 10, "period": "minutes"})").status,
      201);
  EXPECT_EQ(
      call("POST", "/wf/api/interval-schedule/", R"({"every": 0, "period": "minutes"})").status,
      400);
  EXPECT_EQ(call("POST", "/wf/api/interval-schedule/", R"({"every": 3, "period": "weeks"})").status,
            400);
  EXPECT_EQ(get("/wf/api/interval-schedule/").json["hydra:totalItems"].as_integer() >= 1, true);
}

}  // namespace
}  // namespace workflow::views::tests
