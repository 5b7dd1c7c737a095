#include "workflow/eval/reference.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "voskel/task_queue.h"
#include "workflow/builtins/step_function.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/flow.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/reader/reader.h"

namespace workflow::eval {
namespace {

constexpr base::Logger log{"workflow.eval.reference"};

base::Value filter(std::string field, std::string value) {
  return base::Map{{"field", std::move(field)},
                   {"value", std::move(value)},
                   {"operator", "eq"},
                   {"type", "primitive"}};
}

base::Error missing_reference(const base::Value& iri) {
  return {"MissingWorkflowReference", errors::fill(errors::qk_wf_1, {iri})};
}

constexpr std::string_view kAsyncReferenceTask = "workflow.tasks.eval_reference_wf_async";

// How many runs deep a family may call playbooks inline, whichever they are: playbooks that call
// each other in turn never raise the level of self-reference, and would go on until the thread's
// stack gave out.
constexpr std::int64_t kMaxInlineDepth = 48;

// The keyword arguments that the engine passes and that never become variables of the child.
constexpr std::array<std::string_view, 10> kEngineKeys = {
    "env",           "step",  "resources",   "workflow", "step_id",
    "child_step_id", "wf_id", "apply_async", "__bulk",   "workflowReference"};

bool is_engine_key(std::string_view name) {
  return std::ranges::find(kEngineKeys, name) != kEngineKeys.end();
}

// Runs above `run` in its family: the callers of the calling runs, up to the family's root.
std::int64_t inline_depth(models::Family& family, const models::Run& run) {
  std::int64_t depth = 0;
  const models::Workflow* current = &run.workflow();
  while (current->parent_wf && !base::contains(current->tags, models::ASYNC_WF_TAG)) {
    ++depth;
    current = &family.run(*current->parent_wf).workflow();
  }
  return depth;
}

base::Value as_level(const base::Value& level) {
  return level.is_number() && !level.is_bool() ? level : base::Value(0);
}

}  // namespace

builtins::StepReturn workflow_reference(builtins::StepCall& call) {
  builtins::StepContext& context = call.context;
  const base::Settings& settings = context.services.settings;
  models::Workflow& parent = context.run.workflow();
  const base::Value reference = call.required("workflowReference");
  base::Value parent_env = call.env();
  if (!parent_env.is_map()) parent_env = base::Map{};

  base::Value child_env = base::Map{};
  const bool pass_parent_env = call.argument("pass_parent_env") == base::Value(true);
  const bool pass_input_record = call.argument("pass_input_record") == base::Value(true);
  const base::Value level = as_level(parent_env["ref_pb_loop_level"]);
  if (settings.copy_env_for_reference_workflow || pass_parent_env) {
    child_env = parent_env.deep_copy();
  } else if (pass_input_record) {
    child_env.set("request", parent_env["request"].deep_copy());
  }
  child_env.set("currentUser", parent_env["currentUser"].deep_copy());

  const std::int64_t limit = settings.ref_self_pb_loop_level;
  if (level.as_number() >= static_cast<double>(limit)) {
    throw base::Error("RecursionError", errors::fill(errors::qk_wf_52, {limit}));
  }
  if (inline_depth(context.family, context.run) >= kMaxInlineDepth) {
    throw base::Error("RecursionError", errors::fill(errors::qk_wf_52, {kMaxInlineDepth}));
  }

  for (const auto& [name, value] : call.kwargs) {
    if (!is_engine_key(name)) child_env.set(name, value);
  }
  const base::Value auth_info = parent_env["auth_info"];
  const bool allow_inactive = parent_env["allow_reference_inactive"].truthy();
  child_env.set("allow_reference_inactive", parent_env.get_or("allow_reference_inactive", false));

  base::Value document;
  if (reference.is_text()) {
    const gantrel::Caller caller{.auth_info = auth_info, .deadline = context.deadline};
    document = context.unlocked([&] {
      return fetch_workflow(context.services.record_api, reference, caller, allow_inactive);
    });
  } else if (reference.is_map()) {
    // The loop driver hands one document to every item: each call changes a copy of its own.
    document = reference.deep_copy();
  } else {
    throw base::type_error("The playbook to call is a {}, neither an IRI nor a playbook.",
                           reference.type_name());
  }
  if (!document.is_map()) {
    throw base::type_error("The playbook to call is a {}, not a map.", document.type_name());
  }
  if (!document["isActive"].truthy() && !allow_inactive) {
    const base::Value name = document.get_or("name", "");
    throw base::Error("InactiveWorkflowReference", errors::fill(errors::qk_wf_11, {name}));
  }
  if (parent.template_iri && document["@id"] == base::Value(*parent.template_iri)) {
    child_env.set("ref_pb_loop_level", static_cast<std::int64_t>(level.as_number()) + 1);
  }
  document.set("parent_wf", parent.id.value);
  document.set("debug", parent.debug);
  document.set(models::EVAL_INPUT_PARAMS_FROM_ENV, true);

  if (call.argument("apply_async").truthy()) {
    voskel::Submission submission{.name = std::string(kAsyncReferenceTask),
                                  .kwargs = {{"workflow_object", document},
                                             {"auth_info", auth_info},
                                             {"step_id", context.step.id.value},
                                             {"env", child_env},
                                             {"async_reference_wf", true}},
                                  .task_id = base::random_uuid()};
    if (settings.enable_priority && parent.priority) submission.priority = parent.priority;
    const std::string task_id = submission.task_id;
    context.family.stage(context.services.tasks.stage(std::move(submission)));
    return base::Value(base::Map{{"task_id", task_id}});
  }

  child_env.set("auth_info", auth_info);
  document.set("env", child_env);
  document.set("task_id", parent.task_id ? base::Value(*parent.task_id) : base::Value());
  document.set("priority", parent.priority ? base::Value(*parent.priority) : base::Value());
  if (!context.evaluate) {
    throw base::Error("RuntimeError", "The engine gave this step no way to run a playbook.");
  }
  models::Run& child = reader::read({.services = context.services, .expansion = context.expansion},
                                    context.family, document, context.step.id);
  return context.evaluate(child);
}

bool is_called_definition(std::string_view function, std::string_view name,
                          const base::Value& value) {
  return function == "call" && name == "workflowReference" && value.is_map();
}

void add_reference_steps(builtins::FunctionTable& table) {
  table.add({.key = "call",
             .name = "workflow_reference",
             .label = "Reference a Playbook",
             .description =
                 " This task will start the execution of another workflow. It will resolve an\n"
                 " IRI to fetch the workflow data it needs, and read that data into brimor\n"
                 " models.\n\n"
                 ":param str/dict workflowReference: An IRI that points to the location of     "
                 "the workflow template data, or the template data itself as a dict if     "
                 "already preloaded.\n\n"
                 ":return: The result of evaluating the workflow reference\n"
                 ":rtype: Any",
             .parameters = {{"workflowReference", std::nullopt,
                             "The playbook's IRI, or the playbook itself."}},
             .function = workflow_reference});
  table.add({.key = "remote_workflow_reference",
             .name = "remote_workflow_reference",
             .label = "Reference a Remote Playbook",
             .description =
                 " This task will start the execution of a workflow on a peer instance.\n\n"
                 ":param str playbook_alias_id: A playbook alias that points to the remote "
                 "workflow to be run\n\n"
                 ":param str tenant_id:\n\n"
                 ":return: The result of evaluating the workflow reference\n"
                 ":rtype: Any",
             .parameters = {{"playbook_alias_id", std::nullopt, "The alias of the playbook."},
                            {"tenant_id", base::Value(), "The tenant whose playbook runs."}},
             .function = remote_workflow_reference});
}

base::Value fetch_workflow(gantrel::RecordApi& api, const base::Value& workflow_iri,
                           const gantrel::Caller& caller, bool allow_inactive) {
  log.info("Starting fetch_workflow function.");
  if (!workflow_iri.truthy()) {
    log.warning("This step tried to reference an unknown workflow");
    throw missing_reference(workflow_iri);
  }
  const std::string iri = workflow_iri.text();
  const auto slash = iri.rfind('/');
  const std::string uuid = slash == std::string::npos ? iri : iri.substr(slash + 1);
  base::List filters{filter("uuid", uuid)};
  if (!allow_inactive) filters.push_back(filter("isActive", "true"));
  const base::Value query = base::Map{{"logic", "AND"}, {"filters", std::move(filters)}};

  constexpr std::string_view path = "/api/query/workflows?$relationships=true";
  log.info("Start request: POST {}", path);
  const base::Value answer = api.make_request(path, "POST", query, caller);
  const auto& members = answer["hydra:member"].items();
  if (answer["hydra:totalItems"].truthy() && !members.empty()) return members.front();
  const base::Error error = missing_reference(workflow_iri);
  log.error("{}", error.message());
  throw error;
}

}  // namespace workflow::eval
