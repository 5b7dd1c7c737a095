#include "workflow/views/workflow_viewset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "fixture.h"

namespace workflow::views::tests {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using models::Workflow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Runs = ApiTest;

TEST_F(Runs, ListThePublicRunsNewestFirstInTheirShortForm) {
  const Workflow first = run({.name = "first", .tags = "a,b"});
  const Workflow child = run({.name = "child", .status = Status::active, .parent_wf = first.id});
  run({.name = "private", .owners = {"/api/3/teams/t1"}});

  const Answer page = get("/wf/api/workflows/");
  ASSERT_EQ(page.status, 200) << page.json;
  EXPECT_EQ(page.json["hydra:totalItems"], Value(2));
  EXPECT_EQ(ids_of(page), ids(child, first));
  const Value& listed = page.json["hydra:member"].items()[0];
  EXPECT_THAT(keys_of(listed),
              ElementsAre("id", "name", "status", "modified", "parent_wf", "tags"));
  EXPECT_EQ(listed["status"], Value("active"));
  EXPECT_EQ(listed["parent_wf"], Value(first.id.value));
  EXPECT_EQ(page.json["hydra:member"].items()[1]["parent_wf"], Value());
  EXPECT_TRUE(listed["modified"].as_text().ends_with("Z")) << listed;
}

TEST_F(Runs, TheCallersOwnersWidenTheList) {
  const Workflow open = run({.name = "public"});
  const Workflow team_1 = run({.name = "t1", .owners = {"/api/3/teams/t1"}});
  const Workflow both = run({.name = "both", .owners = {"public", "/api/3/teams/t2"}});
  const Workflow team_2 = run({.name = "t2", .owners = {"/api/3/teams/t2"}});
  run({.name = "t3", .owners = {"/api/3/teams/t3"}});

  const struct {
    const char* header;
    std::vector<std::int64_t> listed;
  } cases[] = {
      {R"(["/api/3/teams/t1", "/api/3/teams/t2"])", ids(team_2, both, team_1, open)},
      {R"(["/api/3/teams/t2"])", ids(team_2, both, open)},
      {"", ids(both, open)},
      {"not json", ids(both, open)},
      {"null", ids(both, open)},
      {"7", ids(both, open)},
      {R"(["/api/3/teams/t1", 7])", ids(both, open)},
  };
  for (const auto& each : cases) {
    const Answer page = get("/wf/api/workflows/", {{"X-PB-Owners", each.header}});
    ASSERT_EQ(page.status, 200) << each.header;
    EXPECT_EQ(ids_of(page), each.listed) << each.header;
    EXPECT_EQ(page.json["hydra:totalItems"], Value(static_cast<int>(each.listed.size())));
  }
}

TEST_F(Runs, TheListOfThePostTakesTheTeamsFromTheBody) {
  const Workflow open = run({.name = "public"});
  const Workflow team = run({.name = "team", .owners = {"/api/3/teams/t1"}});
  run({.name = "other", .owners = {"/api/3/teams/t9"}});

  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {R"({"__TEAMS": ["/api/3/teams/t1"]})", ids(team, open)},
      {R"({"__TEAMS": null})", ids(open)},
      {R"({"__TEAMS": 5})", ids(open)},
      {R"({})", ids(open)},
      {R"(["/api/3/teams/t1"])", ids(open)},
      {"", ids(open)},
  };
  for (const auto& [body, listed] : cases) {
    const Answer page = call("POST", "/wf/api/workflows/log_list/", body);
    ASSERT_EQ(page.status, 200) << body;
    EXPECT_EQ(ids_of(page), listed) << body;
  }
  EXPECT_EQ(call("POST", "/wf/api/workflows/log_list/", "{oops").status, 400);
  // The query string narrows it as it does the GET.
  EXPECT_EQ(ids_of(call("POST", "/wf/api/workflows/log_list/?search=team",
                        R"({"__TEAMS": ["/api/3/teams/t1"]})")),
            ids(team));
}

