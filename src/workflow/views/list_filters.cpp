#include "workflow/views/list_filters.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/text.h"
#include "base/time.h"
#include "rest/search.h"

namespace workflow::views {
namespace {

enum class Test : std::uint8_t {
  equals,
  number,
  boolean,
  is_null,
  after,
  before,
  // The value occurs, in any case, in the text form of a text[] column.
  in_list_text,
  tags_include,
  tags_exclude,
  run_key,
  step_key,
};

struct Filter {
  std::string_view key;
  // A column of the filtered table, written as SQL.
  std::string_view column;
  Test test;
};

constexpr Filter kRunFilters[] = {
    {"status", "status", Test::equals},
    {"user", "\"user\"", Test::equals},
    {"records", "records", Test::in_list_text},
    {"created_after", "created", Test::after},
    {"created_before", "created", Test::before},
    {"modified_after", "modified", Test::after},
    {"modified_before", "modified", Test::before},
    {"parent_wf__isnull", "parent_wf_id", Test::is_null},
    {"task_id", "task_id", Test::equals},
    {"debug", "debug", Test::boolean},
    {"template_iri", "template_iri", Test::equals},
    {"parent_wf", "parent_wf_id", Test::run_key},
    {"parent_id", "parent_id", Test::step_key},
    {"owners", "owners", Test::in_list_text},
    {"tags_include", "tags", Test::tags_include},
    {"tags_exclude", "tags", Test::tags_exclude},
    {"parent__isnull", "parent_id", Test::is_null},
};

constexpr Filter kStepFilters[] = {
    {"id", "id", Test::number},
    {"name", "name", Test::equals},
    {"func", "func", Test::equals},
    {"status", "status", Test::equals},
    {"task_id", "task_id", Test::equals},
    {"workflow", "workflow_id", Test::run_key},
    {"initial", "initial", Test::boolean},
    {"template_iri", "template_iri", Test::equals},
};

[[noreturn]] void refuse(const Filter& filter, std::string_view why) {
  throw rest::HttpError(400, fmt::format("{}: {}", filter.key, why));
}

std::optional<bool> truth_of(std::string_view word) {
  if (word == "true" || word == "True" || word == "1") return true;
  if (word == "false" || word == "False" || word == "0") return false;
  return std::nullopt;
}

std::int64_t number_of(const Filter& filter, std::string_view value) {
  std::int64_t number = 0;
  const char* first = value.data();
  const char* end = first + value.size();
  const auto [stop, error] = std::from_chars(first, end, number);
  if (error != std::errc() || stop != end) refuse(filter, "Enter a whole number.");
  return number;
}

// The id, which must name a record of `table`.
std::int64_t key_of(const Filter& filter, std::string_view value, std::string_view table,
                    io::Connection& db) {
  const std::int64_t id = number_of(filter, value);
  const bool exists =
      db.execute(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE id = $1)", table), {id})
          .scalar()
          .boolean();
  if (!exists) refuse(filter, fmt::format("There is no record with the id {}.", id));
  return id;
}

// "strpos(tags, $1) > 0 OR ...": a literal test, in which no character is a wildcard.
std::string any_tag(const Filter& filter, std::string_view value, Conditions& conditions) {
  std::vector<std::string> tests;
  for (const std::string& item : base::split(value, ",")) {
    tests.push_back(fmt::format("strpos({}, {}) > 0", filter.column, conditions.bind(item)));
  }
  return "(" + base::join(tests, " OR ") + ")";
}

void apply(const Filter& filter, std::string_view value, io::Connection& db,
           Conditions& conditions) {
  const auto compare = [&](std::string_view op, io::Param param) {
    conditions.add(fmt::format("{} {} {}", filter.column, op, conditions.bind(std::move(param))));
  };
  switch (filter.test) {
    case Test::equals: return compare("=", value);
    case Test::number: return compare("=", number_of(filter, value));
    case Test::boolean:
      if (const auto truth = truth_of(value)) compare("=", *truth);
      return;
    case Test::is_null:
      if (const auto truth = truth_of(value)) {
        conditions.add(fmt::format("{} IS {}NULL", filter.column, *truth ? "" : "NOT "));
      }
      return;
    case Test::after:
    case Test::before: {
      const auto time = base::parse_time(value);
      if (!time) refuse(filter, "Enter a valid date and time.");
      return compare(filter.test == Test::after ? ">=" : "<=", *time);
    }
    case Test::in_list_text:
      conditions.add(fmt::format("CAST({} AS text) ILIKE {} ESCAPE '\\'", filter.column,
                                 conditions.bind(rest::contains_pattern(value))));
      return;
    case Test::tags_include: conditions.add(any_tag(filter, value, conditions)); return;
    case Test::tags_exclude: conditions.add("NOT " + any_tag(filter, value, conditions)); return;
    case Test::run_key: return compare("=", key_of(filter, value, "workflow_workflow", db));
    case Test::step_key: return compare("=", key_of(filter, value, "workflow_step", db));
  }
}

void add_filters(std::span<const Filter> filters, const rest::Request& request, io::Connection& db,
                 Conditions& conditions) {
  for (const Filter& filter : filters) {
    const std::string_view value = base::trim(request.query_value(filter.key).value_or(""));
    if (value.empty()) continue;
    if (base::contains(value, std::string_view("\0", 1))) {
      refuse(filter, "The value must not hold a NUL character.");
    }
    apply(filter, value, db, conditions);
  }
}

}  // namespace

void add_run_filters(const rest::Request& request, io::Connection& db, Conditions& conditions) {
  add_filters(kRunFilters, request, db, conditions);
}

void add_step_filters(const rest::Request& request, io::Connection& db, Conditions& conditions) {
  add_filters(kStepFilters, request, db, conditions);
}

}  // namespace workflow::views
