#include "rules_engine/pellix/evaluator.h"

#include <utility>
#include <vector>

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

void check_filter_caps(const Value& filter) {
  const Value& value = filter["value"];
  if (value.is_list() && value.as_list().size() > Caps::kValues) {
    throw base::value_error("a filter's value holds more than {} items", Caps::kValues);
  }
  const Value& op = filter["operator"];
  const bool pattern = op.is_text() && (op.as_text() == "like" || op.as_text() == "notlike");
  if (pattern && value.is_text() && value.as_text().size() > Caps::kPatternBytes) {
    throw base::value_error("a filter's pattern is longer than {} bytes", Caps::kPatternBytes);
  }
}

Value compare(Session& session, const Value& filter, Join join, const Value& running,
              const Value& new_data, const Value& old_data, const Expander& expand) {
  const std::string field = text_entry(filter, "field");
  OperationResolver resolver(text_entry(filter, "operator"), join, running);
  resolver.set_session(session);
  resolver.set_field_expr_val(filter["value"], text_entry(filter, "type"), field, expand);
  resolver.set_curr_data_val(new_data[field]);
  resolver.set_prev_data_val(old_data[field]);
  return resolver.operation();
}

bool group_holds(Session& session, const Value& group, const Value& new_data, const Value& old_data,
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
    session.check_time();
    if (!filter.is_map()) throw base::type_error("a filter must be a map, not {}", filter.repr());
    if (is_group(filter)) {
      running = evaluate_operator(join, group_holds(session, filter, new_data, old_data, expand),
                                  running);
    } else {
      running = compare(session, filter, join, running, new_data, old_data, expand);
    }
  }
  return running.truthy();
}

}  // namespace

bool condition_holds(const Value& condition, const Value& new_data, const Value& old_data,
                     const Expander& expand) {
  Session session;
  return condition_holds(session, condition, new_data, old_data, expand);
}

bool condition_holds(Session& session, const Value& condition, const Value& new_data,
                     const Value& old_data, const Expander& expand) {
  if (condition.is_null()) return true;
  return group_holds(session, condition, new_data, old_data, expand);
}

void check_caps(const Value& condition) {
  // Groups still to count, each with its level; a walk without recursion.
  std::vector<std::pair<const Value*, std::size_t>> groups{{&condition, 1}};
  std::size_t filters = 0;
  while (!groups.empty()) {
    const auto [group, level] = groups.back();
    groups.pop_back();
    if (level > Caps::kNesting) {
      throw base::value_error("the condition nests groups deeper than {} levels", Caps::kNesting);
    }
    const Value& listed = group->is_map() ? (*group)["filters"] : Value();
    if (!listed.is_list()) continue;
    filters += listed.as_list().size();
    if (filters > Caps::kFilters) {
      throw base::value_error("the condition holds more than {} filters", Caps::kFilters);
    }
    for (const Value& filter : listed.as_list()) {
      if (!filter.is_map()) continue;
      if (is_group(filter)) {
        groups.emplace_back(&filter, level + 1);
        continue;
      }
      check_filter_caps(filter);
    }
  }
}

}  // namespace rules_engine::pellix
