#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/fixture.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/utility/exception.h"

namespace workflow::eval::testing {
namespace {

using models::Status;

// A top-level run whose step "call" ran a child, whose step "call 2" ran a grandchild with the
// failing step "broken".
class Failure : public Engine {
 protected:
  Failure() {
    top_ = models::insert(db, models::Workflow{.name = "top", .status = Status::active});
    call_ = add_step(top_, "call");
    child_ = add_run("child", call_);
    call_2_ = add_step(child_, "call 2");
    grandchild_ = add_run("grandchild", call_2_);
    broken_ = add_step(grandchild_, "broken");
    family_ = models::Family::open(world.database, grandchild_.id, std::chrono::seconds(5));
  }

  models::Step add_step(const models::Workflow& run, const std::string& name) {
    return models::insert(db,
                          models::Step{.workflow = run.id, .name = name, .status = Status::active});
  }
  models::Workflow add_run(const std::string& name, const models::Step& caller,
                           const std::string& tags = "") {
    return models::insert(db, models::Workflow{.name = name,
                                               .status = Status::active,
                                               .tags = tags,
                                               .parent_wf = caller.workflow,
                                               .parent = caller.id});
  }
  void commit() { family_->commit_or_stop(); }

  models::Workflow top_, child_, grandchild_;
  models::Step call_, call_2_, broken_;
  std::unique_ptr<models::Family> family_;
};

TEST_F(Failure, PropagationNamesTheDeepestFailureAllTheWayUp) {
  propagate_to_parent(*family_, &family_->step(broken_.id), Status::failed,
                      base::Map{{"Error message", "boom"}, {"Trace", "..."}});
  commit();
  const base::Value full = base::Map{{"Error message", "boom"},
                                     {"failed_workflow_id", grandchild_.id},
                                     {"failed_step_id", broken_.id}};
  EXPECT_EQ(stored(grandchild_.id).status("broken"), Status::failed);
  EXPECT_EQ(stored(grandchild_.id).run.result["Trace"], base::Value("..."));
  for (const models::RunId id : {child_.id, top_.id}) {
    const Stored run = stored(id);
    EXPECT_EQ(run.run.status, Status::failed);
    EXPECT_EQ(run.run.result, full);
    EXPECT_EQ(run.steps.begin()->second.result, full);
  }
}

TEST_F(Failure, ATerminatedRecordKeepsItsTermination) {
  models::Step& call = family_->step(call_2_.id);
  call.status = Status::terminated;
  call.result = std::string(errors::qk_wf_43);
  call.save();
  propagate_to_parent(*family_, &family_->step(broken_.id), Status::failed,
                      base::Map{{"Error message", "boom"}});
  commit();
  EXPECT_EQ(stored(child_.id).status("call 2"), Status::terminated);
  EXPECT_EQ(stored(child_.id).run.status, Status::failed);
}

TEST_F(Failure, ARunStartedAsATaskOfItsOwnStopsThePropagation) {
  models::Workflow& child = family_->run(child_.id).workflow();
  child.tags = std::string(models::ASYNC_WF_TAG);
  child.save();
  propagate_to_parent(*family_, &family_->step(broken_.id), Status::awaiting, "waits");
  commit();
  EXPECT_EQ(stored(child_.id).run.status, Status::awaiting);
  EXPECT_EQ(stored(top_.id).run.status, Status::active);
  EXPECT_EQ(stored(top_.id).status("call"), Status::active);
}

TEST_F(Failure, AToleratedChildFailureStopsBelowTheToleratingStep) {
  const utility::QKWorkflowException error(
      utility::failure_envelope(broken_.id, grandchild_.id, "boom"));
  const base::Value result = handle_ignore_error(*family_, family_->step(call_.id), error);
  commit();
  EXPECT_EQ(result, base::Value(base::Map{{"Error message", "boom"}}));
  EXPECT_EQ(stored(grandchild_.id).run.status, Status::failed);
  EXPECT_EQ(stored(child_.id).status("call 2"), Status::failed);
  EXPECT_EQ(stored(child_.id).run.status, Status::failed);
  EXPECT_EQ(stored(top_.id).status("call"), Status::active);
  EXPECT_EQ(stored(top_.id).run.status, Status::active);
}

TEST_F(Failure, TheEnvelopeIsMadeOnceAndNeverWrapped) {
  const models::Step& broken = family_->step(broken_.id);
  const base::Error plain("RuntimeError", "disk full");
  std::string envelope;
  try {
    raise_wf_exception(plain, broken);
  } catch (const utility::QKWorkflowException& error) {
    envelope = error.what();
  }
  EXPECT_EQ(envelope, utility::failure_envelope(broken_.id, grandchild_.id, "disk full"));
  try {
    raise_wf_exception(utility::QKWorkflowException(envelope), family_->step(call_.id));
  } catch (const utility::QKWorkflowException& error) {
    EXPECT_EQ(std::string(error.what()), envelope);
  }
  try {
    raise_wf_exception(plain, models::Step{.id = models::StepId{5}});
  } catch (const utility::QKWorkflowException& error) {
    EXPECT_EQ(std::string(error.what()), "disk full");
  }
}

// A run that ends takes with it the steps whose turn had come (every step before them ended and
// one let them through), as when a failure lands between a wait's end and the walk that goes on
// from it. A step behind a failure, or behind one that has not ended, stays as it is.
using EndedRun = Engine;
TEST_F(EndedRun, EndsTheStepsWhoseTurnHadCome) {
  const models::RunId run = Playbook()
                                .chain({"start", "held", "next"})
                                .chain({"start", "asked", "boom", "past boom"})
                                .chain({"start", "unasked", "later"})
                                .chain({"start", "not taken", "join"})
                                .chain({"held", "join"})
                                .store(db);
  const auto set = [&](const std::string& step, Status status) {
    db.execute("UPDATE workflow_step SET status = $1 WHERE workflow_id = $2 AND name = $3",
               {models::to_text(status), run, step});
  };
  for (const std::string step : {"start", "held", "asked"}) set(step, Status::finished);
  set("not taken", Status::skipped);
  set("boom", Status::failed);
  set("unasked", Status::awaiting);
  db.execute("UPDATE workflow_workflow SET status = 'failed' WHERE id = $1", {run});

  const auto family = models::Family::open(world.database, run, std::chrono::seconds(5));
  const ClosedRuns closed = close_ended_runs(*family, std::span(&run, 1), base::Map{});
  family->commit_or_stop();
  EXPECT_TRUE(closed.ended.empty());

  const Stored after = stored(run);
  EXPECT_EQ(after.status("next"), Status::terminated);
  EXPECT_EQ(after.step("next").result, base::Value(errors::qk_wf_40));
  EXPECT_EQ(after.status("join"), Status::terminated);
  EXPECT_EQ(after.status("unasked"), Status::terminated);
  EXPECT_EQ(after.status("past boom"), Status::incipient);
  EXPECT_EQ(after.status("later"), Status::incipient);
}

}  // namespace
}  // namespace workflow::eval::testing
