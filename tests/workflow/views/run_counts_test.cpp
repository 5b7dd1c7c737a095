#include "workflow/views/run_counts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixture.h"

namespace workflow::views::tests {
namespace {

using base::Value;
using models::Status;
using std::chrono::days;
using std::chrono::hours;

class StepMetrics : public ApiTest {
 protected:
  // A step of `func` and `status` made at `created`.
  void made(base::Time created, Status status = Status::finished, std::string func = "http") {
    const models::Step made = step(host_, "s", {.func = std::move(func), .status = status});
    db_.execute("UPDATE workflow_step SET created = $1 WHERE id = $2", {created, made.id});
  }

  // [current, previous] as GET metrics/ with `query` counts them.
  std::vector<std::int64_t> counted(const std::string& query) {
    const Answer answer = get("/wf/api/workflows/metrics/?" + query);
    EXPECT_EQ(answer.status, 200) << query << answer.json;
    const Value& counts = answer.json["actionCount"];
    return {counts["current"].as_integer(), counts["current_1"].as_integer()};
  }

  static base::Time at(const char* iso) { return *base::parse_time(iso); }

  models::Workflow host_ = run({});
  base::Time now_ = base::now();
};

TEST_F(StepMetrics, RelativeWindowsCountTheLastDaysAgainstTheDaysBefore) {
  made(now_ - days(1));
  made(now_ - days(2), Status::failed);
  made(now_ - days(3), Status::finished, "set");
  made(now_ - days(3), Status::finished, "manual_input");
  made(now_ - days(4), Status::skipped);
  made(now_ - days(4), Status::incipient);
  made(now_ - days(10));
  made(now_ - days(20));

  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {"", {4, 1}},
      {"includeFailedActions=false", {3, 1}},
      {"includeFailedActions=False", {4, 1}},
      {"includeConfigActions=false", {2, 1}},
      {"includeConfigActions=false&includeFailedActions=false", {1, 1}},
      {R"(timeWindow={"value": 30})", {6, 0}},
      {R"(timeWindow={'type': 'diff', 'value': 1.5})", {1, 1}},
      {R"(timeWindow={"type": "diff", "startTime": "2000-01-01", "endTime": "2000-01-02"})",
       {4, 1}},
      {R"(timeWindow={"value": 0})", {0, 0}},
      {R"(timeWindow={"value": -7})", {0, 0}},
      {R"(timeWindow={"type": "DIFF"})", {0, 0}},
      {R"(timeWindow={"type": "monthly"})", {0, 0}},
      {"status=failed&search=x", {4, 1}},
  };
  for (const auto& [query, counts] : cases) EXPECT_EQ(counted(query), counts) << query;
}

TEST_F(StepMetrics, AnAbsoluteWindowIsComparedWithTheWholeDaysThatEndADayBeforeIt) {
  // From Monday 5 January to Monday 12 January: the previous window runs from Sunday 28 December
  // to Sunday 4 January at midnight.
  made(at("2026-01-05T00:00:00Z"));
  made(at("2026-01-12T00:00:00Z"));
  made(at("2026-01-04T00:00:00Z"));
  made(at("2026-01-04T12:00:00Z"));  // in neither
  made(at("2025-12-28T00:00:00Z"));
  made(at("2025-12-27T23:59:59Z"));

  const auto window = [](const char* start, const char* end) {
    return fmt::format(R"(timeWindow={{"type": "absolute", "startTime": "{}", "endTime": "{}"}})",
                       start, end);
  };
  EXPECT_EQ(counted(window("2026-01-05T00:00:00Z", "2026-01-12T00:00:00Z")),
            (std::vector<std::int64_t>{2, 2}));
  // Six days and a half are six whole days.
  EXPECT_EQ(counted(window("2026-01-05", "2026-01-11T12:00:00")),
            (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(counted(window("2026-01-05T00:00:00Z", "2026-01-05T00:00:00Z")),
            (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(counted(window("2026-01-12T00:00:00Z", "2026-01-05T00:00:00Z")),
            (std::vector<std::int64_t>{0, 0}));
}

TEST_F(StepMetrics, AWindowThatCannotBeReadIsRefusedWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "timeWindow must be a map."},
      {"nope", "timeWindow must be a map."},
      {"[1, 2]", "timeWindow must be a map."},
      {"7", "timeWindow must be a map."},
      {"{bad", "timeWindow must be a map."},
      {R"({"value": "x"})", "timeWindow's value must be a number of days."},
      {R"({"value": true})", "timeWindow's value must be a number of days."},
      {R"({"type": "absolute", "startTime": "2026-01-05"})", "timeWindow needs endTime as a text."},
      {R"({"type": "absolute", "startTime": "soon", "endTime": "2026-01-05"})",
       "timeWindow's startTime is no date and time."},
      {R"({"value": 1e300})", "timeWindow's value of 1e+300 days is out of range."}};
  for (const auto& [window, reason] : cases) {
    const Answer answer =
        get("/wf/api/workflows/metrics/?timeWindow=" + base::percent_encode(window));
    EXPECT_EQ(answer.status, 400) << window;
    EXPECT_EQ(answer.message(), reason) << window;
  }
}

TEST(PercentageChange, IsTakenAgainstThePreviousNumber) {
  const std::tuple<Value, Value, Value> cases[] = {
      {10, 10, 0.0},  {0, 0, 0.0},    {10, 10.0, 0.0},  {5, 0, "Not Applicable"},
      {15, 10, 50.0}, {5, 10, -50.0}, {-5, -10, -50.0}, {1.5, 1, 50.0},
  };
  for (const auto& [current, previous, change] : cases) {
    EXPECT_EQ(calculate_percentage_change(current, previous), change) << current << " " << previous;
  }
  EXPECT_THROW(calculate_percentage_change("5", 1), base::Error);
  EXPECT_THROW(calculate_percentage_change(5, Value()), base::Error);
}

using RunCounts = ApiTest;

TEST_F(RunCounts, CountEveryRunWhateverTheQuery) {
  const models::Workflow top = run({.status = Status::active});
  run({.status = Status::failed, .owners = {"/api/3/teams/t"}, .parent_wf = top.id});
  for (const char* query : {"", "?status=finished", "?search=nothing"}) {
    const Answer answer = get(std::string("/wf/api/workflows/count/") + query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json, Value(base::Map{{"count", 2}})) << query;
  }
}

TEST_F(RunCounts, TheStatusListIsTheEightStatusTexts) {
  const Answer answer = get("/wf/api/workflows/statuslist/");
  EXPECT_EQ(base::to_json(answer.json),
            R"(["incipient","active","awaiting","finished","finished_with_error","failed",)"
            R"("terminated","skipped"])");
}

}  // namespace
}  // namespace workflow::views::tests
