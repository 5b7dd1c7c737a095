#include "workflow/eval/fixture.h"

#include <algorithm>

#include "base/error.h"
#include "workflow/models/constants.h"
#include "workflow/models/status.h"

namespace workflow::eval::testing {
namespace {

constexpr std::string_view kStepIris = "/api/3/workflow_steps/";

// Notes each transaction that writes a run or a step.
constexpr std::string_view kCommitCounter = R"sql(
CREATE TABLE IF NOT EXISTS test_commits (xid xid8 PRIMARY KEY);
CREATE OR REPLACE FUNCTION test_note_commit() RETURNS trigger AS $$
BEGIN
  INSERT INTO test_commits VALUES (pg_current_xact_id()) ON CONFLICT DO NOTHING;
  RETURN NULL;
END $$ LANGUAGE plpgsql;
CREATE OR REPLACE TRIGGER test_step_commits AFTER INSERT OR UPDATE ON workflow_step
  FOR EACH STATEMENT EXECUTE FUNCTION test_note_commit();
CREATE OR REPLACE TRIGGER test_run_commits AFTER INSERT OR UPDATE ON workflow_workflow
  FOR EACH STATEMENT EXECUTE FUNCTION test_note_commit();
)sql";

}  // namespace

Playbook::Definition& Playbook::named(const std::string& name) {
  const auto found = std::find_if(steps_.begin(), steps_.end(),
                                  [&](const Definition& each) { return each.name == name; });
  if (found != steps_.end()) return *found;
  return steps_.emplace_back(Definition{name, "no_op", {}});
}

Playbook& Playbook::step(const std::string& name, const std::string& func, base::Map args) {
  Definition& definition = named(name);
  definition.func = func;
  definition.args = std::move(args);
  return *this;
}

Playbook& Playbook::chain(std::initializer_list<std::string> names) {
  const std::vector<std::string> list(names);
  for (const std::string& name : list) named(name);
  for (std::size_t at = 1; at < list.size(); ++at) routes_.emplace_back(list[at - 1], list[at]);
  return *this;
}

Playbook& Playbook::trigger(const std::string& name) {
  trigger_ = name;
  return *this;
}

Playbook& Playbook::env(base::Map env) {
  env_ = std::move(env);
  return *this;
}

Playbook& Playbook::debug() {
  debug_ = true;
  return *this;
}

models::RunId Playbook::store(io::Connection& db) const {
  const models::Workflow run =
      models::insert(db, models::Workflow{.name = "playbook",
                                          .template_iri = "/api/3/workflows/pb",
                                          .env = env_.empty() ? base::Map{} : env_,
                                          .task_id = "task-1",
                                          .debug = debug_});
  std::string trigger = trigger_.value_or("");
  for (const Definition& definition : steps_) {
    if (!trigger.empty()) break;
    const bool led_to = std::any_of(routes_.begin(), routes_.end(), [&](const auto& route) {
      return route.second == definition.name;
    });
    if (!led_to) trigger = definition.name;
  }
  std::map<std::string, models::Step> stored;
  for (const Definition& definition : steps_) {
    const bool initial = definition.name == trigger;
    stored.emplace(
        definition.name,
        models::insert(db, models::Step{.workflow = run.id,
                                        .name = definition.name,
                                        .func = definition.func,
                                        .args = definition.args,
                                        .initial = initial,
                                        .template_iri = std::string(kStepIris) + definition.name}));
  }
  for (const auto& [from, to] : routes_) models::link(db, stored.at(from), stored.at(to));
  return run.id;
}

std::vector<std::string> Stored::steps_with(models::Status status) const {
  std::vector<std::pair<models::StepId, std::string>> found;
  for (const auto& [name, step] : steps) {
    if (step.status == status) found.emplace_back(step.id, name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& [id, name] : found) names.push_back(std::move(name));
  return names;
}

Engine::Engine() {
  db.execute_script(std::string(kCommitCounter));
  const auto record = [this](builtins::StepCall& call) { ran.push_back(call.context.step.name); };
  define("no_op", [record](builtins::StepCall& call) -> builtins::StepReturn {
    record(call);
    return base::Value(base::Map{});
  });
  define("echo", [record](builtins::StepCall& call) -> builtins::StepReturn {
    record(call);
    base::Map arguments = call.kwargs;
    arguments.erase("env");
    return base::Value(std::move(arguments));
  });
  define("fail", [record](builtins::StepCall& call) -> builtins::StepReturn {
    record(call);
    throw base::Error("RuntimeError", "boom in " + call.context.step.name);
  });
  define("wait", [record](builtins::StepCall& call) -> builtins::StepReturn {
    record(call);
    return builtins::StepOutcome{.result = base::Map{{"waits", call.context.step.name}},
                                 .awaiting = true};
  });
  // Goes on along the next step named by "take" and skips the others.
  define("decide", [record](builtins::StepCall& call) -> builtins::StepReturn {
    record(call);
    const std::string take = call.argument("take").as_text();
    models::Step& step = call.context.step;
    for (models::Step* next : call.context.run.next_steps(step)) {
      if (next->name != take) call.context.run.skip(*next);
    }
    step.data.set(models::DECISION_CHOICE_KEY, std::string(kStepIris) + take);
    step.save({models::StepField::data});
    return base::Value(take);
  });
  commits();
}

void Engine::define(const std::string& key,
                    std::function<builtins::StepReturn(builtins::StepCall&)> function) {
  table.add({.key = key, .name = key, .function = std::move(function)});
}

builtins::StepReturn Engine::evaluate(models::RunId run, std::optional<models::StepId> step) {
  const std::unique_ptr<models::Family> family =
      models::Family::open(world.database, run, std::chrono::seconds(5));
  if (!family) throw std::runtime_error("the family is held elsewhere");
  const std::lock_guard lock(family->mutex());
  const eval::Engine engine{.services = world.services,
                            .family = *family,
                            .functions = table,
                            .jinja = *jinja,
                            .deadline = base::Deadline()};
  return eval_workflow(engine, family->run(run), step);
}

Stored Engine::stored(models::RunId run) {
  Stored found{.run = models::load_run(db, run)};
  for (models::Step& step : models::steps_of_run(db, run)) {
    const std::string name = step.name;
    found.steps.emplace(name, std::move(step));
  }
  return found;
}

int Engine::commits() {
  const int count =
      static_cast<int>(db.execute("SELECT count(*) FROM test_commits").scalar().integer());
  db.execute("DELETE FROM test_commits");
  return count;
}

base::Value Engine::value(const builtins::StepReturn& returned) {
  if (const auto* outcome = std::get_if<builtins::StepOutcome>(&returned)) return outcome->result;
  return std::get<base::Value>(returned);
}

}  // namespace workflow::eval::testing
