#include "base/value.h"
#include "rules_engine/pellix/evaluator.h"
#include "workflow/eval/flow_steps.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"

// The result filter: keeps the items of the run's current result that a condition accepts, in
// the same form as the condition of an event rule. When nothing is kept, the branch behind the
// filter does not run.
namespace workflow::eval {
namespace {

using base::Value;
using builtins::StepCall;
using builtins::StepReturn;

// The run environment's "result" as it is stored: a step-result reference is not resolved.
base::List items_of(const StepCall& call) {
  const Value env = call.env();
  const Value* result = env.is_map() ? env.find("result") : nullptr;
  if (result == nullptr) return {};
  if (result->is_list()) return result->as_list();
  return base::List{*result};
}

// Each item is taken as a record that is, and was, what it holds, so "changed" never holds.
bool accepts(const Value& query, const Value& item) {
  return rules_engine::pellix::condition_holds(query, item, item);
}

StepReturn filter_result(StepCall& call) {
  const Value& query = call.required("query_obj");
  base::List kept;
  for (const Value& item : items_of(call)) {
    if (accepts(query, item)) kept.push_back(item);
  }
  if (kept.empty()) {
    models::Run& run = call.context.run;
    for (models::Step* next : run.next_steps(call.context.step)) run.skip(*next);
  }
  if (kept.size() == 1) return kept.front();
  return Value(std::move(kept));
}

}  // namespace

void add_filter_steps(builtins::FunctionTable& table) {
  table.add({.key = "filter_result",
             .name = "filter_result_and_skip",
             .label = std::nullopt,
             .description =
                 " Filters the result of the previous step. If the filter results in an empty\n"
                 " list, the subsequent steps are skipped. If the resulting list has a length\n"
                 " of 1, return just that result.\n\n"
                 ":param dict query_obj: Query object to filter with",
             .parameters = {{"query_obj", std::nullopt,
                             "A condition, {\"logic\", \"filters\"}, that each item must meet."}},
             .function = filter_result});
}

}  // namespace workflow::eval
