#include "workflow/eval/execution_path.h"

#include <algorithm>
#include <cstddef>
#include <queue>
#include <unordered_map>

#include "base/error.h"
#include "base/log.h"
#include "workflow/errors/catalogue.h"

namespace workflow::eval {
namespace {

constexpr base::Logger kLog("workflow.eval");
constexpr std::string_view kUnreachable = "This step was unreachable";

// The routes as indices into the run's steps, which come by ascending id.
struct Routes {
  std::vector<models::Step*> steps;
  std::unordered_map<std::int64_t, std::size_t> index;
  std::vector<std::vector<std::size_t>> next;

  explicit Routes(const models::Run& run) : steps(run.steps().begin(), run.steps().end()) {
    for (std::size_t at = 0; at < steps.size(); ++at) index.emplace(steps[at]->id.value, at);
    next.resize(steps.size());
    for (std::size_t at = 0; at < steps.size(); ++at) {
      for (models::StepId id : steps[at]->next_steps) {
        const auto found = index.find(id.value);
        if (found != index.end()) next[at].push_back(found->second);
      }
    }
  }

  // Kahn's order over the steps that `member` admits; shorter than them when routes among them
  // form a cycle. Ties go by ascending id.
  template <class Member>
  std::vector<std::size_t> topological_order(const Member& member) const {
    std::vector<std::size_t> incoming(steps.size(), 0);
    for (std::size_t at = 0; at < steps.size(); ++at) {
      if (!member(at)) continue;
      for (std::size_t to : next[at]) {
        if (member(to)) ++incoming[to];
      }
    }
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t at = 0; at < steps.size(); ++at) {
      if (member(at) && incoming[at] == 0) ready.push(at);
    }
    std::vector<std::size_t> order;
    while (!ready.empty()) {
      const std::size_t at = ready.top();
      ready.pop();
      order.push_back(at);
      for (std::size_t to : next[at]) {
        if (member(to) && --incoming[to] == 0) ready.push(to);
      }
    }
    return order;
  }

  std::vector<bool> reachable_from(std::size_t start) const {
    std::vector<bool> reached(steps.size(), false);
    std::vector<std::size_t> pending{start};
    reached[start] = true;
    while (!pending.empty()) {
      const std::size_t at = pending.back();
      pending.pop_back();
      for (std::size_t to : next[at]) {
        if (!reached[to]) {
          reached[to] = true;
          pending.push_back(to);
        }
      }
    }
    return reached;
  }
};

[[noreturn]] void invalid_start() {
  kLog.error("{}", errors::qk_wf_2);
  throw base::Error("ValueError", base::Map{{"message", errors::qk_wf_2}});
}

std::size_t start_of(const models::Run& run, const Routes& routes) {
  const std::vector<models::Step*> initial = run.initial();
  if (initial.empty() || !run.graph().contains(initial.front()->id)) invalid_start();
  return routes.index.at(initial.front()->id.value);
}

void mark_unreachable(const Routes& routes, const std::vector<bool>& reached) {
  for (std::size_t at = 0; at < routes.steps.size(); ++at) {
    models::Step& step = *routes.steps[at];
    if (reached[at]) continue;
    if (step.status == models::Status::skipped && step.result == base::Value(kUnreachable)) {
      continue;
    }
    step.status = models::Status::skipped;
    step.result = kUnreachable;
    step.save({models::StepField::status, models::StepField::result});
  }
}

}  // namespace

ExecutionPath make_path(models::Run& run, bool parallel) {
  const Routes routes(run);
  if (routes.topological_order([](std::size_t) { return true; }).size() != routes.steps.size()) {
    kLog.warning("{}", errors::qk_wf_13);
    throw base::Error("InvalidWorkflowStructure", base::Map{{"message", errors::qk_wf_13}});
  }
  const std::size_t start = start_of(run, routes);
  const std::vector<bool> reached = routes.reachable_from(start);
  const std::vector<std::size_t> order =
      routes.topological_order([&](std::size_t at) { return reached[at]; });

  ExecutionPath path;
  for (std::size_t at : order) path.sequence.push_back(routes.steps[at]);
  if (parallel) {
    std::vector<std::size_t> depth(routes.steps.size(), 0);
    for (std::size_t at : order) {
      for (std::size_t to : routes.next[at]) depth[to] = std::max(depth[to], depth[at] + 1);
    }
    for (std::size_t at : order) {
      if (path.levels.size() <= depth[at]) path.levels.resize(depth[at] + 1);
      path.levels[depth[at]].push_back(routes.steps[at]);
    }
  }
  mark_unreachable(routes, reached);
  return path;
}

}  // namespace workflow::eval
