#include "workflow/reader/reader.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "fixture.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"

namespace workflow::reader {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> names_of(const std::vector<models::Step*>& steps) {
  std::vector<std::string> names;
  for (const models::Step* step : steps) names.push_back(step->name);
  return names;
}

std::vector<std::string> names_of(const models::Run& run) {
  return names_of(std::vector<models::Step*>(run.steps().begin(), run.steps().end()));
}

TEST_F(Reading, MakesAStepOfEachEntryInOrderWithItsArgumentsAndFunction) {
  const Value connector_type = Map{
      {"parameters", Map{{"script", "/api/3/steps/connector"}, {"timeout", 5}}},
      {"parent", Map{{"arguments", Map{{"retries", 1}}}}},
  };
  const models::Run run = read(
      playbook()
          .set("task_id", "task-1")
          .trigger("start")
          .step("fetch", {{"stepType", connector_type},
                          {"arguments", Map{{"timeout", 30}, {"arguments", Map{{"url", "/x"}}}}}})
          .step("plain", {{"arguments", Map{{"script", "/api/3/steps/set_variables/"}}}})
          .chain({"start", "fetch", "plain"}));

  ASSERT_THAT(names_of(run), ElementsAre("start", "fetch", "plain"));
  const models::Step& start = *run.steps()[0];
  const models::Step& fetch = *run.steps()[1];
  const models::Step& plain = *run.steps()[2];
  EXPECT_EQ(start.func, "no_op");
  EXPECT_EQ(fetch.func, "connector");
  EXPECT_EQ(plain.func, "set_variables");
  EXPECT_EQ(fetch.args, Value(Map{{"timeout", 30}, {"retries", 1}, {"url", "/x"}}));
  EXPECT_EQ(plain.args, Value(Map{}));
  EXPECT_TRUE(start.initial);
  EXPECT_FALSE(fetch.initial || plain.initial);
  EXPECT_EQ(fetch.template_iri, Playbook::step_iri("fetch"));
  for (const models::Step* step : run.steps()) {
    EXPECT_EQ(step->workflow, run.id());
    EXPECT_EQ(step->task_id, "task-1");
    EXPECT_EQ(step->status, models::Status::incipient);
    EXPECT_FALSE(step->has_unsaved());
  }

  // What memory holds is what was stored.
  const models::Run stored = models::Run::load(observer, run.id());
  ASSERT_EQ(stored.steps().size(), 3U);
  for (std::size_t position = 0; position < 3; ++position) {
    const models::Step& kept = *stored.steps()[position];
    const models::Step& made = *run.steps()[position];
    EXPECT_EQ(kept.id, made.id);
    EXPECT_EQ(kept.args, made.args);
    EXPECT_EQ(kept.func, made.func);
    ASSERT_NE(made.metadata, std::nullopt);
    EXPECT_EQ(kept.metadata, made.metadata);
    EXPECT_EQ(kept.next_steps, made.next_steps);
    EXPECT_EQ(kept.dependencies, made.dependencies);
  }
  EXPECT_EQ(stored.workflow().metadata, run.workflow().metadata);
}

TEST_F(Reading, LinksTheStepsAlongTheRoutes) {
  const models::Run run = read(playbook()
                                   .trigger("start")
                                   .step("left")
                                   .step("right")
                                   .step("join")
                                   .chain({"start", "left", "join"})
                                   .chain({"start", "right", "join"})
                                   .route("left", "join"));
  const models::Step& start = *run.find_step_named("start");
  const models::Step& join = *run.find_step_named("join");
  EXPECT_THAT(names_of(run.next_steps(start)), ElementsAre("left", "right"));
  EXPECT_THAT(names_of(run.dependencies(join)), ElementsAre("left", "right"));
  EXPECT_EQ(models::Run::load(observer, run.id()).graph().edges, run.graph().edges);
  EXPECT_EQ(run.graph().edges.size(), 4U);
}

TEST_F(Reading, EntriesOfOneIriMakeTwoStepsAndRoutesReachTheLaterOne) {
  const models::Run run = read(playbook()
                                   .trigger("start")
                                   .step("twin", {{"left", 1}})
                                   .step("twin", {{"left", 2}})
                                   .route("start", "twin"));
  ASSERT_THAT(names_of(run), ElementsAre("start", "twin", "twin"));
  EXPECT_TRUE(run.steps()[1]->dependencies.empty());
  EXPECT_EQ(run.steps()[2]->dependencies, std::vector{run.steps()[0]->id});
  EXPECT_EQ(run.steps()[1]->metadata, run.steps()[2]->metadata);
}

TEST_F(Reading, TakesTheRunsFieldsFromTheTopLevel) {
  world.cache.erase(models::WORKFLOW_LOG_CONFIG);
  const models::Run run = read(
      playbook()
          .trigger("start")
          .set("owners", List{Map{{"@id", "/api/3/people/p-1"}}, Map{{"@id", "/api/3/teams/t-1"}}})
          .set("recordTags", List{"a", "b"})
          .set("runtime_tags", List{"c"})
          .set("tag", "#x#y")
          .set("peer_details", Map{{"tenant", "t"}})
          .set("env", Map{{"kept", 1}})
          .set("allow_reference_inactive", true)
          .set("parameters", Map{{"p", 1}})
          .set("arguments", Map{{"q", 2}})
          .set("priority", world.settings.high_priority));
  const models::Workflow& workflow = run.workflow();
  EXPECT_EQ(workflow.name, "playbook");
  EXPECT_EQ(workflow.template_iri, unique_iri());
  EXPECT_EQ(workflow.status, models::Status::incipient);
  EXPECT_THAT(workflow.owners, ElementsAre("p-1", "t-1"));
  EXPECT_EQ(workflow.tags, "a,b,c,x,y");
  EXPECT_EQ(workflow.peer_details, Value(Map{{"tenant", "t"}}));
  EXPECT_EQ(workflow.env["kept"], Value(1));
  EXPECT_EQ(workflow.env["allow_reference_inactive"], Value(true));
  EXPECT_EQ(workflow.args, Value(Map{{"p", 1}, {"q", 2}}));
  EXPECT_EQ(workflow.priority, world.settings.high_priority);
  EXPECT_TRUE(workflow.debug) << "no log configuration: debug";
  EXPECT_EQ(workflow.parent_wf, std::nullopt);
  EXPECT_EQ(workflow.task_id, std::nullopt);
  EXPECT_FALSE(workflow.has_unsaved());
  EXPECT_EQ(models::load_run(observer, run.id()).tags, "a,b,c,x,y");
}

TEST_F(Reading, DefaultsTheRunsFields) {
  const struct {
    Map top;
    std::vector<std::string> owners;
    std::string tags;
  } cases[] = {
      {{}, {"public"}, ""},
      {{{"owners", List{}}, {"tag", "#x"}}, {"public"}, ",x"},
      {{{"recordTags", List{"a"}}, {"tag", "b"}}, {"public"}, "ab"},
      {{{"runtime_tags", List{"r"}}, {"owners", List{Map{{"@id", "/api/3/people/"}}}}}, {""}, "r"},
  };
  for (const auto& each : cases) {
    Playbook definition = playbook().trigger("start");
    for (const auto& [key, value] : each.top) definition.set(key, value);
    const models::Run run = read(definition);
    EXPECT_EQ(run.workflow().owners, each.owners) << Value(each.top);
    EXPECT_EQ(run.workflow().tags, each.tags) << Value(each.top);
    EXPECT_EQ(run.workflow().args, Value(Map{}));
    EXPECT_EQ(run.workflow().priority, world.settings.normal_priority);
    EXPECT_FALSE(run.workflow().env.contains("allow_reference_inactive"));
  }
}

TEST_F(Reading, SettlesTheDebugFlag) {
  const models::Run parent = read(playbook().trigger("start"));
  world.cache.set(models::WORKFLOW_LOG_CONFIG,
                  Map{{"allow_pb_to_override", false}, {"debug", true}});
  const struct {
    Map top;
    bool debug;
  } cases[] = {
      {{}, true},
      {{{"debug", false}}, true},
      {{{"parent_wf", parent.id().value}}, false},
      {{{"parent_wf", parent.id().value}, {"debug", true}}, true},
      {{{"parent_wf", parent.id().value}, {"force_debug", true}}, true},
  };
  for (const auto& each : cases) {
    Playbook definition = playbook().trigger("start");
    for (const auto& [key, value] : each.top) definition.set(key, value);
    EXPECT_EQ(read(definition).workflow().debug, each.debug) << Value(each.top);
  }
  world.cache.erase(models::WORKFLOW_LOG_CONFIG);
}

TEST_F(Reading, RefusesADefinitionWithoutWhatItNeeds) {
  const struct {
    Value definition;
    std::string kind;
  } cases[] = {
      {playbook().trigger("start").erase("name"), "MissingValue"},
      {playbook().trigger("start").erase("@id"), "MissingValue"},
      {playbook().step("start"), "MissingInitialStep"},
      {playbook().trigger("start").set("steps", List{Map{{"name", "no iri"}}}), "MissingValue"},
      {playbook().trigger("start").set("steps", List{Map{{"@id", "/no/name"}}}), "MissingValue"},
      {playbook().trigger("start").set("steps", List{"no map"}), "TypeError"},
      {playbook().trigger("start").set("lastModifyDate", "yesterday"), "TypeError"},
      {playbook().trigger("start").step("s", {{"arguments", Map{{"script", 5}}}}), "TypeError"},
      {playbook().trigger("start").route("start", "nowhere"), "KeyError"},
      {playbook().trigger("start").set("routes", List{Map{{"sourceStep", "/x"}}}), "KeyError"},
      {playbook().trigger("start").set("routes", List{"no map"}), "TypeError"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(error_kind([&] { read(each.definition); }), each.kind) << each.definition;
    expect_nothing_stored(unique_iri());
  }
}

TEST_F(Reading, StoresNothingOfARunRefusedHalfWay) {
  // The layouts go first in the one transaction; the run's reference to a parent run that does
  // not exist fails after them.
  const Value definition = playbook()
                               .trigger("start")
                               .step("next")
                               .chain({"start", "next"})
                               .set("parent_wf", 999'999'999);
  EXPECT_EQ(error_kind([&] { read(definition); }), "IntegrityError");
  expect_nothing_stored(unique_iri());
  EXPECT_EQ(read(playbook().trigger("start")).steps().size(), 1U) << "the connection goes on";
}

TEST_F(Reading, TakesACallingStepOnlyFromTheParentRun) {
  const models::Run parent =
      read(Playbook(unique_iri() + "/parent").trigger("call").step("loop").chain({"call", "loop"}));
  const models::Run other = read(Playbook(unique_iri() + "/other").trigger("elsewhere"));
  const models::Step iteration = models::insert(
      db, models::Step{.name = "iteration", .parent = parent.find_step_named("loop")->id});
  const Value child = playbook().trigger("start").set("parent_wf", parent.id().value);

  EXPECT_EQ(read(child, parent.find_step_named("call")->id).workflow().parent,
            parent.find_step_named("call")->id);
  EXPECT_EQ(read(child, iteration.id).workflow().parent, iteration.id);
  EXPECT_EQ(stored_runs(unique_iri()), 2);

  EXPECT_EQ(error_kind([&] { read(child, other.steps()[0]->id); }), "ValueError");
  EXPECT_EQ(error_kind([&] { read(child, models::StepId{999'999'999}); }), "ValueError");
  EXPECT_EQ(error_kind([&] { read(playbook().trigger("start"), parent.steps()[0]->id); }),
            "ValueError")
      << "a calling step without its run";
  EXPECT_EQ(stored_runs(unique_iri()), 2);
}

TEST_F(Reading, LeavesTheDefinitionAsItIs) {
  const Value definition =
      playbook()
          .trigger("start",
                   {{"arguments",
                     Map{{"request", Map{{"data", Map{{"@id", "/api/3/alerts/1"}, {"x", 1}}},
                                         {"body", "raw"}}},
                         {"step_variables", Map{{"input", Map{{"params", List{"x"}}}}}}}}})
          .step("typed", {{"stepType", Map{{"parameters", Map{{"script", "/api/3/steps/add"}}}}},
                          {"arguments", Map{{"arguments", Map{{"n", 1}}}}}})
          .set("env", Map{{"kept", 1}})
          .set("allow_reference_inactive", true)
          .set("parameters", Map{{"x", 0}})
          .set("arguments", Map{{"arguments", Map{{"y", 1}}}})
          .set("runtime_tags", List{"r"})
          .chain({"start", "typed"});
  const Value before = definition.deep_copy();
  const models::Run first = read(definition);
  EXPECT_EQ(definition, before);
  const models::Run second = read(definition);
  EXPECT_EQ(definition, before);
  EXPECT_EQ(first.workflow().env, second.workflow().env);
  EXPECT_EQ(first.workflow().env["input"]["params"], Value(Map{{"x", 1}}));
  EXPECT_EQ(first.steps()[1]->args, second.steps()[1]->args);
  EXPECT_EQ(second.steps()[1]->func, "add");
}

TEST_F(Reading, LogsNamesAndIdsAndNeverStepEntries) {
  base::set_log_level(base::LogLevel::debug);
  ::testing::internal::CaptureStderr();
  read(playbook()
           .trigger("start", {{"arguments", Map{{"request", Map{{"data", Map{{"p", "s3cr3t"}}}}}}}})
           .step("login", {{"arguments", Map{{"password", "hunter2"}}}})
           .chain({"start", "login"}));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  base::set_log_level(base::LogLevel::warning);
  EXPECT_THAT(logged, HasSubstr("login"));
  EXPECT_THAT(logged, HasSubstr(Playbook::step_iri("login")));
  EXPECT_THAT(logged, Not(HasSubstr("hunter2")));
  EXPECT_THAT(logged, Not(HasSubstr("s3cr3t")));
}

TEST_F(Reading, ReadsIntoTheFamilyThatCallsTheRun) {
  const models::Run parent = read(Playbook(unique_iri() + "/parent").trigger("call"));
  std::unique_ptr<models::Family> family =
      models::Family::open(world.database, parent.id(), std::chrono::seconds(5));
  ASSERT_NE(family, nullptr);
  const models::StepId call = family->run(parent.id()).steps()[0]->id;
  models::Run& child = reader::read(
      context, *family, playbook().trigger("start").set("parent_wf", parent.id().value), call);
  EXPECT_EQ(&family->run(child.id()), &child);
  EXPECT_EQ(child.workflow().parent, call);
  EXPECT_EQ(family->commit(), models::Family::Commit::written);
  EXPECT_EQ(stored_runs(unique_iri()), 1);
}

TEST_F(Reading, StoresWhatTheCallerAddsWithTheRunItself) {
  ReadContext completing = context;
  completing.complete = [](models::Workflow& run) {
    run.task_id = "task-of-the-caller";
    run.env.set("auth_info", Map{{"user", "/api/3/people/1"}});
  };
  const models::Run run = reader::read(completing, db,
                                       playbook()
                                           .set("task_id", "task-of-the-definition")
                                           .trigger("start")
                                           .step("next", {})
                                           .chain({"start", "next"}));
  EXPECT_FALSE(run.workflow().has_unsaved());
  const models::Run stored = models::Run::load(observer, run.id());
  EXPECT_EQ(stored.workflow().task_id, "task-of-the-caller");
  EXPECT_EQ(stored.workflow().env["auth_info"], Value(Map{{"user", "/api/3/people/1"}}));
  ASSERT_EQ(stored.steps().size(), 2U);
  for (const models::Step* step : stored.steps()) {
    EXPECT_EQ(step->task_id, "task-of-the-caller") << step->name;
  }
}

TEST_F(Reading, ReadsALargePlaybookInTimeProportionalToItsSize) {
  const auto read_chain = [&](int size, const std::string& iri) {
    Playbook large(iri);
    large.trigger("s0");
    for (int number = 1; number < size; ++number) {
      large
          .step("s" + std::to_string(number), {{"left", number}, {"arguments", Map{{"n", number}}}})
          .route("s" + std::to_string(number - 1), "s" + std::to_string(number));
    }
    const Value definition = large;
    const auto start = std::chrono::steady_clock::now();
    const models::Run run = read(definition);
    const auto taken = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.steps().size(), static_cast<std::size_t>(size));
    EXPECT_EQ(run.graph().edges.size(), static_cast<std::size_t>(size - 1));
    // Large playbooks are stored in several statements; each step keeps its own stored row.
    const models::Run stored = models::Run::load(observer, run.id());
    EXPECT_EQ(stored.steps().size(), run.steps().size());
    for (std::size_t position = 0; position < stored.steps().size(); ++position) {
      const models::Step& kept = *stored.steps()[position];
      const models::Step& made = *run.steps()[position];
      EXPECT_EQ(kept.id, made.id);
      EXPECT_EQ(kept.name, made.name);
      EXPECT_EQ(kept.args, made.args);
      EXPECT_EQ(kept.metadata, made.metadata);
      EXPECT_EQ(kept.created, made.created);
      EXPECT_FALSE(made.has_unsaved());
    }
    return taken;
  };
  read_chain(100, unique_iri() + "/warm");
  const auto small = read_chain(100, unique_iri() + "/small");
  const auto large = read_chain(1000, unique_iri() + "/large");
  EXPECT_LT(large, std::chrono::seconds(10));
  // Ten times the steps; far from the hundred times of work that grows with the square.
  EXPECT_LT(large, small * 40) << "100 steps: " << small.count() << ", 1000: " << large.count();
  EXPECT_EQ(stored_steps(unique_iri() + "/large"), 1000);
}

}  // namespace
}  // namespace workflow::reader
