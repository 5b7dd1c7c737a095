#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/value.h"
#include "io/postgres.h"
#include "workflow/models/ids.h"
#include "workflow/views/selection.h"

// How the API writes runs and steps: with the model's field names, `id` included, relations as
// ids and times as ISO 8601 UTC. No record shows a run's `_graph` or the caller's `auth_info`.
namespace workflow::views {

// A run in a list: WorkflowListSerializer.
inline constexpr std::array kRunListFields = {
    Field{"id", "id", Shape::integer},
    Field{"name", "name"},
    Field{"status", "status"},
    Field{"modified", "modified", Shape::time},
    Field{"parent_wf", "parent_wf_id", Shape::integer},
    Field{"tags", "tags"},
};

// A whole run but its steps: WorkflowSerializer.
inline constexpr std::array kRunFields = {
    Field{"id", "id", Shape::integer},
    Field{"name", "name"},
    Field{"template_iri", "template_iri"},
    Field{"status", "status"},
    Field{"env", "env", Shape::environment},
    Field{"args", "args", Shape::json},
    Field{"result", "result", Shape::json},
    Field{"task_id", "task_id"},
    Field{"priority", "priority", Shape::integer},
    Field{"debug", "debug", Shape::boolean},
    Field{"tags", "tags"},
    Field{"owners", "owners", Shape::texts},
    Field{"records", "records", Shape::texts},
    Field{"user", "\"user\""},
    Field{"peer_details", "peer_details", Shape::json},
    Field{"parent_wf", "parent_wf_id", Shape::integer},
    Field{"parent", "parent_id", Shape::integer},
    Field{"metadata", "metadata_id", Shape::integer},
    Field{"created", "created", Shape::time},
    Field{"modified", "modified", Shape::time},
};

// A step: StepSerializer.
inline constexpr std::array kStepFields = {
    Field{"id", "id", Shape::integer},
    Field{"workflow", "workflow_id", Shape::integer},
    Field{"name", "name"},
    Field{"func", "func"},
    Field{"args", "args", Shape::json},
    Field{"input", "input", Shape::json},
    Field{"result", "result", Shape::json},
    Field{"data", "data", Shape::json},
    Field{"status", "status"},
    Field{"initial", "initial", Shape::boolean},
    Field{"parent", "parent_id", Shape::integer},
    Field{"template_iri", "template_iri"},
    Field{"metadata", "metadata_id", Shape::integer},
    Field{"task_id", "task_id"},
    Field{"started", "started", Shape::time},
    Field{"completed", "completed", Shape::time},
    Field{"created", "created", Shape::time},
    Field{"modified", "modified", Shape::time},
};

// What StepDetailSerializer adds to a step: its routes, by ascending id. It also adds the step's
// loop iterations (see step_detail).
inline constexpr std::array kStepRouteFields = {
    Field{"next_steps",
          "ARRAY(SELECT to_step_id FROM workflow_step_next_steps"
          " WHERE from_step_id = workflow_step.id ORDER BY to_step_id)",
          Shape::ids},
    Field{"dependencies",
          "ARRAY(SELECT from_step_id FROM workflow_step_next_steps"
          " WHERE to_step_id = workflow_step.id ORDER BY from_step_id)",
          Shape::ids},
};

template <std::size_t A, std::size_t B>
constexpr std::array<Field, A + B> joined(const std::array<Field, A>& first,
                                          const std::array<Field, B>& second) {
  std::array<Field, A + B> all{};
  for (std::size_t i = 0; i < A; ++i) all[i] = first[i];
  for (std::size_t i = 0; i < B; ++i) all[A + i] = second[i];
  return all;
}

inline constexpr auto kStepDetailFields = joined(kStepFields, kStepRouteFields);

// The runs as the API sees them: every run.
inline constexpr std::string_view kRunSource = "workflow_workflow";
// The steps as the API sees them: the top-level steps, each with the environment of its run
// (without "auth_info") as the column workflow__env, for searches.
inline constexpr std::string_view kStepSource =
    "(SELECT workflow_step.*, CASE WHEN json_typeof(workflow_workflow.env) = 'object'"
    " THEN COALESCE((SELECT json_object_agg(key, value) FROM json_each(workflow_workflow.env)"
    " WHERE key <> 'auth_info'), '{}'::json) ELSE workflow_workflow.env END AS workflow__env"
    " FROM workflow_step LEFT JOIN workflow_workflow"
    " ON workflow_workflow.id = workflow_step.workflow_id"
    " WHERE workflow_step.parent_id IS NULL) AS workflow_step";

// The runs of `rows` (read with kRunFields when `full`, else kRunListFields). A full run gets its
// "steps": its top-level steps by ascending id, read for all the runs in one query.
base::List run_records(io::Connection& db, const io::Result& rows, bool full);

// The whole run, with its steps; empty when there is none.
std::optional<base::Value> run_record(io::Connection& db, models::RunId id);

// The step of `row` (read with kStepDetailFields), with its "iterations": its loop iterations by
// ascending id, each as a step.
base::Value step_detail(io::Connection& db, const io::Row& row);

// The step, as a list shows it; empty when there is none.
std::optional<base::Value> step_record(io::Connection& db, models::StepId id);

}  // namespace workflow::views