TEST_F(Runs, PagesWithLimitAndOffset) {
  std::vector<std::int64_t> newest_first;
  for (int i = 0; i < 5; ++i) newest_first.insert(newest_first.begin(), run({}).id.value);

  const Answer page = get("/wf/api/workflows/?limit=2&offset=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(ids_of(page), std::vector(newest_first.begin() + 1, newest_first.begin() + 3));
  EXPECT_EQ(page.json["hydra:totalItems"], Value(5));
  EXPECT_THAT(ids_of(get("/wf/api/workflows/?offset=9")), IsEmpty());
  EXPECT_EQ(get("/wf/api/workflows/?limit=0").status, 400);
  EXPECT_EQ(get("/wf/api/workflows/?offset=-1").status, 400);
}

TEST_F(Runs, RelationshipsTrueInAnyCaseListsWholeRuns) {
  const Workflow listed = run({.name = "with steps"});
  step(listed, "start");
  for (const char* query : {"true", "True", "TRUE"}) {
    const Answer page = get(std::string("/wf/api/workflows/?$relationships=") + query);
    ASSERT_EQ(page.status, 200) << query;
    const Value& whole = page.json["hydra:member"].items().at(0);
    EXPECT_TRUE(whole.contains("env")) << query;
    EXPECT_EQ(whole["steps"].items().size(), 1U) << query;
  }
  for (const char* query : {"?$relationships=false", "?$relationships=1", "?$relationships=", ""}) {
    const Answer page = get(std::string("/wf/api/workflows/") + query);
    EXPECT_EQ(keys_of(page.json["hydra:member"].items().at(0)).size(), 6U) << query;
  }
  EXPECT_EQ(
      get("/wf/api/workflows/?%24relationships=true").json["hydra:member"].items().at(0)["steps"],
      get(at(listed.id)).json["steps"]);
}

TEST_F(Runs, ARunReadsWithEveryFieldButTheGraphAndNoCredentials) {
  const Workflow parent = run({.name = "parent"});
  Workflow stored = run({.name = "Enrich",
                         .template_iri = "/api/3/workflows/w1",
                         .status = Status::awaiting,
                         .env = Map{{"input", Map{{"params", Map{}}}},
                                    {"auth_info", Map{{"auth_method", "QK HMAC"}, {"user", "u"}}},
                                    {"x", 1}},
                         .args = Map{{"a", 1.5}},
                         .task_id = "t-1",
                         .priority = 5,
                         .debug = true,
                         .tags = "x,#async_quenta",
                         .owners = {"public", "/api/3/teams/t1"},
                         .records = {"/api/3/alerts/a1"},
                         .user = "/api/3/people/p1",
                         .parent_wf = parent.id,
                         .graph = Map{{"secret layout", true}}});
  const models::Step second = step(stored, "second");
  const models::Step first_loop = step(stored, "loop");
  iteration(first_loop);
  const models::Step third = step(stored, "third", {.status = Status::finished});

  const Answer answer = get(at(stored.id));
  ASSERT_EQ(answer.status, 200) << answer.json;
  EXPECT_THAT(
      keys_of(answer.json),
      ElementsAre("id", "name", "template_iri", "status", "env", "args", "result", "task_id",
                  "priority", "debug", "tags", "owners", "records", "user", "peer_details",
                  "parent_wf", "parent", "metadata", "created", "modified", "steps"));
  EXPECT_EQ(answer.json["id"], Value(stored.id.value));
  EXPECT_EQ(answer.json["status"], Value("awaiting"));
  EXPECT_EQ(answer.json["env"], Value(Map{{"input", Map{{"params", Map{}}}}, {"x", 1}}));
  EXPECT_EQ(answer.json["args"], Value(Map{{"a", 1.5}}));
  EXPECT_EQ(answer.json["priority"], Value(5));
  EXPECT_EQ(answer.json["debug"], Value(true));
  EXPECT_EQ(answer.json["owners"], Value(List{"public", "/api/3/teams/t1"}));
  EXPECT_EQ(answer.json["parent_wf"], Value(parent.id.value));
  EXPECT_EQ(answer.json["parent"], Value());
  EXPECT_EQ(answer.json["created"], Value(base::to_iso(stored.created)));

  std::vector<std::int64_t> steps;
  for (const Value& each : answer.json["steps"].items()) steps.push_back(each["id"].as_integer());
  EXPECT_EQ(steps, ids(second, first_loop, third));
  EXPECT_EQ(answer.json["steps"].items().at(2)["status"], Value("finished"));
  EXPECT_EQ(answer.json["steps"].items().at(2)["workflow"], Value(stored.id.value));
}

TEST_F(Runs, AnIdOfNoRunIsNotFound) {
  const Workflow only = run({});
  const std::pair<std::string, std::string> cases[] = {
      {at(models::RunId{only.id.value + 1}), ""},
      {"/wf/api/workflows/abc/", ""},
      {"/wf/api/workflows/1.5/", ""},
      // The look-up passes through the list's filters.
      {at(only.id), "?status=finished"},
  };
  for (const auto& [path, query] : cases) {
    EXPECT_EQ(get(path + query).status, 404) << path << query;
    EXPECT_EQ(call("POST", path + "start/" + query).status, 404) << path << query;
    EXPECT_EQ(call("PATCH", path + query, R"({"name": "x"})").status, 404) << path << query;
    EXPECT_EQ(call("DELETE", path + query).status, 404) << path << query;
  }
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(models::load_run(db_, only.id).name, only.name);
}

TEST_F(Runs, OrderingTakesOnlyItsFields) {
  const Workflow b = run({.name = "b", .tags = "1"});
  const Workflow c = run({.name = "c", .tags = "3"});
  const Workflow a = run({.name = "a", .tags = "2"});

  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {"name", ids(a, b, c)},
      {"-name", ids(c, b, a)},
      {"id", ids(b, c, a)},
      {"-created,name", ids(a, c, b)},
      {"tags", ids(a, c, b)},
      {"env", ids(a, c, b)},
      {"name;DROP TABLE workflow_workflow", ids(a, c, b)},
      {"\"name\" DESC", ids(a, c, b)},
      {"-name),(SELECT 1", ids(a, c, b)},
  };
  for (const auto& [ordering, listed] : cases) {
    const Answer page = get("/wf/api/workflows/?ordering=" + base::percent_encode(ordering));
    ASSERT_EQ(page.status, 200) << ordering;
    EXPECT_EQ(ids_of(page), listed) << ordering;
  }
  EXPECT_EQ(models::load_run(db_, a.id).name, "a");
}

