#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "rules_engine/models/models.h"
#include "rules_engine/pellix/evaluator.h"
#include "workflow/builtins/arguments.h"
#include "workflow/environment/expand.h"
#include "workflow/eval/flow_steps.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"

// A wait on rule conditions: one child rule per awaited record, under one top-level rule that
// names the step to resume, its time-out and the branch that the time-out takes. The rules are
// written by the commit that parks the step, so an event that meets them always finds the step
// waiting; whatever ends the wait (the last child met, or the time-out) resumes the run once,
// under its family's lock (workflow::tasks::resume_rule_based_playboook).
namespace workflow::eval {
namespace {

using base::List;
using base::Map;
using base::Value;
using builtins::StepCall;
using builtins::StepReturn;

constexpr base::Logger kLog("workflow.eval");

// What the platform names the playbooks' own rules.
constexpr std::string_view kEventSource = "playbook";
constexpr std::string_view kCategory = "condition_wait";
constexpr std::string_view kChildAction = "condition_wait";

// Renders with the loop item as vars.item, or, where the engine rendered the arguments already,
// gives them as they are: a rendered value is not rendered again.
class Arguments {
 public:
  explicit Arguments(const StepCall& call)
      : call_(call), as_stored_(call.kwargs.contains("for_each")) {}

  bool as_stored() const { return as_stored_; }

  Value rendered(const Value& value, const Value* item = nullptr) const {
    if (!as_stored_) return value;
    return environment::expand(expansion_of(call_.context), call_.context.run.workflow().env, value,
                               &call_.context.run, item);
  }

 private:
  const StepCall& call_;
  bool as_stored_;
};

Value map_or_empty(const Value& value, std::string_view name) {
  if (value.is_null()) return Map{};
  if (!value.is_map()) throw builtins::wrong_argument(name, "a map", value);
  return value;
}

// The items, as a list: absent, the one empty item that a wait on any record has.
List items_of(const Arguments& arguments, const Value& for_each) {
  const Value* stated = for_each.find("item");
  if (stated == nullptr) return List{Value(Map{})};
  Value items = arguments.rendered(*stated);
  if (!items.is_list()) {
    throw base::type_error("The items of a condition wait must be a list, not {}.",
                           items.type_name());
  }
  return items.as_list();
}

std::string text_of(const Value& value) { return value.is_text() ? value.as_text() : value.text(); }

// The record that a child rule watches: a top-level "uuid" filter names it; else the item does,
// by its "uuid", the last segment of its "@id", or, for an IRI, its last segment.
std::string record_of(const Value& rule, const Value& item) {
  for (const Value& filter : rule["trigger_condition"]["filters"].items()) {
    if (filter.is_map() && filter["field"] == Value("uuid")) return text_of(filter["value"]);
  }
  if (item.is_map()) {
    const Value& uuid = item["uuid"];
    if (uuid.truthy()) return text_of(uuid);
    const Value& iri = item["@id"];
    return iri.is_text() ? std::string(base::last_segment(iri.as_text())) : "";
  }
  if (item.is_text()) return std::string(base::last_segment(item.as_text()));
  return text_of(item);
}

const std::string& required_text(const Value& rule, std::string_view key) {
  const Value& text = rule[key];
  if (!text.is_text() || text.as_text().empty()) {
    throw base::value_error("The rule of a condition wait needs its '{}' as a text.", key);
  }
  return text.as_text();
}

// {"days", "hours", "minutes", "step_iri"}, as for a manual input.
struct TimeOut {
  std::optional<base::Time> expiry;
  std::string step_iri;

