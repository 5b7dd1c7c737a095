#include "workflow/views/step_viewset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixture.h"

namespace workflow::views::tests {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using models::Step;
using models::Workflow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Steps = ApiTest;

TEST_F(Steps, ListTheTopLevelStepsNewestFirstWithoutLoopIterations) {
  const Workflow one = run({});
  const Step start = step(one, "start", {.status = Status::finished, .initial = true});
  const Step loop = step(one, "loop", {.func = "for_each", .args = Map{{"for_each", List{1, 2}}}});
  iteration(loop);
  iteration(loop);

  const Answer page = get("/wf/api/steps/");
  ASSERT_EQ(page.status, 200) << page.json;
  EXPECT_EQ(page.json["hydra:totalItems"], Value(2));
  EXPECT_EQ(ids_of(page), ids(loop, start));
  const Value& listed = page.json["hydra:member"].items().at(1);
  EXPECT_THAT(keys_of(listed),
              ElementsAre("id", "workflow", "name", "func", "args", "input", "result", "data",
                          "status", "initial", "parent", "template_iri", "metadata", "task_id",
                          "started", "completed", "created", "modified"));
  EXPECT_EQ(listed["workflow"], Value(one.id.value));
  EXPECT_EQ(listed["status"], Value("finished"));
  EXPECT_EQ(listed["initial"], Value(true));
  EXPECT_EQ(listed["started"], Value());
  EXPECT_EQ(listed["result"], Value(Map{}));
}

TEST_F(Steps, TheDetailShowsTheRoutesAndTheLoopIterations) {
  const Workflow one = run({});
  Step start = step(one, "start");
  Step loop = step(one, "loop", {.func = "for_each"});
  Step end = step(one, "end");
  models::link(db_, start, loop);
  models::link(db_, loop, end);
  const Step first = iteration(loop, {.result = Map{{"n", 1}}});
  const Step second = iteration(loop, {.result = Map{{"n", 2}}});

  const Answer detail = get(at(loop.id));
  ASSERT_EQ(detail.status, 200) << detail.json;
  EXPECT_EQ(detail.json["name"], Value("loop"));
  EXPECT_EQ(detail.json["next_steps"], Value(List{end.id.value}));
  EXPECT_EQ(detail.json["dependencies"], Value(List{start.id.value}));
  ASSERT_EQ(detail.json["iterations"].items().size(), 2U);
  EXPECT_EQ(detail.json["iterations"].items().at(0)["id"], Value(first.id.value));
  EXPECT_EQ(detail.json["iterations"].items().at(0)["parent"], Value(loop.id.value));
  EXPECT_EQ(detail.json["iterations"].items().at(1)["result"], Value(Map{{"n", 2}}));
  EXPECT_THAT(get(at(end.id)).json["iterations"].items(), IsEmpty());

  // An iteration is no step of the API, nor is an id of nothing.
  for (const std::string& target :
       {at(first.id), at(models::StepId{second.id.value + 1}), std::string("/wf/api/steps/x/")}) {
    EXPECT_EQ(get(target).status, 404) << target;
    EXPECT_EQ(call("PATCH", target, R"({"name": "x"})").status, 404) << target;
    EXPECT_EQ(call("DELETE", target).status, 404) << target;
  }
  EXPECT_EQ(get(at(loop.id) + "?status=finished").status, 404);
}

TEST_F(Steps, SearchReachesTheRunsEnvironmentButNotItsCredentials) {
  const Workflow traced =
      run({.env = Map{{"case", "needle-7"}, {"auth_info", Map{{"user", "hidden-user"}}}}});
  const Workflow other = run({});
  const Step found = step(traced, "lookup", {.args = Map{{"query", "in-args"}}});
  const Step elsewhere = step(other, "mail", {.func = "send_mail", .result = Map{{"sent", "ok"}}});

  const std::pair<std::string, std::vector<std::int64_t>> cases[] = {
      {"needle-7", ids(found)},
      {"hidden-user", {}},
      {"auth_info", {}},
      {"in-args", ids(found)},
      {"send_mail", ids(elsewhere)},
      {"\"sent\"", ids(elsewhere)},
      {"LOOKUP", ids(found)},
      {"incipient", ids(elsewhere, found)},
      {"x') OR ('1'='1", {}},
  };
  for (const auto& [search, listed] : cases) {
    const Answer page = get("/wf/api/steps/?search=" + base::percent_encode(search));
    ASSERT_EQ(page.status, 200) << search;
    EXPECT_EQ(ids_of(page), listed) << search;
  }
}

TEST_F(Steps, OrderingTakesOnlyItsFieldsAndFiltersNarrow) {
  const Workflow one = run({});
  const Workflow two = run({});
  const Step b = step(one, "b", {.status = Status::finished, .initial = true});
  const Step a = step(one, "a", {.status = Status::active});
  const Step c = step(two, "c", {.status = Status::skipped, .initial = true});

  const std::pair<std::string, std::vector<std::int64_t>> cases[] = {
      {"ordering=name", ids(a, b, c)},
      {"ordering=status", ids(a, b, c)},
      {"ordering=-status", ids(c, b, a)},
      {"ordering=func", ids(c, a, b)},
      {"ordering=workflow__env", ids(c, a, b)},
      {"ordering=args", ids(c, a, b)},
      {"workflow=" + std::to_string(one.id.value), ids(a, b)},
      {"initial=true&workflow=" + std::to_string(one.id.value), ids(b)},
      {"initial=false", ids(a)},
      {"initial=maybe", ids(c, a, b)},
      {"status=finished", ids(b)},
      {"id=" + std::to_string(c.id.value), ids(c)},
      {"name=A", {}},
  };
  for (const auto& [query, listed] : cases) {
    const Answer page = get("/wf/api/steps/?" + query);
    ASSERT_EQ(page.status, 200) << query << page.json;
    EXPECT_EQ(ids_of(page), listed) << query;
  }
  const std::pair<const char*, const char*> unreadable[] = {
      {"id=x", "id: "}, {"workflow=999999", "workflow: "}, {"workflow=one", "workflow: "}};
  for (const auto& [query, key] : unreadable) {
    const Answer refused = get(std::string("/wf/api/steps/?") + query);
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_THAT(refused.message(), StartsWith(key)) << query;
  }
}

TEST_F(Steps, AStepIsMadeChangedAndDeleted) {
  const Workflow one = run({});
  const Answer made = call("POST", "/wf/api/steps/",
                           R"({"workflow": )" + std::to_string(one.id.value) +
                               R"(, "name": "made", "func": "no_op", "status": "active",
                                  "started": "2026-01-31T10:30:00+01:00"})");
  ASSERT_EQ(made.status, 201) << made.json;
  EXPECT_EQ(made.json["started"], Value("2026-01-31T09:30:00.000000Z"));
  const models::StepId id{made.json["id"].as_integer()};

