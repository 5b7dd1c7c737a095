#include "workflow/models/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace workflow::models {
namespace {

using base::Map;
using base::Value;

class Layouts : public Stored {
 protected:
  WFMetadata version(std::string_view iri, double modified) {
    return insert(db, WFMetadata{.template_iri = unique(iri),
                                 .wf_modified = base::from_epoch_seconds(modified),
                                 .metadata = Map{{"routes", base::List{}}}});
  }
};

template <class Action>
bool refused_as_duplicate(Action action) {
  try {
    action();
  } catch (const io::SqlError& error) {
    return error.is_unique_violation() && error.kind() == "IntegrityError";
  }
  return false;
}

TEST_F(Layouts, AreOnePerPlaybookVersion) {
  const WFMetadata first = version("/api/3/workflows/1", 100);
  version("/api/3/workflows/1", 200);
  version("/api/3/workflows/2", 100);
  EXPECT_TRUE(refused_as_duplicate([&] { version("/api/3/workflows/1", 100); }));

  const std::optional<WFMetadata> found =
      find_wf_metadata(db, unique("/api/3/workflows/1"), base::from_epoch_seconds(100));
  ASSERT_NE(found, std::nullopt);
  EXPECT_EQ(found->id, first.id);
  EXPECT_EQ(found->metadata, Value(Map{{"routes", base::List{}}}));
  EXPECT_EQ(find_wf_metadata(db, unique("/api/3/workflows/1"), base::from_epoch_seconds(300)),
            std::nullopt);
}

TEST_F(Layouts, OfStepsAreOnePerStepOfAVersion) {
  const WFMetadata one = version("/api/3/workflows/1", 100);
  const WFMetadata other = version("/api/3/workflows/1", 200);
  const StepMetadata step =
      insert(db, StepMetadata{.wf_metadata = one.id, .template_iri = "/api/3/workflow_steps/a"});
  insert(db, StepMetadata{.wf_metadata = other.id, .template_iri = "/api/3/workflow_steps/a"});
  EXPECT_TRUE(refused_as_duplicate([&] {
    insert(db, StepMetadata{.wf_metadata = one.id, .template_iri = "/api/3/workflow_steps/a"});
  }));
  EXPECT_EQ(find_step_metadata(db, one.id, "/api/3/workflow_steps/a")->id, step.id);
}

// All runs of a version share these records, so a run that changes nothing writes nothing.
TEST_F(Layouts, OfStepsAreWrittenOnlyWhereTheyChanged) {
  const WFMetadata one = version("/api/3/workflows/1", 100);
  const StepMetadata made = insert(
      db, StepMetadata{.wf_metadata = one.id, .template_iri = "/x", .metadata = Map{{"left", 1}}});
  StepMetadata mine = *find_step_metadata(db, made.id);
  StepMetadata theirs = *find_step_metadata(db, made.id);

  theirs.metadata.set("top", 2);
  theirs.save();
  store(db, theirs);
  mine.save();
  EXPECT_EQ(mine.prepare_write(), std::nullopt);
  store(db, mine);
  EXPECT_EQ(find_step_metadata(db, made.id)->metadata, Value(Map{{"left", 1}, {"top", 2}}));
}

}  // namespace
}  // namespace workflow::models
