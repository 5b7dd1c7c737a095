#include "workflow/models/new_run.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "workflow/models/rows.h"
#include "workflow/models/tracked.h"

namespace workflow::models {
namespace {

constexpr base::Logger kLog("workflow.models");

// The run's id and those of its `steps` steps, in one statement.
io::Statement allocate_ids(std::size_t steps) {
  return {
      "SELECT nextval(pg_get_serial_sequence('workflow_workflow', 'id')),"
      " ARRAY(SELECT nextval(pg_get_serial_sequence('workflow_step', 'id'))"
      " FROM generate_series(1, $1))",
      {static_cast<std::int64_t>(steps)}};
}

// Sorted.
template <class Id>
std::vector<Id> ids_of(const io::Field& field) {
  std::vector<Id> ids = rows::ids<Id>(field);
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

// The values of a new record under the id given, bound into `statement`, with its layout looked
// up by `layout`. The texts that it stores lack the layout's until it went out.
template <class Record, class Field, class Layout>
std::string record_values(io::Statement& statement, const Record& record, std::int64_t id,
                          Field layout_field, Layout layout, StoredTexts& stored) {
  std::string values = "(" + statement.bind(id);
  for (std::size_t field = 0; field < Record::kColumns.size(); ++field) {
    if (Record::kModified && field == *Record::kModified) continue;
    values += ", ";
    if (field == static_cast<std::size_t>(layout_field)) {
      values += layout(statement);
      continue;
    }
    io::Param value = record.field_value(field);
    stored.emplace_back(field, value.text());
    values += statement.bind(std::move(value));
  }
  return values + ")";
}

template <class Record>
std::string insert_head() {
  std::string columns = "id";
  for (std::size_t field = 0; field < Record::kColumns.size(); ++field) {
    if (Record::kModified && field == *Record::kModified) continue;
    columns += ", " + quoted(Record::kColumns[field]);
  }
  return "INSERT INTO " + std::string(Record::kTable) + " (" + columns + ") VALUES ";
}

constexpr std::string_view kReturning = " RETURNING id, created, modified, metadata_id";

// The INSERT of a new record under the id given; it gives the stored times and layout id.
template <class Record, class Field, class Layout>
Write insert_record(const Record& record, std::int64_t id, Field layout_field, Layout layout) {
  Write write;
  const std::string values =
      record_values(write.statement, record, id, layout_field, layout, write.stored);
  write.statement.sql = insert_head<Record>() + values + std::string(kReturning);
  return write;
}

// Steps per INSERT: each binds some sixteen parameters, of the 65,535 that a statement may have.
constexpr std::size_t kStepsPerInsert = 500;

// The INSERTs of the steps, many in each, and what each step stores. Each statement gives the
// stored times and layout ids of its steps by id.
std::vector<io::Statement> insert_steps(const std::vector<Step>& steps, const NewRun& plan,
                                        std::vector<StoredTexts>& stored) {
  std::vector<io::Statement> statements;
  stored.resize(steps.size());
  for (std::size_t first = 0; first < steps.size(); first += kStepsPerInsert) {
    io::Statement statement;
    std::string values;
    for (std::size_t position = first; position < std::min(steps.size(), first + kStepsPerInsert);
         ++position) {
      const Step& step = steps[position];
      if (!values.empty()) values += ", ";
      values += record_values(
          statement, step, step.id.value, StepField::metadata,
          [&](io::Statement& into) {
            return "(SELECT id FROM workflow_stepmetadata WHERE template_iri = " +
                   into.bind(step.template_iri) +
                   " AND wf_metadata_id = " + layout_id(into, plan.layout) + ")";
          },
          stored[position]);
    }
    statement.sql = insert_head<Step>() + values + std::string(kReturning);
    // Each number of steps is a statement of its own; only the common ones are kept prepared.
    statement.prepare = steps.size() <= 64;
    statements.push_back(std::move(statement));
  }
  return statements;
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
void take_stored(Record& record, Write& write, Field layout_field, const io::Row& row) {
  record.created = row["created"].time();
  record.modified = row["modified"].time();
  record.metadata =
      row["metadata_id"].template optional_id<typename decltype(record.metadata)::value_type>();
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
  statements.push_back(allocate_ids(plan.steps.size()));
  const std::vector<io::Result> results = db.execute_all(statements);
  if (checks_caller && !results[0].scalar().boolean()) {
    throw base::value_error("The step {} is no step of the run {}.", *run.parent, *run.parent_wf);
  }
  const io::Row ids = results[checks_caller ? 1 : 0][0];
  return {ids[0].id<RunId>(), ids_of<StepId>(ids[1])};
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
  std::vector<StoredTexts> step_stored;
  std::vector<io::Statement> step_inserts = insert_steps(steps, plan, step_stored);

  std::vector<io::Statement> statements;
  statements.reserve(step_inserts.size() + 4);
  statements.push_back(insert_layout(plan.layout));
  if (!steps.empty()) statements.push_back(insert_step_layouts(steps, plan));
  const std::size_t run_result = statements.size();
  statements.push_back(std::move(run_insert.statement));
  for (io::Statement& insert : step_inserts) statements.push_back(std::move(insert));
  if (!plan.links.empty()) statements.push_back(insert_links(steps, plan));
  const std::vector<io::Result> results = db.execute_all(statements);

  if (results[0].empty()) {
    kLog.debug("the layout of playbook {} as of {} exists already", plan.layout.template_iri,
               base::to_iso(plan.layout.wf_modified));
  }
  take_stored(run, run_insert, RunField::metadata, results[run_result][0]);
  std::unordered_map<std::int64_t, std::size_t> positions;
  for (std::size_t position = 0; position < steps.size(); ++position) {
    positions.emplace(steps[position].id.value, position);
  }
  for (std::size_t insert = 0; insert < step_inserts.size(); ++insert) {
    for (const io::Row& row : results[run_result + 1 + insert]) {
      const std::size_t position = positions.at(row["id"].integer());
      Write write{.statement = {}, .stored = std::move(step_stored[position])};
      take_stored(steps[position], write, StepField::metadata, row);
    }
  }
  for (const auto& [source, target] : plan.links) {
    add_sorted(steps[source].next_steps, steps[target].id);
    add_sorted(steps[target].dependencies, steps[source].id);
  }
  return {std::move(run), std::move(steps)};
}

}  // namespace workflow::models
