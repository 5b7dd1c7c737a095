#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/value.h"
#include "workflow/environment/expand.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/flow.h"
#include "workflow/eval/flow_steps.h"
#include "workflow/models/constants.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"

// The decisions: "if" chooses one of two next steps by a condition, "cond" the first of a list of
// conditions that holds. The next steps that are not taken are skipped, and the skip carries on
// down their branches as far as no other live route leads.
namespace workflow::eval {
namespace {

using base::Value;
using builtins::StepCall;
using builtins::StepReturn;
using models::Step;

constexpr base::Logger kLog("workflow.eval");

constexpr std::string_view kIfWithoutStep = "If statement must have at least one step to follow";
constexpr std::string_view kNothingHeld = "All conditions evaluated false, exiting playbook";
constexpr std::string_view kDefaultWithoutStep =
    "Invalid Default Condition defined :: No step assigned in Default Condition";
constexpr std::string_view kTrueWithoutStep =
    "Invalid Condition defined :: No step assigned to the true Value";

bool has_iri(const Step& step, const Value& iri) {
  return iri.is_text() && step.template_iri && *step.template_iri == iri.as_text();
}

StepReturn decide_if(StepCall& call) {
  const Value& condition = call.required("condition");
  const Value& true_iri = call.required("true_step_iri");
  Value false_iri =
      call.kwargs.contains("false_step_iri") ? call.kwargs["false_step_iri"] : Value("");
  models::Run& run = call.context.run;
  Step* true_step = nullptr;
  Step* false_step = nullptr;
  for (Step* next : run.next_steps(call.context.step)) {
    if (has_iri(*next, true_iri)) true_step = next;
    if (has_iri(*next, false_iri)) false_step = next;
  }
  if (true_step == nullptr) {
    kLog.error("step {}: {}", call.context.step.id, kIfWithoutStep);
    throw base::Error("ValueError", std::string(kIfWithoutStep));
  }
  if (condition.truthy()) {
    if (false_step != nullptr) run.skip(*false_step);
    return true_iri;
  }
  run.skip(*true_step);
  return false_iri;
}

// The walk of a cond step's conditions: which next step they chose, if any.
struct Choice {
  Value step_iri;
  std::string message;
};

base::Error malformed_pair() {
  kLog.error("{}", errors::qk_wf_10);
  return {"TypeError", std::string(errors::qk_wf_10)};
}

// Inside a loop the iteration has rendered the conditions with the item already; they are not
// rendered again, so that data which looks like a template stays data.
Choice choose(const StepCall& call, const Value& conditions) {
  if (!conditions.is_list()) {
    throw base::type_error("The argument 'conditions' must be a list of conditions, not {}.",
                           conditions.type_name());
  }
  const bool rendered = call.context.iteration != nullptr;
  Choice choice;
  for (const Value& each : conditions.as_list()) {
    if (!each.is_map()) throw malformed_pair();
    Value pair = each;
    pair.as_map().erase("option");
    if (!pair.contains("step_iri") || (!pair.contains("condition") && !pair.contains("default"))) {
      throw malformed_pair();
    }
    const Value& step_iri = pair["step_iri"];
    const Value stated = pair.get_or("condition", false);
    const Value condition =
        rendered ? stated
                 : environment::expand(expansion_of(call.context), call.context.run.workflow().env,
                                       stated, &call.context.run);
    if (pair["default"].truthy()) {
      if (step_iri.truthy()) {
        choice.step_iri = step_iri;
      } else {
        choice.message = kDefaultWithoutStep;
      }
      continue;
    }
    if (!condition.is_bool()) {
      throw base::Error("AssertionError",
                        fmt::format("Condition: \"{}\" is not boolean, it is a {}.",
                                    condition.text(), condition.type_name()));
    }
    if (condition.as_bool()) {
      if (step_iri.truthy()) {
        choice.step_iri = step_iri;
      } else {
        choice.message = kTrueWithoutStep;
      }
      break;
    }
  }
  return choice;
}

// Records the choice, where the run model reads which routes of the decision are dead.
void keep_choice(Step& decision, Value chosen) {
  decision.data.set(models::DECISION_CHOICE_KEY, std::move(chosen));
  decision.save({models::StepField::data});
}

StepReturn cond(StepCall& call) {
  const Value& conditions = call.required("conditions");
  models::Run& run = call.context.run;
  Step& decision = call.context.step;
  const std::vector<Step*> next_steps = run.next_steps(decision);
  Choice choice;
  if (conditions.truthy()) {
    choice = choose(call, conditions);
  }
  if (!choice.step_iri.truthy()) {
    if (conditions.truthy()) {
      kLog.warning("step {}: {}", decision.id,
                   choice.message.empty() ? kNothingHeld : choice.message);
    }
    keep_choice(decision, base::List{});
    for (Step* next : next_steps) run.skip(*next);
    return Value();
  }
  keep_choice(decision, choice.step_iri);
  for (Step* next : next_steps) {
    if (next->status != models::Status::incipient || has_iri(*next, choice.step_iri)) continue;
    // A next step that another live route leads to still runs.
    if (run.all_dependencies_dead(*next)) run.skip(*next);
  }
  return choice.step_iri;
}

}  // namespace

const environment::Expansion& expansion_of(const builtins::StepContext& context) {
  if (context.expansion == nullptr) {
    throw base::Error("RuntimeError", "The engine gave this step no template expansion.");
  }
  return *context.expansion;
}

void add_decision_steps(builtins::FunctionTable& table) {
  table.add({.key = "if",
             .name = "If",
             .label = "Evaluate Condition",
             .description =
                 "Conditional guard before a step. In the case that the  condition evaluates\n"
                 "to true, the first step will be followed; otherwise, the second step will\n"
                 "execute. The second step is not required.\n\n"
                 ":param Step step: The If step to evaluate\n"
                 ":param bool condition: bool post-template evaluation\n"
                 ":param str true_step_iri: iri of the step to take if condition is true\n"
                 ":param str false_step_iri: iri of the step to take if condition is false\n\n"
                 ":raises ValueError: if the true step iri is non-existent\n\n"
                 ":return: The IRI of the step to follow\n"
                 ":rtype: str",
             .parameters = {{"step", std::nullopt, "The If step to evaluate."},
                            {"condition", std::nullopt, "The condition, after rendering."},
                            {"true_step_iri", std::nullopt, "The step to take when it holds."},
                            {"false_step_iri", Value(""), "The step to take when it does not."}},
             .function = decide_if});
  table.add({.key = "cond",
             .name = "cond",
             .label = "Evaluate Conditions",
             .description =
                 "Cond will go though its predicates in order, and if a predicate is false,\n"
                 "it will skip the corresponding set of steps. At least one condition must be\n"
                 "true.\n\n"
                 ":param Step step: The cond step to evaluate\n"
                 ":param list conditions: list of dicts, each dict has keys step_iri, condition\n\n"
                 ":raises TypeError: if conditions dict isn't a well formed list of key-values\n"
                 ":raises ValueError: it is considered an error if none of the conditions\n"
                 "    evaluate to true. It is possible to avoid this by using True as the final\n"
                 "    condition\n\n"
                 ":return: The IRI of the step to follow\n"
                 ":rtype: str",
             .parameters = {{"step", std::nullopt, "The cond step to evaluate."},
                            {"conditions", std::nullopt,
                             "Pairs of step_iri and condition (or default), in order."}},
             .function = cond});
}

void add_flow_steps(builtins::FunctionTable& table) {
  add_decision_steps(table);
  add_variable_steps(table);
  add_delay_steps(table);
  add_manual_input_steps(table);
  add_filter_steps(table);
  add_condition_wait_steps(table);
}

}  // namespace workflow::eval
