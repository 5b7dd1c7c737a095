#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

// The fixed names and texts that the run model shares with the engine, the tasks and the API.
namespace workflow::models {

// The tag of a run that a step started as a task of its own. Such a run is the root of a family of
// its own, and it never resumes the step that started it.
inline constexpr std::string_view ASYNC_WF_TAG = "#async_quenta";

// Step arguments that steer the engine and never reach a step function's evaluated input.
inline constexpr std::array<std::string_view, 11> IGNORED_ARGS = {
    "for_each",       "when", "do_until", "ignore_errors", "mock_result", "message",
    "step_variables", "env",  "step_id",  "wf_id",         "__bulk",
};

// Engine keywords that a variables step must not copy into the run environment.
inline constexpr std::array<std::string_view, 8> IGNORE_VARIABLE_LIST = {
    "env", "step", "step_id", "wf_id", "__bulk", "child_step_id", "resources", "auth_info",
};

// Step functions that take credentials: their evaluated input is not stored.
inline constexpr std::array<std::string_view, 10> IGNORE_EVAL_INPUT_LIST = {
    "store_creds", "database_connector",      "database_connector_test", "database_query",
    "fetch_email", "fetch_email_and_explode", "run_remote_command",      "soap_connector",
    "send_email",  "send_irc_notification",
};

// Arguments that a step function declares for request headers and for URLs: their stored form masks
// the credentials that they carry (see secrets.h).
inline constexpr std::array<std::string_view, 1> MASKED_HEADER_ARGS = {"headers"};
inline constexpr std::array<std::string_view, 1> MASKED_URL_ARGS = {"url"};

// Step-function names of older playbooks, and the names that replace them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> LEGACY_STEP_FUNCS = {{
    {"workflow_reference", "call"},
    {"set_variables", "set_multiple"},
    {"set_variable", "set"},
}};

// The current name of a step function: a legacy name is replaced, any other comes back as it is.
constexpr std::string_view current_func_name(std::string_view func) {
  for (const auto& [legacy, current] : LEGACY_STEP_FUNCS) {
    if (legacy == func) return current;
  }
  return func;
}

// The key of a playbook layout's metadata, and of a run record that the platform sends, under which
// the trigger step's type is kept as an IRI.
inline constexpr std::string_view TRIGGER_STEP_TYPE_KEY = "trigger_step_type";

// The platform identity that the service acts as when no person does, such as the watchdog.
inline constexpr std::string_view PB_APPLIANCES_IRI =
    "/api/3/appliances/38b3e2cc-3504-55e4-a6f8-dc3a4c5ee921";

// The playbook-definition key which says that the trigger step takes its input parameters from the
// run environment, as a child run's does.
inline constexpr std::string_view EVAL_INPUT_PARAMS_FROM_ENV = "eval_input_params_from_env";

// Cache keys: the workflow log configuration and the recommendation strategy of the platform.
inline constexpr std::string_view WORKFLOW_LOG_CONFIG = "workflow_log_config";
inline constexpr std::string_view RECOMMENDATION_PREFERENCE = "recommendation_preference";

// The picklist whose items are the e-mail answers to a manual input.
inline constexpr std::string_view MI_EMAIL_PICKLIST_IRI =
    "/api/3/picklist_names/7381ba4d-cfae-5883-a970-b1e9247fe02a";

// Trigger step types by the last segment of their IRI. The names of manual triggers, and only
// theirs, contain "manual".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> STEP_TYPE_MAPPING = {{
    {"1d19c4fe-2903-5880-9b27-c1e327b2d893", "On Create"},
    {"0662a4c0-5092-53af-a16a-04f2cfe8fe41", "On Update"},
    {"bb478038-1cc4-539d-bb09-0665f0d3a8ab", "On Delete"},
    {"f158e661-8bdd-52b4-9a74-b9f92bd2d9c9", "Manual Trigger"},
    {"47c8e49f-70a4-5315-80df-77306348951e", "Referenced"},
    {"1422a48c-33e2-560c-ae4b-0cebe91f69b0", "API Endpoint"},
    {"24521871-f2e2-5fdd-8212-27a81efd67a6", "Custom API Endpoint"},
    {"7344c485-9a67-5c7f-bc50-cac2028b0569", "Schedule"},
}};

constexpr std::optional<std::string_view> step_type_name(std::string_view key) {
  for (const auto& [each, name] : STEP_TYPE_MAPPING) {
    if (each == key) return name;
  }
  return std::nullopt;
}

// Step functions that choose which of their next steps run.
inline constexpr std::array<std::string_view, 2> DECISION_STEP_FUNCS = {"cond", "manual_input"};

// Keys of Step.data. A step skipped by its own condition holds WHEN_SKIPPED_KEY, whatever its
// value; its successors still run. A decision keeps its choice under DECISION_CHOICE_KEY: the
// template IRI of the next step that it chose, or a list of them. A step that waits for its next
// do-until try in a continuation holds RETRY_DUE_KEY while it waits: that continuation runs it
// again, where any other end of a wait would finish it.
inline constexpr std::string_view WHEN_SKIPPED_KEY = "when_skipped";
inline constexpr std::string_view DECISION_CHOICE_KEY = "chosen_step_iri";
inline constexpr std::string_view RETRY_DUE_KEY = "retry_due";

}  // namespace workflow::models