  static TimeOut read(const Value& timeout) {
    TimeOut read;
    if (!timeout.truthy()) return read;
    if (!timeout.is_map()) throw builtins::wrong_argument("timeout", "a map", timeout);
    double seconds = 0;
    bool given = false;
    for (const auto& [unit, length] :
         {std::pair{"days", 86'400.0}, std::pair{"hours", 3'600.0}, std::pair{"minutes", 60.0}}) {
      const Value& count = timeout[unit];
      if (count.is_null()) continue;
      if (!count.is_number() || !std::isfinite(count.as_number())) {
        throw base::type_error("The timeout's '{}' must be a number, not {}.", unit,
                               count.type_name());
      }
      seconds += count.as_number() * length;
      given = true;
    }
    if (std::abs(seconds) > 100.0 * 366 * 86'400) {
      throw base::value_error("The timeout asks for more than a hundred years.");
    }
    if (given) read.expiry = base::now() + base::Duration(std::llround(seconds * 1e6));
    const Value& iri = timeout["step_iri"];
    if (iri.is_text()) read.step_iri = iri.as_text();
    return read;
  }
};

rules_engine::models::Rule child_rule(const Value& rule, const std::string& record,
                                      models::RunId run, const std::string& parent) {
  const Value condition = map_or_empty(rule["trigger_condition"], "rule.trigger_condition");
  // The dispatch would match no record with a rule past the caps, so the wait would never end.
  rules_engine::pellix::check_caps(condition);
  std::string uuid = base::random_uuid();
  return {.uuid = uuid,
          .name = "condition wait " + uuid,
          .entity_type = required_text(rule, "entity_type"),
          .event_type = required_text(rule, "event_type"),
          .trigger_condition = condition.deep_copy(),
          .actions = List{Map{{"type", kChildAction}}},
          .is_system = true,
          .event_source = std::string(kEventSource),
          .visible = false,
          .parent_rule = parent,
          .workflow = run,
          .category = std::string(kCategory),
          .entity_id = record};
}

rules_engine::models::Rule parent_rule(const rules_engine::models::Rule& first, models::RunId run,
                                       models::StepId step, const TimeOut& timeout,
                                       const std::string& uuid) {
  return {.uuid = uuid,
          .name = "condition wait " + uuid,
          .entity_type = first.entity_type,
          .event_type = first.event_type,
          .actions = List{Map{{"wf_id", run}, {"step_id", step}, {"step_iri", timeout.step_iri}}},
          .is_system = true,
          // It stands for the wait; only its children fire.
          .is_active = false,
          .event_source = std::string(kEventSource),
          .visible = false,
          .workflow = run,
          .category = std::string(kCategory),
          .expiry = timeout.expiry};
}

StepReturn create_condition_rule(StepCall& call) {
  const Value& rule = call.required("rule");
  if (!rule.is_map()) throw builtins::wrong_argument("rule", "a map", rule);
  const Arguments arguments(call);
  const Value for_each = map_or_empty(call.argument("for_each"), "for_each");
  const List items = items_of(arguments, for_each);
  Value condition = for_each["condition"];
  if (!condition.truthy()) condition = true;
  const TimeOut timeout = TimeOut::read(arguments.rendered(call.argument("timeout")));

  const models::RunId run = call.context.run.id();
  const models::StepId step = call.context.step.id;
  const std::string parent = base::random_uuid();
  std::vector<rules_engine::models::Rule> children;
  for (const Value& item : items) {
    if (!arguments.rendered(condition, &item).truthy()) continue;
    const Value evaluated = arguments.rendered(rule, &item);
    children.push_back(child_rule(evaluated, record_of(evaluated, item), run, parent));
  }
  if (children.empty()) {
    kLog.info("step {}: no item to wait for", step);
    return Value(Map{});
  }
  models::Family& family = call.context.family;
  family.stage_write(rules_engine::models::insert_statement(
      parent_rule(children.front(), run, step, timeout, parent)));
  for (const rules_engine::models::Rule& child : children) {
    family.stage_write(rules_engine::models::insert_statement(child));
  }
  kLog.info("step {} of run {} waits for {} records", step, run, children.size());
  return builtins::StepOutcome{.result = Map{}, .awaiting = true};
}

}  // namespace

StepReturn wait_for_condition(StepCall& call) { return create_condition_rule(call); }

void add_condition_wait_steps(builtins::FunctionTable& table) {
  table.add({.key = "create_condition_rule",
             .name = "create_condition_rule",
             .label = std::nullopt,
             .description = " This step will create the rule of given condition.\n\n"
                            ":param dict rule: should it be dict",
             .parameters = {{"rule", std::nullopt,
                             "{\"entity_type\", \"event_type\", \"trigger_condition\"}: the "
                             "change that each awaited record must see."}},
             .function = create_condition_rule});
}

}  // namespace workflow::eval