  const Answer changed = call("PATCH", at(id), R"({"status": "finished", "parent": 1})");
  ASSERT_EQ(changed.status, 200) << changed.json;
  EXPECT_EQ(changed.json["status"], Value("finished"));
  EXPECT_EQ(changed.json["parent"], Value());
  EXPECT_EQ(changed.json["name"], Value("made"));
  EXPECT_EQ(call("PATCH", at(id), R"({"started": "soon"})").status, 400);
  EXPECT_EQ(call("PUT", at(id), R"({"workflow": 999999})").status, 400);

  EXPECT_EQ(call("DELETE", at(id)).status, 204);
  EXPECT_FALSE(models::find_step(db_, id).has_value());
}

// A running run waits for its active and awaiting steps: such a step stays, with the run that it
// called, until the run has ended.
TEST_F(Steps, AStepThatItsRunWaitsForIsNotDeleted) {
  struct Case {
    Status run;
    Status step;
    bool waited;
  };
  const Case cases[] = {
      {Status::awaiting, Status::awaiting, true},  {Status::active, Status::active, true},
      {Status::active, Status::awaiting, true},    {Status::awaiting, Status::finished, false},
      {Status::active, Status::incipient, false},  {Status::failed, Status::awaiting, false},
      {Status::terminated, Status::active, false},
  };
  for (const Case& each : cases) {
    const std::string what =
        std::string(models::to_text(each.run)) + "/" + std::string(models::to_text(each.step));
    const Workflow waits = run({.status = each.run});
    const Step calls = step(waits, "call", {.status = each.step});
    const Workflow called =
        run({.status = Status::awaiting, .parent_wf = waits.id, .parent = calls.id});

    const Answer answer = call("DELETE", at(calls.id));
    if (!each.waited) {
      EXPECT_EQ(answer.status, 204) << what << ": " << answer.json;
      EXPECT_FALSE(models::find_step(db_, calls.id)) << what;
      continue;
    }
    EXPECT_EQ(answer.status, 409) << what << ": " << answer.json;
    EXPECT_THAT(answer.message(),
                ::testing::AllOf(::testing::HasSubstr("'call'"),
                                 ::testing::HasSubstr("run " + std::to_string(waits.id.value)),
                                 ::testing::HasSubstr("/wf/workflow/revoke/")))
        << what;
    EXPECT_TRUE(models::find_step(db_, calls.id)) << what;
    EXPECT_TRUE(models::find_run(db_, called.id)) << what;
  }
}

}  // namespace
}  // namespace workflow::views::tests
