#include "workflow/reader/layout.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/threads.h"
#include "workflow/models/constants.h"
#include "workflow/models/metadata.h"

BRIMOR_CONCURRENT_TESTS("Layouts.AreSharedByReadingsOfAVersionThatRunAtTheSameTime");

namespace workflow::reader {
namespace {

class Layouts : public Reading {
 protected:
  Playbook version(double modified) const {
    return playbook()
        .set("lastModifyDate", modified)
        .set("groups", List{Map{{"name", "g"}}})
        .trigger("start", {{"stepType", Map{{"@id", "/api/3/workflow_step_types/manual"}}},
                           {"left", 10},
                           {"top", 20}})
        .step("next", {{"group", "g"}})
        .chain({"start", "next"});
  }
  models::WFMetadata layout_of(const models::Run& run) {
    return *models::find_wf_metadata(observer, *run.workflow().metadata);
  }
  models::StepMetadata layout_of(const models::Step& step) {
    return *models::find_step_metadata(observer, *step.metadata);
  }
};

TEST_F(Layouts, AreSharedByTheRunsOfAVersionAndNeverRewritten) {
  const models::Run first = read(version(1'700'000'000));
  Value changed = version(1'700'000'000).step("added").set("routes", List{}).set("groups", List{});
  changed.as_map().find("steps")->as_list()[0].set("left", 99);
  const models::Run again = read(changed);
  EXPECT_NE(first.id(), again.id());
  EXPECT_EQ(again.workflow().metadata, first.workflow().metadata);
  EXPECT_EQ(again.steps()[0]->metadata, first.steps()[0]->metadata);
  EXPECT_EQ(again.steps()[1]->metadata, first.steps()[1]->metadata);
  EXPECT_EQ(layout_of(again).metadata["routes"], version(0).build()["routes"]);
  EXPECT_EQ(layout_of(again).metadata["groups"], Value(List{Map{{"name", "g"}}}));
  EXPECT_EQ(layout_of(*again.steps()[0]).metadata["left"], Value(10));
  // A step that the version's earlier runs lacked gets a layout of its own.
  ASSERT_NE(again.find_step_named("added")->metadata, std::nullopt);
  EXPECT_EQ(layout_of(*again.find_step_named("added")).wf_metadata, *first.workflow().metadata);

  const models::Run newer = read(version(1'700'000'001));
  EXPECT_NE(newer.workflow().metadata, first.workflow().metadata);
  EXPECT_NE(newer.steps()[0]->metadata, first.steps()[0]->metadata);
  EXPECT_EQ(stored_layouts(unique_iri()), 2);
}

TEST_F(Layouts, WithoutAModificationTimeAreOneVersion) {
  const models::Run absent = read(version(0).erase("lastModifyDate"));
  const models::Run zero = read(version(0));
  const models::Run null = read(version(0).set("lastModifyDate", nullptr));
  EXPECT_EQ(zero.workflow().metadata, absent.workflow().metadata);
  EXPECT_EQ(null.workflow().metadata, absent.workflow().metadata);
  EXPECT_EQ(stored_layouts(unique_iri()), 1);
}

TEST_F(Layouts, OfAVersionHoldRoutesGroupsAndTheTriggersType) {
  const models::Run run = read(version(5));
  EXPECT_EQ(layout_of(run).metadata, Value(Map{{"routes", version(5).build()["routes"]},
                                               {"groups", List{Map{{"name", "g"}}}},
                                               {std::string(models::TRIGGER_STEP_TYPE_KEY),
                                                "/api/3/workflow_step_types/manual"}}));
  EXPECT_EQ(layout_of(run).wf_modified, base::from_epoch_seconds(5));

  const struct {
    Value definition;
    Value trigger_type;
  } cases[] = {
      {playbook().trigger("start"), ""},
      {playbook().step("start").set("triggerStep", "/elsewhere"), ""},
      {playbook().trigger("start", {{"stepType", nullptr}}), ""},
      {playbook().trigger("start", {{"stepType", Map{{"@id", nullptr}}}}), nullptr},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(workflow_layout(each.definition, each.definition["triggerStep"]),
              Value(Map{{"routes", List{}},
                        {"groups", nullptr},
                        {std::string(models::TRIGGER_STEP_TYPE_KEY), each.trigger_type}}))
        << each.definition;
  }
}

TEST_F(Layouts, OfAStepHoldItsPlaceTypeAndGroup) {
  const Value connector = Map{{"name", "Connectors"}, {"icon", "plug"}, {"displayName", "Action"}};
  const struct {
    Map entry;
    Value layout;
  } cases[] = {
      {{{"@id", "a/b/abc"}, {"left", 1}, {"top", 2}, {"group", "g"}},
       Map{{"left", 1},
           {"top", 2},
           {"uuid", "abc"},
           {"stepType", Map{{"icon", nullptr}, {"background", nullptr}, {"displayName", nullptr}}},
           {"group", "g"}}},
      {{{"@id", "a/b/"}, {"stepType", Map{{"name", "connectors"}, {"background", "#fff"}}}},
       Map{{"left", nullptr},
           {"top", nullptr},
           {"uuid", ""},
           {"stepType", Map{{"icon", nullptr}, {"background", "#fff"}, {"displayName", nullptr}}},
           {"group", nullptr}}},
      {{{"@id", "c"},
        {"stepType", connector},
        {"arguments", Map{{"name", "mail"}, {"version", "1.0.0"}}}},
       Map{{"left", nullptr},
           {"top", nullptr},
           {"uuid", "c"},
           {"stepType", Map{{"icon", "plug"},
                            {"background", nullptr},
                            {"displayName", "Action"},
                            {"connectorName", "mail"},
                            {"connectorVersion", "1.0.0"}}},
           {"group", nullptr}}},
      {{{"@id", "c"}, {"stepType", connector}, {"arguments", "no map"}},
       Map{{"left", nullptr},
           {"top", nullptr},
           {"uuid", "c"},
           {"stepType", Map{{"icon", "plug"},
                            {"background", nullptr},
                            {"displayName", "Action"},
                            {"connectorName", nullptr},
                            {"connectorVersion", nullptr}}},
           {"group", nullptr}}},
      {{{"@id", "c"}, {"stepType", nullptr}},
       Map{{"left", nullptr},
           {"top", nullptr},
           {"uuid", "c"},
           {"stepType", Map{{"icon", nullptr}, {"background", nullptr}, {"displayName", nullptr}}},
           {"group", nullptr}}},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(step_layout(Value(each.entry)), each.layout) << Value(each.entry);
  }
}

TEST_F(Layouts, AreSharedByReadingsOfAVersionThatRunAtTheSameTime) {
  io::Connection other{world.settings.database_url};
  for (int round = 1; round <= 10; ++round) {
    const Value definition = version(round);
    std::optional<models::Run> theirs;
    std::thread reading([&] { theirs = reader::read(context, other, definition); });
    const models::Run ours = read(definition);
    reading.join();
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->workflow().metadata, ours.workflow().metadata);
    EXPECT_EQ(theirs->steps()[1]->metadata, ours.steps()[1]->metadata);
  }
  EXPECT_EQ(stored_layouts(unique_iri()), 10);
  EXPECT_EQ(stored_runs(unique_iri()), 20);
}

TEST_F(Layouts, OfAConnectorStepNameItFromItsResolvedArguments) {
  const models::Run run = read(playbook().trigger(
      "start", {{"stepType", Map{{"name", "Connectors"}}},
                {"arguments", Map{{"arguments", Map{{"name", "mail"}, {"version", "2"}}}}}}));
  EXPECT_EQ(layout_of(*run.steps()[0]).metadata["stepType"]["connectorName"], Value("mail"));
  EXPECT_EQ(layout_of(*run.steps()[0]).metadata["stepType"]["connectorVersion"], Value("2"));
}

}  // namespace
}  // namespace workflow::reader
