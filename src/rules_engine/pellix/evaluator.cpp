#include "rules_engine/pellix/evaluator.h"

#include "base/error.h"
#include "base/text.h"

namespace rules_engine::pellix {
namespace {

using base::Value;

Join join_named(const Value& logic) {
  if (logic.is_null()) return Join::all;
  if (!logic.is_text())
    throw base::type_error("a condition's logic must be text, not {}", logic.repr());
  const std::string name = base::to_upper(logic.as_text());
  if (name == "AND") return Join::all;
  if (name == "OR") return Join::any;
  throw base::value_error("a condition's logic is AND or OR, not {}", logic.repr());
}

std::string text_entry(const Value& filter, std::string_view key) {
  const Value& entry = filter[key];
  if (entry.is_null()) return {};
  if (!entry.is_text())
    throw base::type_error("a filter's {} must be text, not {}", key, entry.repr());
  return entry.as_text();
}

bool is_group(const Value& filter) { return filter.contains("filters"); }

Value compare(const Value& filter, Join join, const Value& running, const Value& new_data,
              const Value& old_data, const Expander& expand) {
  const std::string field = text_entry(filter, "field");
  OperationResolver resolver(text_entry(filter, "operator"), join, running);
  resolver.set_field_expr_val(filter["value"], text_entry(filter, "type"), field, expand);
  resolver.set_curr_data_val(new_data[field]);
  resolver.set_prev_data_val(old_data[field]);
  return resolver.operation();
}

bool group_holds(const Value& group, const Value& new_data, const Value& old_data,
                 const Expander& expand) {
  const base::DepthGuard guard;
  if (!group.is_map()) throw base::type_error("a condition must be a map, not {}", group.repr());
  const Value& filters = group["filters"];
  if (!filters.is_null() && !filters.is_list()) {
    throw base::type_error("a condition's filters must be a list, not {}", filters.repr());
  }
  if (!filters.truthy()) return true;
  const Join join = join_named(group["logic"]);
  Value running = join == Join::all;
  for (const Value& filter : filters.as_list()) {
    if (!filter.is_map()) throw base::type_error("a filter must be a map, not {}", filter.repr());
    if (is_group(filter)) {
      running = evaluate_operator(join, group_holds(filter, new_data, old_data, expand), running);
    } else {
      running = compare(filter, join, running, new_data, old_data, expand);
    }
  }
  return running.truthy();
}

}  // namespace

bool condition_holds(const Value& condition, const Value& new_data, const Value& old_data,
                     const Expander& expand) {
  if (condition.is_null()) return true;
  return group_holds(condition, new_data, old_data, expand);
}

}  // namespace rules_engine::pellix
