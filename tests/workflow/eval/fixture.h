#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/value.h"
#include "io/postgres.h"
#include "jinja/jinja.h"
#include "support/servers.h"
#include "support/world.h"
#include "workflow/builtins/step_function.h"
#include "workflow/environment/expand.h"
#include "workflow/eval/eval.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"
#include "workflow/services.h"

namespace workflow::eval::testing {

// A playbook as the routes between its steps. Steps that a route names and that were not added
// run "no_op"; the trigger step is the first step that no route leads to, unless one is named.
class Playbook {
 public:
  Playbook& step(const std::string& name, const std::string& func = "no_op", base::Map args = {});
  // Routes from each step to the next.
  Playbook& chain(std::initializer_list<std::string> names);
  Playbook& trigger(const std::string& name);
  Playbook& env(base::Map env);
  Playbook& debug();

  // Stores the run, its steps and their routes.
  models::RunId store(io::Connection& db) const;

 private:
  struct Definition {
    std::string name;
    std::string func;
    base::Map args;
  };
  Definition& named(const std::string& name);

  std::vector<Definition> steps_;
  std::vector<std::pair<std::string, std::string>> routes_;
  std::optional<std::string> trigger_;
  base::Map env_;
  bool debug_ = false;
};

// What a run holds in the database after an evaluation.
struct Stored {
  models::Workflow run;
  std::map<std::string, models::Step> steps;

  const models::Step& step(const std::string& name) const { return steps.at(name); }
  models::Status status(const std::string& name) const { return step(name).status; }
  // The names of the steps with this status, by ascending id.
  std::vector<std::string> steps_with(models::Status status) const;
};

// Evaluates runs with a table of test step functions. Each test gets an empty database slot.
class Engine : public ::testing::Test {
 protected:
  Engine();

  // Adds a step function to the test table.
  void define(const std::string& key, std::function<builtins::StepReturn(builtins::StepCall&)> f);

  // Opens the run's family and evaluates the run, as a task does.
  builtins::StepReturn evaluate(models::RunId run, std::optional<models::StepId> step = {});
  models::RunId execute(const Playbook& playbook) {
    const models::RunId run = playbook.store(db);
    evaluate(run);
    return run;
  }
  Stored stored(models::RunId run);

  // The transactions that wrote runs or steps since the last call.
  int commits();

  static base::Value value(const builtins::StepReturn& returned);

  ::test::World world{::test::Platform::none};
  std::unique_ptr<jinja::Environment> jinja = environment::make_jinja_environment(world.services);
  io::Connection db{test::slot().database_url};
  builtins::FunctionTable table;
  // The names of the steps whose functions ran, in order. Under the family's mutex.
  std::vector<std::string> ran;
};

}  // namespace workflow::eval::testing
