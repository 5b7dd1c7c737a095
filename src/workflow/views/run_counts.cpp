#include "workflow/views/run_counts.h"

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/literal.h"
#include "base/log.h"
#include "workflow/models/status.h"
#include "workflow/views/workflow_viewset.h"

namespace workflow::views {
namespace {

using base::Value;
using models::Status;

constexpr base::Logger kLog("workflow.views");

// The steps that only set variables, test a condition or wait.
constexpr std::array<std::string_view, 8> kConfigFunctions = {
    "set", "set_multiple", "set_variable", "if", "wait", "approval", "cond", "manual_input"};

// A thousand years: both windows of a longer length would leave the calendar that times hold.
constexpr double kMaxDays = 365'000;

constexpr std::chrono::hours kDay{24};

// The map that ?timeWindow= gives, {} when it is absent.
Value time_window_of(const rest::Request& request) {
  const std::optional<std::string_view> text = request.query_value("timeWindow");
  if (!text) return base::Map{};
  std::optional<Value> window = base::try_parse_literal(*text);
  if (!window) {
    try {
      window = base::parse_json(*text);
    } catch (const base::Error&) {
      window.reset();
    }
  }
  if (!window || !window->is_map()) throw base::invalid_type("timeWindow must be a map.");
  return *window;
}

base::Duration days(double count) {
  if (!(std::abs(count) <= kMaxDays)) {
    throw base::invalid_value("timeWindow's value of {} days is out of range.", count);
  }
  return base::Duration(
      std::llround(count * std::chrono::duration_cast<base::Duration>(kDay).count()));
}

std::vector<TimeSpan> relative_windows(const Value& window, base::Time now) {
  const Value length = window.get_or("value", 7);
  if (!length.is_number()) throw base::invalid_type("timeWindow's value must be a number of days.");
  const base::Duration span = days(length.as_number());
  return {{.from = now - span, .to = now}, {.from = now - 2 * span, .to = now - span}};
}

base::Time time_of(const Value& window, std::string_view key) {
  const Value* given = window.find(key);
  if (!given || !given->is_text()) throw base::invalid_type("timeWindow needs {} as a text.", key);
  const std::optional<base::Time> time = base::parse_time(given->as_text());
  if (!time) throw base::invalid_value("timeWindow's {} is no date and time.", key);
  return *time;
}

// The previous window covers as many whole days as the current one and ends a day before it
// starts.
std::vector<TimeSpan> absolute_windows(const Value& window) {
  const base::Time start = time_of(window, "startTime");
  const base::Time end = time_of(window, "endTime");
  const auto whole_days = std::chrono::floor<std::chrono::days>(end - start);
  return {{.from = start, .to = end}, {.from = start - whole_days - kDay, .to = start - kDay}};
}

std::int64_t count_steps(io::Connection& db, const TimeSpan& window, const StepMetrics& metrics) {
  return db
      .execute(
          "SELECT count(*) FROM workflow_step WHERE created BETWEEN $1 AND $2 "
          "AND status <> ALL($3::text[]) AND func <> ALL($4::text[])",
          {window.from, window.to, metrics.ignored_statuses, metrics.ignored_functions})
      .scalar()
      .integer();
}

}  // namespace

StepMetrics step_metrics_of(const rest::Request& request, base::Time now) {
  StepMetrics metrics;
  metrics.ignored_statuses = {std::string(to_text(Status::skipped)),
                              std::string(to_text(Status::incipient))};
  if (request.query_value("includeFailedActions") == "false") {
    metrics.ignored_statuses.emplace_back(to_text(Status::failed));
  }
  if (request.query_value("includeConfigActions") == "false") {
    metrics.ignored_functions.assign(kConfigFunctions.begin(), kConfigFunctions.end());
  }
  const Value window = time_window_of(request);
  const Value* type = window.find("type");
  if (!type || *type == Value("diff")) {
    metrics.windows = relative_windows(window, now);
  } else if (*type == Value("absolute")) {
    metrics.windows = absolute_windows(window);
  }
  return metrics;
}

Value calculate_percentage_change(const Value& current, const Value& previous) {
  if (!current.is_number() || !previous.is_number()) {
    throw base::type_error("A percentage change is taken of numbers, not {} and {}.",
                           current.type_name(), previous.type_name());
  }
  const double now = current.as_number();
  const double before = previous.as_number();
  if (now == before) return 0.0;
  if (before == 0) return "Not Applicable";
  return (now - before) / before * 100.0;
}

rest::Response WorkflowViewSet::count(rest::Request& /*request*/) const {
  kLog.info("Fetching total wf counts");
  const std::int64_t runs = services_.database.acquire()
                                ->execute("SELECT count(*) FROM workflow_workflow")
                                .scalar()
                                .integer();
  return rest::Response::json(base::Map{{"count", runs}});
}

rest::Response WorkflowViewSet::statuslist(rest::Request& /*request*/) const {
  kLog.info("WorkflowStatus List View");
  base::List statuses;
  for (const Status status : models::kStatuses) statuses.emplace_back(to_text(status));
  return rest::Response::json(statuses);
}

rest::Response WorkflowViewSet::metrics(rest::Request& request) const {
  kLog.info("Calculating Workflow Metrics");
  const StepMetrics metrics = step_metrics_of(request, base::now());
  std::array<std::int64_t, 2> counts{};
  if (!metrics.windows.empty()) {
    auto db = services_.database.acquire();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      counts[i] = count_steps(*db, metrics.windows[i], metrics);
    }
  }
  return rest::Response::json(
      base::Map{{"actionCount", base::Map{{"current", counts[0]}, {"current_1", counts[1]}}}});
}

}  // namespace workflow::views
