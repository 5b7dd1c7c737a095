#pragma once

#include "base/value.h"
#include "rules_engine/pellix/operators.h"

namespace rules_engine::pellix {

// Whether a record change satisfies a rule's condition:
//
//   {"logic": "AND" | "OR", "filters": [filter, ...]}
//   filter: such a group, or {"field": name, "operator": op, "value": v, "type": field type}
//
// `new_data` and `old_data` are the record after and before the change; a field that a record
// lacks is null. A group without filters holds, and so does a condition that is null or {}. The
// logic is AND when absent and read without regard to case.
//
// Throws base::Error (ValueError, TypeError) for a condition of the wrong shape and for what
// OperationResolver refuses, and RecursionError beyond base::kMaxDepth nested groups.
bool condition_holds(const base::Value& condition, const base::Value& new_data,
                     const base::Value& old_data, const Expander& expand = {});

}  // namespace rules_engine::pellix