TEST_F(Runs, SearchMatchesOnlyTheIdAndTheName) {
  const Workflow alpha = run({.name = "Alpha%", .tags = "beta"});
  const Workflow gamma = run(
      {.name = "gamma", .env = Map{{"note", "alpha"}, {"auth_info", Map{{"user", "alpha-user"}}}}});

  const std::pair<std::string, std::vector<std::int64_t>> cases[] = {
      {"alpha", ids(alpha)},
      {"GAMMA", ids(gamma)},
      {"beta", {}},
      {"alpha-user", {}},
      {"pha%", ids(alpha)},
      {"%", ids(alpha)},
      {"_", {}},
      {std::to_string(gamma.id.value), ids(gamma)},
      {"' OR '1'='1", {}},
      {"a') OR (1=1", {}},
  };
  for (const auto& [search, listed] : cases) {
    const Answer page = get("/wf/api/workflows/?search=" + base::percent_encode(search));
    ASSERT_EQ(page.status, 200) << search;
    EXPECT_EQ(ids_of(page), listed) << search;
  }
  EXPECT_EQ(get(at(gamma.id) + "?search=alpha").status, 404);
}

TEST_F(Runs, StartQueuesOneEvaluationOfTheStoredRunAndWritesNothing) {
  const Workflow ended = run({.status = Status::finished, .task_id = "before"});

  const Answer answer = call("POST", at(ended.id) + "start/", R"({"ignored": true})");
  ASSERT_EQ(answer.status, 200) << answer.json;
  EXPECT_THAT(keys_of(answer.json), ElementsAre("task_id", "url"));
  EXPECT_EQ(answer.json["url"], Value("http://brimor.test:9191" + at(ended.id)));

  const std::vector<voskel::TaskMessage> messages = queued();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].name, "workflow.tasks.eval_task");
  EXPECT_EQ(Value(messages[0].args), Value(List{ended.id.value}));
  EXPECT_EQ(Value(messages[0].kwargs), Value(Map{}));
  EXPECT_EQ(messages[0].task_id, answer.json["task_id"].as_text());

  const Workflow after = models::load_run(db_, ended.id);
  EXPECT_EQ(after.task_id, "before");
  EXPECT_EQ(after.status, Status::finished);
  EXPECT_EQ(after.modified, ended.modified);

  const Answer again = call("POST", at(ended.id) + "start/");
  EXPECT_NE(again.json["task_id"], answer.json["task_id"]);
  EXPECT_EQ(again.json["url"], answer.json["url"]);
  EXPECT_EQ(queued().size(), 2U);
}

