#pragma once

#include <cstddef>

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
// OperationResolver refuses, and RecursionError beyond base::kMaxDepth nested groups. With a
// session, its deadline is checked before each filter (SoftTimeLimitExceeded) and its compiled
// patterns serve every comparison.
bool condition_holds(const base::Value& condition, const base::Value& new_data,
                     const base::Value& old_data, const Expander& expand = {});
bool condition_holds(Session& session, const base::Value& condition, const base::Value& new_data,
                     const base::Value& old_data, const Expander& expand = {});

// What a condition may hold, so that no rule costs a worker more than real rules do.
struct Caps {
  // Filters and groups, counted over every level.
  static constexpr std::size_t kFilters = 1'000;
  // Groups within groups, the outermost condition being the first.
  static constexpr std::size_t kNesting = 32;
  // Items of one filter's value.
  static constexpr std::size_t kValues = 10'000;
  // Bytes of the pattern of a like or notlike filter.
  static constexpr std::size_t kPatternBytes = 4'096;
};

// Throws ValueError naming the cap of Caps that `condition` passes. Its shape is left to
// condition_holds.
void check_caps(const base::Value& condition);

}  // namespace rules_engine::pellix
