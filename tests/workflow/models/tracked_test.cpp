#include "workflow/models/tracked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "workflow/models/run.h"

namespace workflow::models {
namespace {

using base::Map;
using base::Value;

class Saves : public Stored {
 protected:
  // Another writer, between the load and the save.
  void meanwhile_tag(RunId run, std::string_view tags) {
    observer.execute("UPDATE workflow_workflow SET tags = $2 WHERE id = $1", {run, tags});
  }
  std::string xmin(std::string_view table, std::int64_t id) {
    return observer.execute("SELECT xmin::text FROM " + std::string(table) + " WHERE id = $1", {id})
        .scalar()
        .text();
  }
};

TEST_F(Saves, WriteOnlyTheNamedFields) {
  Workflow run = load_run(db, new_run().id);
  meanwhile_tag(run.id, "theirs");
  run.status = Status::active;
  run.name = "not saved";
  run.save({RunField::status});
  store(db, run);

  const Workflow read = stored(run.id);
  EXPECT_EQ(read.status, Status::active);
  EXPECT_EQ(read.tags, "theirs");
  EXPECT_EQ(read.name, "run");
  EXPECT_FALSE(run.has_unsaved());
}

TEST_F(Saves, WriteWhatDiffersWhenNoFieldIsNamed) {
  Workflow run = load_run(db, new_run().id);
  meanwhile_tag(run.id, "theirs");
  run.result = Map{{"answer", 42}};
  run.env.set("changed", "in place");
  run.save();
  store(db, run);

  const Workflow read = stored(run.id);
  EXPECT_EQ(read.result, run.result);
  EXPECT_EQ(read.env, Value(Map{{"changed", "in place"}}));
  EXPECT_EQ(read.tags, "theirs");
}

TEST_F(Saves, StampModifiedOnlyWhenTheyWrite) {
  Workflow run = load_run(db, new_run().id);
  const base::Time loaded = run.modified;
  run.save();
  EXPECT_EQ(run.prepare_write(), std::nullopt);
  EXPECT_EQ(stored(run.id).modified, loaded);

  run.set_status(Status::active);
  store(db, run);
  EXPECT_GT(run.modified, loaded);
  EXPECT_EQ(stored(run.id).modified, run.modified);
}

TEST_F(Saves, OfSeveralRecordsGoOutInOneTransaction) {
  Workflow run = new_run();
  Step first = new_step(run, "first");
  Step second = new_step(run, "second");
  run.set_status(Status::active);
  first.set_status(Status::finished);
  second.data.set("when_skipped", true);
  second.save({StepField::data});
  store(db, run, first, second);

  EXPECT_EQ(stored(first.id).status, Status::finished);
  EXPECT_EQ(stored(second.id).data, Value(Map{{"when_skipped", true}}));
  EXPECT_EQ(xmin("workflow_workflow", run.id.value), xmin("workflow_step", first.id.value));
  EXPECT_EQ(xmin("workflow_workflow", run.id.value), xmin("workflow_step", second.id.value));
}

TEST_F(Saves, ThatFailWriteNothingAndStayNoted) {
  models::Run run(new_run(), {});
  Step& step = run.add(new_step(run.workflow(), "step"));
  run.workflow().set_status(Status::active);
  step.workflow = RunId{run.id().value + 1000};
  step.save({StepField::workflow});
  EXPECT_THROW(store(db, run), io::SqlError);
  EXPECT_EQ(stored(run.id()).status, Status::incipient);

  step.workflow = run.id();
  store(db, run);
  EXPECT_EQ(stored(run.id()).status, Status::active);
  EXPECT_FALSE(run.workflow().has_unsaved());
}

}  // namespace
}  // namespace workflow::models