TEST_F(Runs, ARunIsMadeChangedAndDeletedWithoutTouchingItsCredentials) {
  const Workflow parent = run({});
  const Answer made = call("POST", "/wf/api/workflows/",
                           R"({"name": "made", "status": "active", "owners": ["public"],
                               "env": {"x": 1, "auth_info": {"user": "forged"}},
                               "parent_wf": )" +
                               std::to_string(parent.id.value) + R"(, "id": 1, "steps": [1]})");
  ASSERT_EQ(made.status, 201) << made.json;
  const models::RunId id{made.json["id"].as_integer()};
  EXPECT_NE(id, parent.id);
  EXPECT_EQ(made.json["env"], Value(Map{{"x", 1}}));
  EXPECT_EQ(made.json["parent_wf"], Value(parent.id.value));
  EXPECT_THAT(made.json["steps"].items(), IsEmpty());
  const Value caller = Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}};
  EXPECT_EQ(models::load_run(db_, id).env["auth_info"], caller);

  const Answer changed = call("PATCH", at(id), R"({"name": "renamed", "env": {"y": 2}})");
  ASSERT_EQ(changed.status, 200) << changed.json;
  EXPECT_EQ(changed.json["name"], Value("renamed"));
  EXPECT_EQ(changed.json["status"], Value("active"));
  EXPECT_EQ(changed.json["env"], Value(Map{{"y", 2}}));
  EXPECT_EQ(models::load_run(db_, id).env["auth_info"], caller);

  const std::pair<const char*, const char*> refused[] = {
      {R"({"status": "done"})", "status"},
      {R"({"name": 3})", "name"},
      {R"({"env": [1]})", "env"},
      {R"({"owners": "public"})", "owners"},
      {R"({"priority": 1.5})", "priority"},
      {R"({"parent_wf": 999999})", "does not exist"},
      {R"([1])", "JSON object"},
  };
  for (const auto& [body, why] : refused) {
    const Answer answer = call("PUT", at(id), body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_THAT(answer.message(), ::testing::HasSubstr(why)) << body;
  }
  EXPECT_EQ(models::load_run(db_, id).name, "renamed");

  EXPECT_EQ(call("DELETE", at(id)).status, 204);
  EXPECT_EQ(get(at(id)).status, 404);
  EXPECT_EQ(models::find_run(db_, parent.id)->id, parent.id);
}

