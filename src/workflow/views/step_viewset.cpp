#include "workflow/views/step_viewset.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "rest/ordering.h"
#include "rest/paging.h"
#include "workflow/models/params.h"
#include "workflow/models/step.h"
#include "workflow/views/list_filters.h"
#include "workflow/views/record_writes.h"
#include "workflow/views/selection.h"
#include "workflow/views/serializers.h"

namespace workflow::views {
namespace {

// Made on first use, so that a failure to allocate them is an error of the request.
const std::vector<std::string>& ordering_fields() {
  static const std::vector<std::string> fields = {"name", "modified", "created", "status", "id"};
  return fields;
}
const std::vector<std::string>& search_fields() {
  static const std::vector<std::string> fields = {
      "id",      "name", "func",   "status",        "modified",
      "created", "args", "result", "workflow__env", "template_iri",
  };
  return fields;
}

void add_request_filters(const rest::Request& request, io::Connection& db, Conditions& conditions) {
  add_step_filters(request, db, conditions);
  add_search(request, search_fields(), conditions);
}

rest::Response step_answer(io::Connection& db, models::StepId id, int status) {
  const std::optional<base::Value> record = step_record(db, id);
  if (!record) throw rest::HttpError(404, "Not found.");
  return rest::Response::json(*record, status);
}

Conditions with_id(const rest::Request& request, io::Connection& db) {
  Conditions conditions;
  conditions.add("id = " + conditions.bind(record_id(request)));
  add_request_filters(request, db, conditions);
  return conditions;
}

}  // namespace

rest::Response StepViewSet::list(rest::Request& request) const {
  const rest::PageRequest page = rest::page_request(request);
  std::vector<rest::OrderBy> order = rest::ordering(request, ordering_fields());
  if (order.empty()) order = {{.field = "id", .descending = true}};

  auto db = services_.database.acquire();
  Conditions conditions;
  add_request_filters(request, *db, conditions);
  const Page found = select_page(*db, kStepSource, kStepFields, conditions, order, page);
  base::List steps;
  for (const io::Row& row : found.rows) steps.emplace_back(record_of(row, kStepFields));
  return rest::Response::json(rest::page_body(std::move(steps), found.total));
}

models::StepId StepViewSet::lookup(const rest::Request& request, io::Connection& db) const {
  const std::optional<io::Row> row = select_one(
      db, kStepSource, std::span<const Field>(kStepFields).first(1), with_id(request, db));
  if (!row) throw rest::HttpError(404, "Not found.");
  return (*row)["id"].id<models::StepId>();
}

rest::Response StepViewSet::retrieve(rest::Request& request) const {
  auto db = services_.database.acquire();
  const std::optional<io::Row> row =
      select_one(*db, kStepSource, kStepDetailFields, with_id(request, *db));
  if (!row) throw rest::HttpError(404, "Not found.");
  return rest::Response::json(step_detail(*db, *row));
}

rest::Response StepViewSet::create(rest::Request& request) const {
  models::Step step;
  write_step_fields(request.json(), step);
  auto db = services_.database.acquire();
  refused_as_bad_request([&] { step = models::insert(*db, std::move(step)); });
  return step_answer(*db, step.id, 201);
}

rest::Response StepViewSet::update(rest::Request& request) const {
  const base::Value body = request.json();
  auto db = services_.database.acquire();
  const models::StepId id = lookup(request, *db);
  std::optional<models::Step> step = models::find_step(*db, id);
  if (!step) throw rest::HttpError(404, "Not found.");
  write_step_fields(body, *step);
  step->save();
  refused_as_bad_request([&] { models::store(*db, *step); });
  return step_answer(*db, id, 200);
}

rest::Response StepViewSet::destroy(rest::Request& request) const {
  auto db = services_.database.acquire();
  const models::StepId id = lookup(request, *db);
  // A running run waits for its active and awaiting steps, and for nothing else once they went.
  // The step's status is read on the row that the delete takes, so a step that its evaluator has
  // just started is not deleted either.
  const io::Result result = db->execute(
      "WITH gone AS (DELETE FROM workflow_step AS s WHERE s.id = $1 AND NOT ("
      " s.status = ANY ($2::text[]) AND EXISTS (SELECT FROM workflow_workflow AS w"
      " WHERE w.id = s.workflow_id AND w.status = ANY ($3::text[]))) RETURNING id)"
      " SELECT s.name, s.status, s.workflow_id, EXISTS (SELECT FROM gone) AS removed"
      " FROM (SELECT) AS one LEFT JOIN workflow_step AS s ON s.id = $1",
      {id, models::status_texts(std::array{models::Status::active, models::Status::awaiting}),
       models::status_texts(models::WORKFLOW_RUNNING_STATUS)});
  const io::Row& row = result[0];
  if (row["removed"].boolean()) return rest::Response::empty();
  if (row["status"].is_null()) throw rest::HttpError(404, "Not found.");
  const std::int64_t run = row["workflow_id"].integer();
  throw rest::HttpError(
      409, fmt::format("Step '{}' ({}) cannot be deleted: it is {} in run {}, which waits for it. "
                       "Terminate run {} first through POST /wf/workflow/revoke/, or delete the "
                       "run.",
                       row["name"].text(), id.value, row["status"].text(), run, run));
}

}  // namespace workflow::views
