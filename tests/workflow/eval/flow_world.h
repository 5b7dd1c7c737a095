#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/value.h"
#include "jinja/jinja.h"
#include "workflow/builtins/library.h"
#include "workflow/builtins/world.h"
#include "workflow/environment/expand.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/flow.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"

// What the tests of the flow-control steps share: playbooks stored as runs, evaluated by the
// engine with the flow steps, the step library and a few steps of the tests' own.
namespace workflow::test {

inline std::string iri(std::string_view step) {
  return "/api/3/workflow_steps/" + std::string(step);
}

// A run as a test stores it: steps by name, routes between them. The first step is the trigger.
class Playbook {
 public:
  Playbook& step(std::string name, std::string func, base::Map args = {}) {
    steps_.push_back({std::move(name), std::move(func), std::move(args)});
    return *this;
  }
  // Routes from each named step to the next.
  Playbook& chain(std::initializer_list<std::string> names) {
    const std::vector<std::string> ordered(names);
    for (std::size_t at = 1; at < ordered.size(); ++at) {
      routes_.emplace_back(ordered[at - 1], ordered[at]);
    }
    return *this;
  }

  struct Stored {
    models::RunId run;
    std::map<std::string, models::StepId> steps;

    models::StepId operator[](const std::string& name) const { return steps.at(name); }
  };

  // The run's caller is in its environment, as a task puts it there.
  Stored store(io::Connection& db, base::Map env = {}) const {
    env.set_default("auth_info", base::Map{{"auth_method", "QK HMAC"}, {"user", "caller-uuid"}});
    const models::Workflow run = models::insert(db, models::Workflow{.name = "playbook",
                                                                     .env = std::move(env),
                                                                     .task_id = "task-of-the-run",
                                                                     .priority = 7});
    Stored stored{.run = run.id};
    std::map<std::string, models::Step> records;
    for (const Planned& each : steps_) {
      models::Step step = models::insert(db, models::Step{.workflow = run.id,
                                                          .name = each.name,
                                                          .func = each.func,
                                                          .args = each.args,
                                                          .initial = records.empty(),
                                                          .template_iri = iri(each.name),
                                                          .task_id = "task-of-the-run"});
      stored.steps[each.name] = step.id;
      records.emplace(each.name, std::move(step));
    }
    for (const auto& [from, to] : routes_) models::link(db, records.at(from), records.at(to));
    return stored;
  }

 private:
  struct Planned {
    std::string name;
    std::string func;
    base::Map args;
  };
  std::vector<Planned> steps_;
  std::vector<std::pair<std::string, std::string>> routes_;
};

class FlowTest : public ::testing::Test {
 protected:
  FlowTest() {
    eval::add_flow_steps(table);
    builtins::add_library_steps(table);
  }

  // Evaluates the run as a task would: under its family, whose mutex it holds.
  builtins::StepReturn execute(models::RunId run, std::optional<models::StepId> step = {},
                               base::Deadline deadline = {}) {
    std::unique_ptr<models::Family> family =
        models::Family::open(world.database, run, std::chrono::seconds(10));
    if (!family) throw std::runtime_error("the family is held elsewhere");
    const std::scoped_lock held(family->mutex());
    const eval::Engine engine{.services = world.services,
                              .family = *family,
                              .functions = table,
                              .jinja = *jinja,
                              .deadline = deadline};
    builtins::StepReturn returned = eval::eval_workflow(engine, family->run(run), step);
    family->commit_or_stop();
    return returned;
  }

  models::Step stored(models::StepId step) { return models::load_step(observer, step); }
  models::Workflow stored(models::RunId run) { return models::load_run(observer, run); }
  models::Status status(models::StepId step) { return stored(step).status; }

  // The names of the steps of `playbook` that have `wanted` as their status, in name order.
  std::vector<std::string> steps_with(const Playbook::Stored& playbook, models::Status wanted) {
    std::vector<std::string> found;
    for (const auto& [name, id] : playbook.steps) {
      if (status(id) == wanted) found.push_back(name);
    }
    return found;
  }

  World world;
  std::unique_ptr<jinja::Environment> jinja = environment::make_jinja_environment(world.services);
  builtins::FunctionTable table;
  io::Connection db{::test::slot().database_url};
  io::Connection observer{::test::slot().database_url};
};

}  // namespace workflow::test