// A delete that would leave a step, a run or a peer waiting for ever is refused whole; once nothing
// waits, the run goes with its steps and the runs below it.
TEST_F(Runs, ARunThatSomethingWaitsForIsNotDeleted) {
  struct Case {
    const char* what;
    Status parent_status;
    Status caller_status;
    // Called by the items of a loop step: the run is noted on the item, which waits as the caller.
    bool by_item = false;
    bool async = false;
    bool waited = true;
  };
  const Case cases[] = {
      {"awaiting caller", Status::awaiting, Status::awaiting},
      {"caller walking it inline", Status::active, Status::active},
      {"caller of an incipient run", Status::incipient, Status::awaiting},
      {"item of a loop", Status::awaiting, Status::finished, true},
      {"caller took the result", Status::active, Status::finished, false, false, false},
      {"parent ended", Status::failed, Status::awaiting, false, false, false},
      {"parent terminated", Status::terminated, Status::awaiting, false, false, false},
      {"started as a task of its own", Status::awaiting, Status::active, false, true, false},
  };
  for (const Case& each : cases) {
    const Workflow top = run({.name = "top", .status = each.parent_status});
    const models::Step caller = step(
        top, "ask the child", {.status = each.by_item ? Status::awaiting : each.caller_status});
    const Workflow child = run({.name = "child",
                                .status = Status::awaiting,
                                .tags = each.async ? "a,#async_quenta" : "a",
                                .parent_wf = top.id,
                                .parent = caller.id});
    if (each.by_item) {
      // The loop step itself no longer counts: only its item waits.
      db_.execute("UPDATE workflow_step SET status = 'finished' WHERE id = $1", {caller.id});
      iteration(caller, {.data = Map{{"called_run", child.id.value}}, .status = Status::awaiting});
    }
    const models::Step inside = step(child, "ask a person", {.status = Status::awaiting});

    const Answer answer = call("DELETE", at(child.id));
    if (!each.waited) {
      EXPECT_EQ(answer.status, 204) << each.what << ": " << answer.json;
      EXPECT_FALSE(models::find_run(db_, child.id)) << each.what;
      EXPECT_TRUE(models::find_run(db_, top.id)) << each.what;
      continue;
    }
    EXPECT_EQ(answer.status, 409) << each.what << ": " << answer.json;
    EXPECT_THAT(answer.message(),
                ::testing::AllOf(::testing::HasSubstr("Run " + std::to_string(child.id.value)),
                                 ::testing::HasSubstr("'ask the child'"),
                                 ::testing::HasSubstr("of run " + std::to_string(top.id.value)),
                                 ::testing::HasSubstr("/wf/workflow/revoke/")))
        << each.what;
    EXPECT_TRUE(models::find_run(db_, child.id)) << each.what;
    EXPECT_EQ(get(at(inside.id)).status, 200) << each.what;
    // The top-level run goes, and its children with it.
    EXPECT_EQ(call("DELETE", at(top.id)).status, 204) << each.what;
    EXPECT_FALSE(models::find_run(db_, child.id)) << each.what;
  }
}

TEST_F(Runs, ARunThatAPeerWaitsForIsNotDeletedUntilItHasAnswered) {
  const Value peer = Map{{"source", "tenant-a"}, {"peer_wf_id", 41}, {"step_id", 42}};
  const Workflow asked = run({.status = Status::active, .peer_details = peer});
  const Answer refused = call("DELETE", at(asked.id));
  EXPECT_EQ(refused.status, 409) << refused.json;
  EXPECT_THAT(refused.message(), ::testing::AllOf(::testing::HasSubstr("'tenant-a'"),
                                                  ::testing::HasSubstr("run 41, step 42")));
  EXPECT_TRUE(models::find_run(db_, asked.id));

  const Workflow answered = run({.status = Status::finished, .peer_details = peer});
  const Workflow unasked = run({.status = Status::active, .peer_details = Map{{"source", ""}}});
  EXPECT_EQ(call("DELETE", at(answered.id)).status, 204);
  EXPECT_EQ(call("DELETE", at(unasked.id)).status, 204);
}

}  // namespace
}  // namespace workflow::views::tests
