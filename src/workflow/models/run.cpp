#include "workflow/models/run.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "workflow/models/constants.h"
#include "workflow/models/rows.h"

namespace workflow::models {
namespace {

base::Error graph_error(StepId step) {
  return {"GraphError", "The node " + std::to_string(step.value) + " is not in the graph."};
}

// Whether a decision's recorded choice names the step.
bool chose(const base::Value& choice, const Step& step) {
  if (!step.template_iri) return false;
  if (choice.is_text()) return choice.as_text() == *step.template_iri;
  return std::any_of(choice.items().begin(), choice.items().end(), [&](const base::Value& each) {
    return each.is_text() && each.as_text() == *step.template_iri;
  });
}

}  // namespace

bool Graph::contains(StepId step) const {
  return std::binary_search(nodes.begin(), nodes.end(), step);
}

std::vector<StepId> Graph::successors(StepId step) const {
  if (!contains(step)) throw graph_error(step);
  std::vector<StepId> found;
  for (const auto& [from, to] : edges) {
    if (from == step) found.push_back(to);
  }
  return found;
}

std::vector<StepId> Graph::predecessors(StepId step) const {
  if (!contains(step)) throw graph_error(step);
  std::vector<StepId> found;
  for (const auto& [from, to] : edges) {
    if (to == step) found.push_back(from);
  }
  std::sort(found.begin(), found.end());
  return found;
}

Run::Run(Workflow workflow, std::vector<Step> steps) : workflow_(std::move(workflow)) {
  std::sort(steps.begin(), steps.end(),
            [](const Step& left, const Step& right) { return left.id < right.id; });
  for (Step& step : steps) add(std::move(step));
}

Run Run::load(io::Connection& db, RunId id) {
  Workflow workflow = load_run(db, id);
  return {std::move(workflow), steps_of_run(db, id)};
}

Step* Run::find_step(StepId id) const {
  const auto place =
      std::lower_bound(steps_.begin(), steps_.end(), id,
                       [](const Step* step, StepId wanted) { return step->id < wanted; });
  return place != steps_.end() && (*place)->id == id ? *place : nullptr;
}

Step& Run::step(StepId id) const {
  Step* found = find_step(id);
  if (found == nullptr) throw rows::not_found("step of this run", id.value);
  return *found;
}

Step* Run::find_step_named(std::string_view name) const {
  const auto found = std::find_if(steps_.begin(), steps_.end(),
                                  [&](const Step* step) { return step->name == name; });
  return found == steps_.end() ? nullptr : *found;
}

Step* Run::find_step_by_iri(std::string_view template_iri) const {
  const auto found = std::find_if(steps_.begin(), steps_.end(), [&](const Step* step) {
    return step->template_iri && *step->template_iri == template_iri;
  });
  return found == steps_.end() ? nullptr : *found;
}

std::vector<Step*> Run::initial() const {
  std::vector<Step*> found;
  std::copy_if(steps_.begin(), steps_.end(), std::back_inserter(found),
               [](const Step* step) { return step->initial; });
  return found;
}

std::vector<Step*> Run::next_steps(const Step& step) const {
  std::vector<Step*> found;
  for (StepId id : step.next_steps) {
    if (Step* next = find_step(id)) found.push_back(next);
  }
  return found;
}

std::vector<Step*> Run::dependencies(const Step& step) const {
  std::vector<Step*> found;
  for (StepId id : step.dependencies) {
    if (Step* dependency = find_step(id)) found.push_back(dependency);
  }
  return found;
}

Step& Run::add(Step step) {
  if (find_step(step.id) != nullptr) {
    throw base::value_error("The run {} holds the step {} already.", workflow_.id, step.id);
  }
  Step& added = *owned_.emplace_back(std::make_unique<Step>(std::move(step)));
  steps_.insert(
      std::upper_bound(steps_.begin(), steps_.end(), &added,
                       [](const Step* left, const Step* right) { return left->id < right->id; }),
      &added);
  return added;
}

Graph Run::graph() const {
  Graph graph;
  for (const Step* step : steps_) {
    for (const Step* next : next_steps(*step)) {
      graph.edges.emplace_back(step->id, next->id);
      graph.nodes.push_back(step->id);
      graph.nodes.push_back(next->id);
    }
  }
  if (steps_.size() == 1) graph.nodes.push_back(steps_.front()->id);
  std::sort(graph.nodes.begin(), graph.nodes.end());
  graph.nodes.erase(std::unique(graph.nodes.begin(), graph.nodes.end()), graph.nodes.end());
  return graph;
}

bool Run::finished() {
  const auto has_status = [this](auto wanted) {
    return std::any_of(steps_.begin(), steps_.end(),
                       [&](const Step* step) { return wanted(step->status); });
  };
  if (workflow_.status == Status::active &&
      !has_status([](Status status) { return is_in(status, WORKFLOW_RUNNING_STATUS); })) {
    const bool with_error =
        has_status([](Status status) { return status == Status::finished_with_error; });
    workflow_.set_status(with_error ? Status::finished_with_error : Status::finished);
  }
  return workflow_.status == Status::finished || workflow_.status == Status::finished_with_error;
}

void Run::skip(Step& step) {
  step.set_status(Status::skipped);
  std::vector<Step*> skipped{&step};
  while (!skipped.empty()) {
    const Step* cause = skipped.back();
    skipped.pop_back();
    for (Step* next : next_steps(*cause)) {
      if (next->status != Status::incipient || !all_dependencies_dead(*next)) continue;
      next->set_status(Status::skipped);
      skipped.push_back(next);
    }
  }
}

bool Run::is_dead(const Step& predecessor, const Step& successor) {
  if (predecessor.status == Status::skipped) {
    return !predecessor.data.contains(WHEN_SKIPPED_KEY);
  }
  if (const base::Value* choice = predecessor.data.find(DECISION_CHOICE_KEY)) {
    return !chose(*choice, successor);
  }
  return predecessor.status == Status::finished &&
         base::is_one_of(predecessor.func, DECISION_STEP_FUNCS);
}

bool Run::all_dependencies_dead(const Step& step) const {
  const std::vector<Step*> predecessors = dependencies(step);
  return std::all_of(predecessors.begin(), predecessors.end(),
                     [&](const Step* predecessor) { return is_dead(*predecessor, step); });
}

void Run::add_writes(Batch& batch) {
  batch.add(workflow_);
  for (Step* step : steps_) batch.add(*step);
}

bool Run::has_unsaved() const {
  return workflow_.has_unsaved() ||
         std::ranges::any_of(steps_, [](const Step* step) { return step->has_unsaved(); });
}

void store(io::Connection& db, Run& run) {
  Batch batch;
  run.add_writes(batch);
  batch.run(db);
}

}  // namespace workflow::models
