#include "workflow/models/new_run.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "workflow/models/tracked.h"

namespace workflow::models {
namespace {

constexpr base::Logger kLog("workflow.models");

io::Statement allocate_ids(std::string_view table, std::size_t count) {
  return {"SELECT nextval(pg_get_serial_sequence($1, 'id')) FROM generate_series(1, $2)",
          {table, static_cast<std::int64_t>(count)}};
}

// Sorted.
template <class Id>
std::vector<Id> ids_of(const io::Result& result) {
  std::vector<Id> ids;
  ids.reserve(result.size());
  for (const io::Row& row : result) ids.push_back(row[0].id<Id>());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A step of the run, or an iteration of one of its loop steps.
io::Statement calling_step_check(StepId step, RunId run) {
  return {
      "SELECT EXISTS (SELECT 1 FROM workflow_step s LEFT JOIN workflow_step l"
      " ON l.id = s.parent_id WHERE s.id = $1 AND (s.workflow_id = $2 OR l.workflow_id = $2))",
      {step, run}};
}

// The id of the version's layout, looked up by the statement itself: it may have been stored by
// an earlier statement of the same transaction, or by a reading that ran at the same time.
std::string layout_id(io::Statement& statement, const WFMetadata& layout) {
  return "(SELECT id FROM workflow_wfmetadata WHERE template_iri = " +
         statement.bind(layout.template_iri) +
         " AND wf_modified = " + statement.bind(layout.wf_modified) + ")";
}

io::Statement insert_layout(const WFMetadata& layout) {
  return {
      "INSERT INTO workflow_wfmetadata (template_iri, wf_modified, metadata)"
      " VALUES ($1, $2, $3) ON CONFLICT (template_iri, wf_modified) DO NOTHING RETURNING id",
      {layout.template_iri, layout.wf_modified, io::Param::json(layout.metadata)}};
}

// One statement for the layouts of all steps; those of a step IRI that has one already are
// passed over.
io::Statement insert_step_layouts(const std::vector<Step>& steps, const NewRun& plan) {
  std::vector<io::Param> iris;
  std::vector<io::Param> layouts;
  std::unordered_set<std::string> seen;
  for (std::size_t position = 0; position < steps.size(); ++position) {
    const std::string iri = steps[position].template_iri.value_or("");
    if (!seen.insert(iri).second) continue;
    iris.emplace_back(iri);
    layouts.push_back(io::Param::json(plan.step_layouts.at(position)));
  }
  io::Statement statement;
  const std::string version = layout_id(statement, plan.layout);
  statement.sql =
      "INSERT INTO workflow_stepmetadata (wf_metadata_id, template_iri, metadata) SELECT " +
      version + ", given.iri, given.layout FROM unnest(" + statement.bind(iris) + "::text[], " +
      statement.bind(layouts) +
      "::json[]) AS given(iri, layout)"
      " ON CONFLICT (wf_metadata_id, template_iri) DO NOTHING";
  return statement;
}

// The INSERT of a new record under the id given, with its layout looked up by `layout`; it gives
// the stored times and layout id. The texts that it stores lack the layout's until it went out.
template <class Record, class Field, class Layout>
Write insert_record(const Record& record, std::int64_t id, Field layout_field, Layout layout) {
  Write write;
  io::Statement& statement = write.statement;
  std::string columns = "id";
  std::string values = statement.bind(id);
  for (std::size_t field = 0; field < Record::kColumns.size(); ++field) {
    if (Record::kModified && field == *Record::kModified) continue;
    columns += ", " + quoted(Record::kColumns[field]);
    values += ", ";
    if (field == static_cast<std::size_t>(layout_field)) {
      values += layout(statement);
      continue;
    }
    io::Param value = record.field_value(field);
    write.stored.emplace_back(field, value.text());
    values += statement.bind(std::move(value));
  }
  statement.sql = "INSERT INTO " + std::string(Record::kTable) + " (" + columns + ") VALUES (" +
                  values + ") RETURNING created, modified, metadata_id";
  return write;
}

io::Statement insert_links(const std::vector<Step>& steps, const NewRun& plan) {
  std::vector<io::Param> from;
  std::vector<io::Param> to;
  for (const auto& [source, target] : plan.links) {
    from.emplace_back(steps.at(source).id);
    to.emplace_back(steps.at(target).id);
  }
  return {
      "INSERT INTO workflow_step_next_steps (from_step_id, to_step_id)"
      " SELECT * FROM unnest($1::bigint[], $2::bigint[]) ON CONFLICT DO NOTHING",
      {from, to}};
}

void add_sorted(std::vector<StepId>& ids, StepId id) {
  const auto place = std::lower_bound(ids.begin(), ids.end(), id);
  if (place == ids.end() || *place != id) ids.insert(place, id);
}

template <class Record, class Field>
void take_stored(Record& record, Write& write, Field layout_field, const io::Result& result) {
  record.created = result[0]["created"].time();
  record.modified = result[0]["modified"].time();
  record.metadata = result[0]["metadata_id"]
                        .template optional_id<typename decltype(record.metadata)::value_type>();
  const auto field = static_cast<std::size_t>(layout_field);
  write.stored.emplace_back(field, record.field_value(field).text());
  record.mark_inserted(write);
}

// The ids of the run and its steps, taken before anything is written so that the one transaction
// can write them all at once. Refuses a calling step of another run.
std::pair<RunId, std::vector<StepId>> allocate(io::Connection& db, const NewRun& plan) {
  const Workflow& run = plan.run;
  std::vector<io::Statement> statements;
  const bool checks_caller = run.parent.has_value();
  if (checks_caller) {
    if (!run.parent_wf) {
      throw base::value_error("The calling step {} is given without its run.", *run.parent);
    }
    statements.push_back(calling_step_check(*run.parent, *run.parent_wf));
  }
  statements.push_back(allocate_ids(Workflow::kTable, 1));
  if (!plan.steps.empty()) statements.push_back(allocate_ids(Step::kTable, plan.steps.size()));
  const std::vector<io::Result> results = db.execute_all(statements);
  if (checks_caller && !results[0].scalar().boolean()) {
    throw base::value_error("The step {} is no step of the run {}.", *run.parent, *run.parent_wf);
  }
  const std::size_t first = checks_caller ? 1 : 0;
  const RunId id = results[first].scalar().id<RunId>();
  return {id, plan.steps.empty() ? std::vector<StepId>{} : ids_of<StepId>(results[first + 1])};
}

}  // namespace

Run store_new_run(io::Connection& db, NewRun plan) {
  if (plan.step_layouts.size() != plan.steps.size()) {
    throw base::value_error("A new run needs the layout of each of its steps.");
  }
  const auto [run_id, step_ids] = allocate(db, plan);
  Workflow run = std::move(plan.run);
  run.id = run_id;
  std::vector<Step> steps = std::move(plan.steps);
  for (std::size_t position = 0; position < steps.size(); ++position) {
    steps[position].id = step_ids[position];
    steps[position].workflow = run.id;
  }

  Write run_insert =
      insert_record(run, run.id.value, RunField::metadata,
                    [&](io::Statement& statement) { return layout_id(statement, plan.layout); });
  std::vector<Write> step_inserts;
  step_inserts.reserve(steps.size());
  for (const Step& step : steps) {
    step_inserts.push_back(
        insert_record(step, step.id.value, StepField::metadata, [&](io::Statement& statement) {
          return "(SELECT id FROM workflow_stepmetadata WHERE template_iri = " +
                 statement.bind(step.template_iri) +
                 " AND wf_metadata_id = " + layout_id(statement, plan.layout) + ")";
        }));
  }

  std::vector<io::Statement> statements;
  statements.reserve(steps.size() + 4);
  statements.push_back(insert_layout(plan.layout));
  if (!steps.empty()) statements.push_back(insert_step_layouts(steps, plan));
  const std::size_t run_result = statements.size();
  statements.push_back(std::move(run_insert.statement));
  for (Write& write : step_inserts) statements.push_back(std::move(write.statement));
  if (!plan.links.empty()) statements.push_back(insert_links(steps, plan));
  const std::vector<io::Result> results = db.execute_all(statements);

  if (results[0].empty()) {
    kLog.debug("the layout of playbook {} as of {} exists already", plan.layout.template_iri,
               base::to_iso(plan.layout.wf_modified));
  }
  take_stored(run, run_insert, RunField::metadata, results[run_result]);
  for (std::size_t position = 0; position < steps.size(); ++position) {
    take_stored(steps[position], step_inserts[position], StepField::metadata,
                results[run_result + 1 + position]);
  }
  for (const auto& [source, target] : plan.links) {
    add_sorted(steps[source].next_steps, steps[target].id);
    add_sorted(steps[target].dependencies, steps[source].id);
  }
  return {std::move(run), std::move(steps)};
}

}  // namespace workflow::models
