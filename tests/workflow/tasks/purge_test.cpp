#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fixture.h"
#include "gantrel/notifier.h"
#include "listener.h"
#include "support/threads.h"
#include "workflow/tasks/maintenance.h"

BRIMOR_CONCURRENT_TESTS("Purge.WhatWaitedForAPurgedRunSettlesAsAfterItsStop");

namespace workflow::tasks::testing {
namespace {

using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Run families written straight into the tables, each with all that a run can own: a child run
// called by a step, linked steps, a loop step with an iteration, an input, and a rule with a child
// rule and a pending action. Every row carries the family's name, so that what is left of a family
// can be counted after its runs are gone.
class Purge : public TaskTest {
 protected:
  struct Family {
    std::string status = "finished";
    int created_day = 1;  // of January 1990
    std::string tags;
    std::vector<std::string> records;
    std::vector<std::string> child_records;
  };

  std::string family(const Family& family) {
    const std::string name = "f" + base::random_uuid().substr(0, 8);
    observer.execute(
        "WITH r AS (INSERT INTO workflow_workflow (name, status, created, tags, records)"
        " VALUES ($1, $2, $3, $4, $5) RETURNING id),"
        " s1 AS (INSERT INTO workflow_step (workflow_id, name) SELECT id, $1 FROM r RETURNING id),"
        " s2 AS (INSERT INTO workflow_step (workflow_id, name) SELECT id, $1 FROM r RETURNING id),"
        " iteration AS (INSERT INTO workflow_step (parent_id, name) SELECT id, $1 FROM s2),"
        " link AS (INSERT INTO workflow_step_next_steps SELECT s1.id, s2.id FROM s1, s2),"
        " input AS (INSERT INTO workflow_workflowinput (workflow_id, record) SELECT id, $1 FROM r),"
        " rule AS (INSERT INTO rules_engine_rule (name, entity_type, event_type, event_source,"
        " workflow_id) SELECT $1, 'alerts', 'create', 'test', id FROM r RETURNING uuid),"
        " child_rule AS (INSERT INTO rules_engine_rule (name, entity_type, event_type,"
        " event_source, parent_rule_id) SELECT $1 || ' child', 'alerts', 'create', 'test', uuid"
        " FROM rule),"
        " pending AS (INSERT INTO rules_engine_pendingactions (rule_id, action_type, entity_type,"
        " event_type, error_message) SELECT uuid, 'notify', $1, 'create', '' FROM rule),"
        " child AS (INSERT INTO workflow_workflow (name, status, created, parent_wf_id, parent_id,"
        " records) SELECT $1, 'finished', $3, r.id, s1.id, $6 FROM r, s1 RETURNING id)"
        " INSERT INTO workflow_step (workflow_id, name) SELECT id, $1 FROM child",
        {name, family.status, day(family.created_day), family.tags, family.records,
         family.child_records});
    return name;
  }

  // The rows of the family that are left: 10 while it is whole.
  std::int64_t left(const std::string& family) {
    return observer
        .execute(
            "SELECT (SELECT count(*) FROM workflow_workflow WHERE name = $1)"
            " + (SELECT count(*) FROM workflow_step WHERE name = $1)"
            " + (SELECT count(*) FROM workflow_workflowinput WHERE record = $1)"
            " + (SELECT count(*) FROM rules_engine_rule WHERE name LIKE $1 || '%')"
            " + (SELECT count(*) FROM rules_engine_pendingactions WHERE entity_type = $1)",
            {family})
        .scalar()
        .integer();
  }
  std::vector<std::int64_t> left(const std::vector<std::string>& families) {
    std::vector<std::int64_t> counts;
    counts.reserve(families.size());
    for (const std::string& each : families) counts.push_back(left(each));
    return counts;
  }
  std::int64_t runs_left(const std::string& family) {
    return observer.execute("SELECT count(*) FROM workflow_workflow WHERE name = $1", {family})
        .scalar()
        .integer();
  }

  static base::Time day(int january) {
    return *base::parse_time(fmt::format("1990-01-{:02}T00:00:00Z", january));
  }

  // What clients heard, by status and message.
  std::vector<std::string> heard() {
    std::vector<std::string> out;
    for (const Value& each : notifications.take()) {
      out.push_back(each["status"].text() + ": " + each["data"]["message"].text());
    }
    return out;
  }

