#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/models/tracked.h"

namespace workflow::models {

enum class InputField : std::uint8_t {
  workflow,
  record,
  type,
  input,
  owners,
  owner_details,
  assignment_type,
  response_mapping,
  unauthenticated_input,
  step_id,
  timeout,
  timeout_details,
  agent_id,
  external_channel_list,
  inline_channel_list,
  is_approval,
  modified,
};
inline constexpr std::size_t kInputFieldCount = 17;

// A manual input or approval that a run waits for: the record of table workflow_workflowinput.
struct WorkflowInput : Tracked<WorkflowInput, InputField, kInputFieldCount> {
  InputId id;
  RunId workflow;
  // The IRI of the record that the input is about.
  std::string record;
  std::string type;
  // The form.
  base::Value input = base::Map{};
  // Owner IRIs; none for a public input.
  std::vector<std::string> owners;
  base::Value owner_details = base::Map{};
  // "user", "team" or "none".
  std::string assignment_type = "none";
  base::Value response_mapping = base::Map{};
  bool unauthenticated_input = false;
  // The step that waits.
  std::optional<StepId> step_id;
  // When the input expires, and what happens then.
  std::optional<base::Time> timeout;
  base::Value timeout_details;
  std::optional<std::string> agent_id;
  base::Value external_channel_list;
  base::Value inline_channel_list;
  bool is_approval = false;
  base::Time created{};
  base::Time modified{};

  static constexpr std::string_view kTable = "workflow_workflowinput";
  static constexpr std::array<std::string_view, kInputFieldCount> kColumns = {
      "workflow_id",
      "record",
      "type",
      "input",
      "owners",
      "owner_details",
      "assignment_type",
      "response_mapping",
      "unauthenticated_input",
      "step_id",
      "timeout",
      "timeout_details",
      "agent_id",
      "external_channel_list",
      "inline_channel_list",
      "is_approval",
      "modified",
  };
  static constexpr std::uint64_t kJsonFields =
      field_bit(InputField::input) | field_bit(InputField::owner_details) |
      field_bit(InputField::response_mapping) | field_bit(InputField::timeout_details) |
      field_bit(InputField::external_channel_list) | field_bit(InputField::inline_channel_list);
  static constexpr std::optional<std::size_t> kModified = kInputFieldCount - 1;
  io::Param field_value(std::size_t field) const;
  std::int64_t key() const { return id.value; }
};

WorkflowInput insert(io::Connection& db, WorkflowInput input);
// Takes the id that a new input will have, so that its insert can join a later transaction.
InputId reserve_input_id(io::Connection& db);
// The insert of a new input under the id it already has, created and modified now.
io::Statement insert_with_id(const WorkflowInput& input);
std::optional<WorkflowInput> find_input(io::Connection& db, InputId id);
// The pending inputs of these runs, by ascending id.
std::vector<WorkflowInput> inputs_of_runs(io::Connection& db, std::span<const RunId> runs);
// Inputs that have expired by `now`, by ascending id.
std::vector<WorkflowInput> expired_inputs(io::Connection& db, base::Time now);
// Says whether it existed.
bool remove_input(io::Connection& db, InputId id);

// The uuid of the person whom an X-User header names, sent bare or as the person's IRI
// ("/api/3/people/<uuid>", or "/api/3/actors/<uuid>"); empty for an empty header.
std::string person_of(std::string_view user);
// The owner entries that name that person, which make an input theirs to see and answer: the bare
// uuid and both IRIs. Empty for an empty header.
std::vector<std::string> owner_names_of(std::string_view user);

// The input as clients see it: every field by its name, the run as its id, times in ISO 8601.
base::Map serialized(const WorkflowInput& input);

}  // namespace workflow::models
