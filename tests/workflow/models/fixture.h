#pragma once

#include <string>

#include <gtest/gtest.h>

#include "io/postgres.h"
#include "support/servers.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"

namespace workflow::models {

// A test against this process's own database.
class Stored : public ::testing::Test {
 protected:
  Workflow new_run(Status status = Status::incipient) {
    return insert(db, Workflow{.name = "run", .status = status});
  }
  Step new_step(const Workflow& run, const std::string& name, Status status = Status::incipient) {
    return insert(db, Step{.workflow = run.id,
                           .name = name,
                           .status = status,
                           .template_iri = "/api/3/workflow_steps/" + name});
  }
  // A text that no other test of the process uses.
  static std::string unique(std::string_view text) {
    return std::string(text) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // What the database holds now, read over a connection of its own.
  Workflow stored(RunId id) { return load_run(observer, id); }
  Step stored(StepId id) { return load_step(observer, id); }

  io::Connection db{test::slot().database_url};
  io::Connection observer{test::slot().database_url};
};

}  // namespace workflow::models
