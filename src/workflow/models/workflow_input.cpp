#include "workflow/models/workflow_input.h"

#include <optional>
#include <string>

#include "base/time.h"
#include "workflow/models/rows.h"

namespace workflow::models {
namespace {

constexpr std::string_view kSelect =
    "SELECT id, workflow_id, record, type, input, owners, owner_details, assignment_type, "
    "response_mapping, unauthenticated_input, step_id, timeout, timeout_details, agent_id, "
    "external_channel_list, inline_channel_list, is_approval, created, modified "
    "FROM workflow_workflowinput ";

WorkflowInput read_input(const io::Row& row) {
  WorkflowInput input;
  input.id = row["id"].id<InputId>();
  input.workflow = row["workflow_id"].id<RunId>();
  input.record = row["record"].text();
  input.type = row["type"].text();
  input.input = row["input"].json();
  input.owners = row["owners"].texts();
  input.owner_details = row["owner_details"].json();
  input.assignment_type = row["assignment_type"].text();
  input.response_mapping = row["response_mapping"].json();
  input.unauthenticated_input = row["unauthenticated_input"].boolean();
  input.step_id = row["step_id"].optional_id<StepId>();
  input.timeout = row["timeout"].optional_time();
  input.timeout_details = row["timeout_details"].json();
  input.agent_id = row["agent_id"].optional_text();
  input.external_channel_list = row["external_channel_list"].json();
  input.inline_channel_list = row["inline_channel_list"].json();
  input.is_approval = row["is_approval"].boolean();
  input.created = row["created"].time();
  input.modified = row["modified"].time();
  input.remember_stored(row);
  return input;
}

}  // namespace

io::Param WorkflowInput::field_value(std::size_t field) const {
  switch (static_cast<InputField>(field)) {
    case InputField::workflow: return workflow;
    case InputField::record: return record;
    case InputField::type: return type;
    case InputField::input: return io::Param::json(input);
    case InputField::owners: return owners;
    case InputField::owner_details: return io::Param::json(owner_details);
    case InputField::assignment_type: return assignment_type;
    case InputField::response_mapping: return io::Param::json(response_mapping);
    case InputField::unauthenticated_input: return unauthenticated_input;
    case InputField::step_id: return step_id;
    case InputField::timeout: return timeout;
    case InputField::timeout_details: return rows::json_or_null(timeout_details);
    case InputField::agent_id: return agent_id;
    case InputField::external_channel_list: return rows::json_or_null(external_channel_list);
    case InputField::inline_channel_list: return rows::json_or_null(inline_channel_list);
    case InputField::is_approval: return is_approval;
    case InputField::modified: return modified;
  }
  return std::nullopt;
}

WorkflowInput insert(io::Connection& db, WorkflowInput input) {
  return rows::insert_stamped(db, std::move(input));
}

InputId reserve_input_id(io::Connection& db) {
  const io::Result result =
      db.execute("SELECT nextval(pg_get_serial_sequence('workflow_workflowinput', 'id')) AS id");
  return result[0]["id"].id<InputId>();
}

io::Statement insert_with_id(const WorkflowInput& input) {
  io::Statement statement = input.prepare_insert().statement;
  const std::string placeholder = statement.bind(input.id);
  const std::string table = "INSERT INTO " + std::string(WorkflowInput::kTable) + " (";
  const std::string values = ") VALUES (";
  statement.sql.insert(statement.sql.find(values) + values.size(), placeholder + ", ");
  statement.sql.insert(table.size(), "id, ");
  return statement;
}

std::optional<WorkflowInput> find_input(io::Connection& db, InputId id) {
  const io::Result result = db.execute(std::string(kSelect) + "WHERE id = $1", {id});
  if (result.empty()) return std::nullopt;
  return read_input(result[0]);
}

std::vector<WorkflowInput> inputs_of_runs(io::Connection& db, std::span<const RunId> runs) {
  const std::vector<io::Param> ids(runs.begin(), runs.end());
  return rows::read_all(
      db.execute(std::string(kSelect) + "WHERE workflow_id = ANY ($1::bigint[]) ORDER BY id",
                 {ids}),
      read_input);
}

std::vector<WorkflowInput> expired_inputs(io::Connection& db, base::Time now) {
  return rows::read_all(db.execute(std::string(kSelect) + "WHERE timeout < $1 ORDER BY id", {now}),
                        read_input);
}

bool remove_input(io::Connection& db, InputId id) {
  return db.execute("DELETE FROM workflow_workflowinput WHERE id = $1", {id}).affected() > 0;
}

namespace {

constexpr std::string_view kPersonPrefixes[] = {"/api/3/people/", "/api/3/actors/"};

}  // namespace

std::string person_of(std::string_view user) {
  for (const std::string_view prefix : kPersonPrefixes) {
    if (user.starts_with(prefix)) {
      user.remove_prefix(prefix.size());
      break;
    }
  }
  if (user.ends_with('/')) user.remove_suffix(1);
  return std::string(user);
}

std::vector<std::string> owner_names_of(std::string_view user) {
  const std::string uuid = person_of(user);
  if (uuid.empty()) return {};
  std::vector<std::string> names{uuid};
  for (const std::string_view prefix : kPersonPrefixes) names.push_back(std::string(prefix) + uuid);
  return names;
}

base::Map serialized(const WorkflowInput& input) {
  const auto time = [](const std::optional<base::Time>& at) {
    return at ? base::Value(base::to_iso(*at)) : base::Value();
  };
  return {{"id", input.id},
          {"workflow", input.workflow},
          {"record", input.record},
          {"type", input.type},
          {"input", input.input},
          {"owners", base::Value(input.owners)},
          {"owner_details", input.owner_details},
          {"assignment_type", input.assignment_type},
          {"response_mapping", input.response_mapping},
          {"unauthenticated_input", input.unauthenticated_input},
          {"step_id", input.step_id},
          {"timeout", time(input.timeout)},
          {"timeout_details", input.timeout_details},
          {"agent_id", input.agent_id},
          {"external_channel_list", input.external_channel_list},
          {"inline_channel_list", input.inline_channel_list},
          {"is_approval", input.is_approval},
          {"created", time(input.created)},
          {"modified", time(input.modified)}};
}

}  // namespace workflow::models
