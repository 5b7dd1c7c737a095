#include "workflow/models/step.h"

#include <algorithm>
#include <string>

#include "workflow/models/rows.h"

namespace workflow::models {
namespace {

constexpr std::string_view kSelect =
    "SELECT id, workflow_id, name, func, args, input, result, data, status, initial, parent_id, "
    "template_iri, metadata_id, task_id, started, completed, created, modified, "
    "ARRAY(SELECT to_step_id FROM workflow_step_next_steps"
    " WHERE from_step_id = workflow_step.id ORDER BY to_step_id) AS next_steps, "
    "ARRAY(SELECT from_step_id FROM workflow_step_next_steps"
    " WHERE to_step_id = workflow_step.id ORDER BY from_step_id) AS dependencies "
    "FROM workflow_step ";

Step read_step(const io::Row& row) {
  Step step;
  step.id = row["id"].id<StepId>();
  step.workflow = row["workflow_id"].optional_id<RunId>();
  step.name = row["name"].text();
  step.func = row["func"].text();
  step.args = row["args"].json();
  step.input = row["input"].json();
  step.result = row["result"].json();
  step.data = row["data"].json();
  step.status = status_from_text(row["status"].text());
  step.initial = row["initial"].boolean();
  step.parent = row["parent_id"].optional_id<StepId>();
  step.template_iri = row["template_iri"].optional_text();
  step.metadata = row["metadata_id"].optional_id<StepMetadataId>();
  step.task_id = row["task_id"].optional_text();
  step.started = row["started"].optional_time();
  step.completed = row["completed"].optional_time();
  step.created = row["created"].time();
  step.modified = row["modified"].time();
  step.next_steps = rows::ids<StepId>(row["next_steps"]);
  step.dependencies = rows::ids<StepId>(row["dependencies"]);
  step.remember_stored(row);
  return step;
}

void add_sorted(std::vector<StepId>& ids, StepId id) {
  const auto place = std::lower_bound(ids.begin(), ids.end(), id);
  if (place == ids.end() || *place != id) ids.insert(place, id);
}

}  // namespace

io::Param Step::field_value(std::size_t field) const {
  switch (static_cast<StepField>(field)) {
    case StepField::workflow: return workflow;
    case StepField::name: return name;
    case StepField::func: return func;
    case StepField::args: return io::Param::json(args);
    case StepField::input: return io::Param::json(input);
    case StepField::result: return io::Param::json(result);
    case StepField::data: return io::Param::json(data);
    case StepField::status: return to_text(status);
    case StepField::initial: return initial;
    case StepField::parent: return parent;
    case StepField::template_iri: return template_iri;
    case StepField::metadata: return metadata;
    case StepField::task_id: return task_id;
    case StepField::started: return started;
    case StepField::completed: return completed;
    case StepField::modified: return modified;
  }
  return std::nullopt;
}

Step insert(io::Connection& db, Step step) { return rows::insert_stamped(db, std::move(step)); }

std::optional<Step> find_step(io::Connection& db, StepId id) {
  const io::Result result = db.execute(std::string(kSelect) + "WHERE id = $1", {id});
  if (result.empty()) return std::nullopt;
  return read_step(result[0]);
}

Step load_step(io::Connection& db, StepId id) {
  std::optional<Step> step = find_step(db, id);
  if (!step) throw rows::not_found("step", id.value);
  return std::move(*step);
}

std::vector<Step> steps_of_run(io::Connection& db, RunId run) {
  return rows::read_all(
      db.execute(std::string(kSelect) + "WHERE workflow_id = $1 ORDER BY id", {run}), read_step);
}

std::vector<Step> iterations_of(io::Connection& db, StepId loop) {
  return rows::read_all(
      db.execute(std::string(kSelect) + "WHERE parent_id = $1 ORDER BY id", {loop}), read_step);
}

void link(io::Connection& db, Step& from, Step& to) {
  db.execute(
      "INSERT INTO workflow_step_next_steps (from_step_id, to_step_id) VALUES ($1, $2)"
      " ON CONFLICT DO NOTHING",
      {from.id, to.id});
  add_sorted(from.next_steps, to.id);
  add_sorted(to.dependencies, from.id);
}

}  // namespace workflow::models