  const base::Time now = day(31);
  Listener notifications{world.settings.broker_url,
                         {.exchange = std::string(gantrel::kNotifierExchange),
                          .routing_key = "route.notifier.wfPurge"}};
};

constexpr std::int64_t kWhole = 10;

TEST_F(Purge, KeepLeavesTheNewestRunsByCountWhateverTheirIds) {
  // Each family's child run takes an id between two top-level runs.
  const std::vector<std::string> families = {family({}), family({.status = "awaiting"}), family({}),
                                             family({}), family({})};
  clean_workflow(world.services, Map{{"keep", 2}, {"exclude_awaiting_wf", true}}, now);
  EXPECT_THAT(left(families), ElementsAre(0, kWhole, 0, kWhole, kWhole));
  EXPECT_THAT(heard(), ElementsAre("completed: Workflow Execution Log Purged Successfully"));

  clean_workflow(world.services, Map{{"keep", 1}, {"date", "2100-01-01"}}, now);
  EXPECT_THAT(left(families), ElementsAre(0, 0, 0, 0, kWhole));
}

TEST_F(Purge, DateAndDaysDeleteByCreationTime) {
  struct Case {
    const char* what;
    Map data;
    std::vector<std::int64_t> left;  // of the families created on the 5th, 10th and 20th
  };
  const std::vector<Case> cases = {
      {"a date takes the runs at or before it", {{"date", "1990-01-10T00:00:00Z"}}, {0, 0, kWhole}},
      {"days count back from now", {{"days", 21}}, {0, 0, kWhole}},
      {"ttl stands in for missing days", {{"ttl", "25"}}, {0, kWhole, kWhole}},
      {"real days are cut", {{"days", 11.9}}, {0, 0, 0}},
  };
  for (const Case& each : cases) {
    const std::vector<std::string> families = {
        family({.created_day = 5}), family({.created_day = 10}), family({.created_day = 20})};
    clean_workflow(world.services, each.data, now);
    EXPECT_EQ(left(families), each.left) << each.what;
  }
}

TEST_F(Purge, RecordsSelectTheirRunsChildRunsIncluded) {
  const std::string of_record = family({.records = {"/api/3/alerts/1"}});
  const std::string child_of_record = family({.child_records = {"/api/3/alerts/1"}});
  const std::string other = family({.records = {"/api/3/alerts/2"}});
  clean_workflow(world.services, Map{{"days", 1}, {"records", "/api/3/alerts/1"}}, now);
  EXPECT_EQ(left(of_record), 0) << "its child run goes with it";
  EXPECT_EQ(runs_left(child_of_record), 1) << "the child run goes, its parent stays";
  EXPECT_EQ(left(other), kWhole);
}

TEST_F(Purge, CriteriaDeleteTheRunsThatTheirQueryMatches) {
  const std::string tagged = family({.tags = "triage,#phishing"});
  const std::string tagged_awaiting = family({.status = "awaiting", .tags = "urgent"});
  const std::string other_status = family({.status = "failed", .tags = "urgent"});
  const std::string untagged = family({});
  const Map criterion{
      {"ttl", 0},
      {"query",
       Map{{"logic", "AND"},
           {"filters", List{Map{{"field", "tags"},
                                {"operator", "in"},
                                {"value", List{"/api/3/tags/#phishing", "urgent"}}},
                            Map{{"field", "status"}, {"operator", "neq"}, {"value", "failed"}}}}}}};
  clean_workflow(world.services,
                 Map{{"keep", 1'000'000},
                     {"exclude_awaiting_wf", true},
                     {"additional_criterias", List{criterion}}},
                 now);
  EXPECT_THAT(left(std::vector{tagged, tagged_awaiting, other_status, untagged}),
              ElementsAre(0, 0, kWhole, kWhole));
}

TEST_F(Purge, ABadRequestDeletesNothingMoreAndIsReported) {
  // Each would match every run if its last item were passed over.
  const Map any_status{{"field", "status"}, {"operator", "neq"}, {"value", "none such"}};
  const Map no_condition{
      {"query",
       Map{{"logic", "AND"},
           {"filters", List{any_status, Map{{"field", "tags"}, {"operator", "isnull"}}}}}}};
  const Map no_tags{
      {"query",
       Map{{"logic", "AND"},
           {"filters",
            List{any_status, Map{{"field", "tags"}, {"operator", "in"}, {"value", List{}}}}}}}};
  struct Case {
    const char* what;
    Map data;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no mode", {{"ttl", 5}, {"days", 0}}, "Invalid parameter received."},
      {"only criteria", {{"additional_criterias", List{no_tags}}}, "Invalid parameter received."},
      {"a negative keep", {{"keep", -1}}, "must not be negative"},
      {"a keep that is no number", {{"keep", "all"}}, "must be a whole number"},
      {"a keep of none with no other mode", {{"keep", "0"}}, "Invalid parameter received."},
      {"negative days", {{"days", -3}}, "must not be negative"},
      {"a date that is none", {{"date", "yesterday"}}, "no date and time"},
      {"a criterion item without condition",
       {{"date", "1989-01-01"}, {"additional_criterias", List{no_condition}}},
       "gives no condition"},
      {"a tags filter without tags",
       {{"date", "1989-01-01"}, {"additional_criterias", List{no_tags}}},
       "gives no condition"},
  };
  for (const Case& each : cases) {
    const std::string kept = family({});
    clean_workflow(world.services, each.data, now);
    EXPECT_EQ(left(kept), kWhole) << each.what;
    const std::vector<std::string> reports = heard();
    ASSERT_EQ(reports.size(), 1U) << each.what;
    EXPECT_THAT(reports[0], HasSubstr("failed: QK-WF-29: Error occurred while cleaning up the "
                                      "workflow logs ERROR :: "))
        << each.what;
    EXPECT_THAT(reports[0], HasSubstr(each.error)) << each.what;
  }
  EXPECT_THROW(clean_workflow(world.services, Map{{"days", "many"}}, now), base::Error);
  EXPECT_THROW(clean_workflow(world.services, List{}, now), base::Error);
  EXPECT_TRUE(heard().empty());
}

TEST_F(Purge, LayoutMetadataGoesOnceNoRunRefersToIt) {
  const auto metadata = [&](const std::string& iri) {
    return observer
        .execute(
            "INSERT INTO workflow_wfmetadata (template_iri, wf_modified) VALUES ($1, now())"
            " RETURNING id",
            {iri})
        .scalar()
        .integer();
  };
  const std::int64_t of_child = metadata(base::random_uuid());
  const std::int64_t of_none = metadata(base::random_uuid());
  const std::string kept = family({});
  observer.execute(
      "UPDATE workflow_workflow SET metadata_id = $2 WHERE name = $1 AND parent_wf_id IS NOT NULL",
      {kept, of_child});
  clean_workflow(world.services, Map{{"keep", -1}}, now);
  const io::Result remaining =
      observer.execute("SELECT id FROM workflow_wfmetadata WHERE id = ANY ($1::bigint[])",
                       {std::vector<io::Param>{of_child, of_none}});
  ASSERT_EQ(remaining.size(), 1U);
  EXPECT_EQ(remaining[0][0].integer(), of_child);
}

// A purged run that something waited for leaves nothing waiting: what waited settles as after the
// stop of that run, up to the top-level run or to a calling step that tolerates errors, whose run
// goes on; a peer that asked for a purged run, or for a run that this ends, hears that it ended.
TEST_F(Purge, WhatWaitedForAPurgedRunSettlesAsAfterItsStop) {
  start_worker();
  const std::vector<std::string> purged = {"/api/3/alerts/9"};
  // With debug logging, the runs that end keep their results for the checks.
  const auto run = [&](const char* status, std::optional<std::int64_t> caller = std::nullopt,
                       const std::vector<std::string>& records = {}, const Value& peer = Map{},
                       const char* tags = "") {
    return observer
        .execute(
            "INSERT INTO workflow_workflow (name, status, created, parent_id, parent_wf_id,"
            " records, peer_details, tags, debug) SELECT 'waits', $1, $2, $3,"
            " (SELECT workflow_id FROM workflow_step WHERE id = $3), $4, $5, $6, true RETURNING id",
            {status, day(1), caller, records, io::Param::json(peer), tags})
        .scalar()
        .integer();
  };
  const auto step = [&](std::int64_t of, const char* status, const Value& args = Map{}) {
    return observer
        .execute(
            "INSERT INTO workflow_step (workflow_id, name, status, args) VALUES ($1, 'call', $2,"
            " $3) RETURNING id",
            {of, status, io::Param::json(args)})
        .scalar()
        .integer();
  };
  const auto status_of = [&](std::int64_t id) {
    return observer.execute("SELECT status FROM workflow_workflow WHERE id = $1", {id})
        .scalar()
        .text();
  };
  Listener peers{world.settings.broker_url, world.settings.remote_response};

  // top -> middle -> purged leaf, each waiting at its call; the top was asked for by a peer.
  const Value asked = Map{{"source", "tenant-a"}, {"peer_wf_id", 41}, {"step_id", 42}};
  const std::int64_t top = run("awaiting", std::nullopt, {}, asked);
  const std::int64_t top_call = step(top, "awaiting");
  const std::int64_t middle = run("awaiting", top_call);
  const std::int64_t middle_call = step(middle, "awaiting");
  const std::int64_t leaf = run("awaiting", middle_call, purged);
  // A loop whose item notes the purged run that it called.
  const std::int64_t looping = run("awaiting");
  const std::int64_t loop = step(looping, "awaiting", Map{{"for_each", Map{{"item", List{1}}}}});
  const std::int64_t item_run = run("active", loop, purged);
  observer.execute(
      "INSERT INTO workflow_step (parent_id, name, status, data) VALUES ($1, 'call', 'awaiting',"
      " json_build_object('called_run', $2::bigint))",
      {loop, item_run});
  // A call that tolerates errors ends with one, and its run goes on.
  const std::int64_t tolerant = run("awaiting");
  const std::int64_t tolerant_call = step(tolerant, "awaiting", Map{{"ignore_errors", true}});
  run("awaiting", tolerant_call, purged);
  // Nothing waits: the caller took its result, or the child was started as a task of its own.
  const std::int64_t settled = run("active");
  run("finished", step(settled, "finished"), purged);
  const std::int64_t async = run("awaiting");
  const std::int64_t async_call = step(async, "active");
  run("active", async_call, purged, Map{}, "#async_quenta");
  // A purged run that a peer asked for.
  run("active", std::nullopt, purged,
      Map{{"source", "tenant-c"}, {"peer_wf_id", 7}, {"step_id", 8}});

  clean_workflow(world.services, Map{{"days", 1}, {"records", purged}}, now);

  const auto tolerated = [&] { return step_named(models::RunId{tolerant}, "call"); };
  ASSERT_TRUE(eventually([&] {
    return status_of(top) == "terminated" && status_of(looping) == "terminated" &&
           tolerated().status == models::Status::finished_with_error;
  })) << status_of(top)
      << " " << status_of(looping) << " " << status_of(tolerant);
  // Its run went on past the call, and was not ended with it.
  EXPECT_NE(status_of(tolerant), "terminated");
  const Value gone = Map{{"Error message", fmt::format("The run {} that this step waited for was"
                                                       " deleted.",
                                                       leaf)},
                         {"failed_workflow_id", leaf},
                         {"failed_step_id", Value()}};
  EXPECT_EQ(status_of(middle), "terminated");
  EXPECT_THAT(step_statuses(models::RunId{middle}), ElementsAre("call terminated"));
  EXPECT_THAT(step_statuses(models::RunId{top}), ElementsAre("call terminated"));
  EXPECT_EQ(stored(models::RunId{top}).result, gone);
  EXPECT_THAT(step_statuses(models::RunId{looping}), ElementsAre("call terminated"));
  EXPECT_EQ(observer.execute("SELECT status FROM workflow_step WHERE parent_id = $1", {loop})
                .scalar()
                .text(),
            "terminated");
  EXPECT_THAT(tolerated().result["Error message"].text(), HasSubstr("was deleted"));
  EXPECT_EQ(status_of(settled), "active");
  EXPECT_EQ(status_of(async), "awaiting");
  EXPECT_THAT(step_statuses(models::RunId{async}), ElementsAre("call active"));

  std::vector<std::string> answers;
  ASSERT_TRUE(eventually([&] {
    for (const Value& answer : peers.take()) {
      answers.push_back(answer["destination"].text() + " " + answer["status"].text() + " " +
                        std::to_string(answer["peer_wf_id"].as_integer()));
    }
    return answers.size() >= 2;
  }));
  EXPECT_THAT(answers,
              ::testing::UnorderedElementsAre("tenant-a terminated 41", "tenant-c terminated 7"));
}

}  // namespace
}  // namespace workflow::tasks::testing
