#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "base/value.h"
#include "rest/router.h"

// Counts over the whole run history: how many runs there are, and how many steps ran in a window
// of time compared with the window before it.
namespace workflow::views {

// Both bounds are inclusive.
struct TimeSpan {
  base::Time from;
  base::Time to;
};

// What GET /wf/api/workflows/metrics/ counts, read from its query:
//   timeWindow            a map literal (or JSON object): {"type": "diff", "value": days} counts
//                         the last `value` days (7 unless given) up to now against the same length
//                         before; {"type": "absolute", "startTime", "endTime"} counts that span
//                         against the whole days of its length that end a day before its start.
//                         Another type counts nothing.
//   includeFailedActions  exactly "false" leaves failed steps out
//   includeConfigActions  exactly "false" leaves out the steps that only set, test or wait
// Skipped and incipient steps never count.
struct StepMetrics {
  // Empty when the window's type is neither "diff" nor "absolute".
  std::vector<TimeSpan> windows;  // the current window, then the previous one
  std::vector<std::string> ignored_statuses;
  std::vector<std::string> ignored_functions;
};

// Throws a ValueError or TypeError for a window that is not a map, a relative length that is not
// a number, and an absolute window without both times as ISO 8601 texts. `now` is read once by the
// caller, so that both relative windows meet at one instant.
StepMetrics step_metrics_of(const rest::Request& request, base::Time now);

// The change from `previous` to `current` in percent, as a float: 0.0 when they are equal, and the
// text "Not Applicable" when `previous` is zero. Throws TypeError when either is not a number.
base::Value calculate_percentage_change(const base::Value& current, const base::Value& previous);

}  // namespace workflow::views
