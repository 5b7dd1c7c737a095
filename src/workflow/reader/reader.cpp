#include "workflow/reader/reader.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "workflow/models/constants.h"
#include "workflow/models/new_run.h"
#include "workflow/reader/arguments.h"
#include "workflow/reader/layout.h"
#include "workflow/reader/trigger.h"
#include "workflow/utility/run_values.h"

namespace workflow::reader {
namespace {

constexpr base::Logger kLog("workflow.reader");

base::Error missing_value(std::string_view key) { return {"MissingValue", std::string(key)}; }

// The entry under `key`, which must be a text.
std::string text_entry(const base::Value& holder, std::string_view key, std::string_view what) {
  const base::Value& value = holder[key];
  if (!value.is_text()) {
    throw base::type_error("The {} \"{}\" is no text but {}.", what, key, value.type_name());
  }
  return value.as_text();
}

// The list under `key`; none when it is absent or null.
const base::List& list_entry(const base::Value& holder, std::string_view key) {
  const base::Value& value = holder[key];
  if (!value.is_null() && !value.is_list()) {
    throw base::type_error("The playbook's \"{}\" is no list but {}.", key, value.type_name());
  }
  return value.items();
}

std::optional<std::string> optional_text(const base::Value& value) {
  if (value.is_null()) return std::nullopt;
  return value.text();
}

// The owner uuids, or the public when there is none.
std::vector<std::string> owners_of(const base::Value& definition) {
  std::vector<std::string> owners;
  for (const base::Value& owner : definition["owners"].items()) {
    const base::Value& iri = owner["@id"];
    if (iri.is_text()) owners.push_back(uuid_of(iri.as_text()));
  }
  if (owners.empty()) owners.emplace_back("public");
  return owners;
}

// The record tags and the runtime tags joined by ",", then the older tag text with each "#" as a
// ",".
std::string tags_of(const base::Value& definition) {
  std::vector<std::string> tags;
  for (const base::Value& tag : definition["recordTags"].items()) tags.push_back(tag.text());
  for (const base::Value& tag : definition["runtime_tags"].items()) tags.push_back(tag.text());
  std::string joined = base::join(tags, ",");
  const base::Value& older = definition["tag"];
  if (older.truthy()) joined += base::replace_all(older.text(), "#", ",");
  return joined;
}

std::optional<models::RunId> parent_run_of(const base::Value& definition) {
  const base::Value& parent = definition["parent_wf"];
  if (!parent.truthy()) return std::nullopt;
  const std::optional<std::int64_t> id = parent.to_integer();
  if (!id) throw base::type_error("The playbook's \"parent_wf\" is no run id: {}", parent.repr());
  return models::RunId{*id};
}

// A playbook without a modification time is a version of its own, the same for all such
// definitions of the playbook.
base::Time version_time(const base::Value& definition) {
  const base::Value& modified = definition["lastModifyDate"];
  if (modified.truthy()) {
    if (!modified.is_number()) {
      throw base::type_error("The playbook's \"lastModifyDate\" is no number: {}", modified.repr());
    }
    return base::from_epoch_seconds(modified.as_number());
  }
  std::tm local{};
  local.tm_year = 90;
  local.tm_mday = 19;
  local.tm_isdst = -1;
  return base::from_epoch_seconds(static_cast<double>(std::mktime(&local)));
}

bool debug_of(const ReadContext& context, const base::Value& definition, bool has_parent) {
  if (definition["force_debug"].truthy()) return true;
  const bool own = definition["debug"].truthy();
  if (has_parent) return own;
  return utility::resolve_wf_log_strategy(context.services.cache, own);
}

// The run record as the definition's top level gives it; the trigger step adds to it.
models::Workflow run_of(const ReadContext& context, const base::Value& definition,
                        const std::string& name, const std::string& template_iri,
                        std::optional<models::StepId> parent_step) {
  models::Workflow run;
  run.name = name;
  run.template_iri = template_iri;
  run.parent_wf = parent_run_of(definition);
  run.parent = parent_step;
  run.peer_details = definition.get_or("peer_details", base::Map{});
  run.owners = owners_of(definition);
  run.tags = tags_of(definition);
  const base::Value& env = definition["env"];
  run.env = env.is_map() ? env : base::Value(base::Map{});
  if (definition["allow_reference_inactive"].truthy()) {
    run.env.set("allow_reference_inactive", true);
  }
  run.task_id = optional_text(definition["task_id"]);
  if (definition.contains("parameters") || definition.contains("arguments")) {
    run.args = get_args(definition);
  }
  run.priority = utility::resolve_priority(context.services.settings,
                                           definition.get_or("priority", base::Map{}));
  run.debug = debug_of(context, definition, run.parent_wf.has_value());
  return run;
}

// An expansion for a reading whose caller has none at hand.
struct OwnExpansion {
  OwnExpansion(const Services& services, io::Connection& db)
      : jinja(environment::make_jinja_environment(services)),
        expansion{.services = services, .jinja = *jinja, .db = &db} {}

  std::unique_ptr<jinja::Environment> jinja;
  environment::Expansion expansion;
};

// Everything of the definition that reaches the steps.
struct StepsInput {
  const base::Value& initial_step_iri;
  bool params_from_env = false;
  const base::Value& wf_args;
  bool keep_request = false;
  const Render& render;
};

// The step's own arguments over those of its step type, and the step function that "script"
// names.
std::pair<base::Value, std::string> arguments_of(const base::Value& entry) {
  base::Value args = get_args(entry);
  if (const base::Value* step_type = entry.find("stepType")) {
    base::Value inherited = collect_step_type_args(*step_type);
    if (args.truthy()) inherited.as_map().update(args.as_map());
    args = inherited;
  }
  std::string func = "no_op";
  if (std::optional<base::Value> script = args.as_map().erase("script")) {
    if (!script->is_text()) {
      throw base::type_error("The \"script\" of a step is no text but {}.", script->type_name());
    }
    func = iri_to_id(script->as_text());
  }
  return {std::move(args), std::move(func)};
}

// The steps in the order of the definition, with their layouts. Where two entries share an IRI,
// `positions` keeps the later one.
void add_steps(models::NewRun& plan, const base::List& entries, const StepsInput& input,
               std::unordered_map<std::string, std::size_t>& positions) {
  for (const base::Value& entry : entries) {
    if (!entry.is_map()) {
      throw base::type_error("A step of the playbook is no map but {}.", entry.type_name());
    }
    if (!entry.contains("@id")) {
      kLog.warning("Missing value: id");
      throw missing_value("id");
    }
    if (!entry.contains("name")) {
      kLog.warning("Missing value: name");
      throw missing_value("name");
    }
    std::string iri = text_entry(entry, "@id", "step's");
    std::string name = text_entry(entry, "name", "step's");
    kLog.debug("executing for step {} ({})", name, iri);
    auto [args, func] = arguments_of(entry);
    const bool initial = entry["@id"] == input.initial_step_iri;
    if (initial) {
      prepare_trigger(plan.run,
                      TriggerInput{.args = args,
                                   .params_from_env = input.params_from_env,
                                   .wf_args = input.wf_args,
                                   .keep_request = input.keep_request},
                      input.render);
    }
    plan.step_layouts.push_back(step_layout(entry));
    positions[iri] = plan.steps.size();
    plan.steps.push_back(models::Step{.name = std::move(name),
                                      .func = std::move(func),
                                      .args = std::move(args),
                                      .initial = initial,
                                      .template_iri = std::move(iri),
                                      .task_id = plan.run.task_id});
  }
}

std::size_t route_end(const base::Value& route, std::string_view key,
                      const std::unordered_map<std::string, std::size_t>& positions) {
  const base::Value* iri = route.find(key);
  if (iri == nullptr) throw base::Error("KeyError", fmt::format("A route has no \"{}\".", key));
  const auto found = iri->is_text() ? positions.find(iri->as_text()) : positions.end();
  if (found == positions.end()) {
    throw base::Error(
        "KeyError", fmt::format("The route's {} {} is no step of the playbook.", key, iri->repr()));
  }
  return found->second;
}

void add_links(models::NewRun& plan, const base::List& routes,
               const std::unordered_map<std::string, std::size_t>& positions) {
  for (const base::Value& route : routes) {
    if (!route.is_map()) {
      throw base::type_error("A route of the playbook is no map but {}.", route.type_name());
    }
    const std::size_t source = route_end(route, "sourceStep", positions);
    plan.links.emplace_back(source, route_end(route, "targetStep", positions));
  }
}

// The whole run in memory; nothing is stored yet.
models::NewRun plan_run(const ReadContext& context, io::Connection& db,
                        const base::Value& definition, std::optional<models::StepId> parent_step) {
  if (!definition.is_map()) {
    throw base::type_error("A playbook definition is a map, not {}.", definition.type_name());
  }
  if (!definition.contains("name")) {
    kLog.warning("Missing value name");
    throw missing_value("name");
  }
  if (!definition.contains("@id")) {
    kLog.warning("Missing value id");
    throw missing_value("id");
  }
  const std::string name = text_entry(definition, "name", "playbook's");
  const std::string template_iri = text_entry(definition, "@id", "playbook's");

  models::NewRun plan;
  plan.run = run_of(context, definition, name, template_iri, parent_step);
  const base::Time wf_modified = version_time(definition);
  const base::Value* initial_step_iri = definition.find("triggerStep");
  if (initial_step_iri == nullptr) {
    kLog.warning("Missing initial step");
    throw base::Error("MissingInitialStep", "Missing initial step");
  }
  kLog.info("Initial step iri {}", initial_step_iri->text());
  plan.layout = models::WFMetadata{
      .template_iri = template_iri,
      .wf_modified = wf_modified,
      .metadata = workflow_layout(definition, *initial_step_iri),
  };

  std::optional<OwnExpansion> own;
  const Render render = [&](base::Value& env, const std::string& text) {
    if (context.expansion != nullptr) return environment::expand(*context.expansion, env, text);
    if (!own) own.emplace(context.services, db);
    return environment::expand(own->expansion, env, text);
  };
  const StepsInput input{
      .initial_step_iri = *initial_step_iri,
      .params_from_env = definition[models::EVAL_INPUT_PARAMS_FROM_ENV].truthy(),
      .wf_args = definition["parameters"],
      .keep_request = context.services.settings.log_request_in_workflow,
      .render = render,
  };
  const base::List& steps = list_entry(definition, "steps");
  const int most = context.services.settings.playbook_max_steps;
  if (most > 0 && steps.size() > static_cast<std::size_t>(most)) {
    throw base::value_error("The playbook has {} steps, more than PLAYBOOK_MAX_STEPS ({}).",
                            steps.size(), most);
  }
  std::unordered_map<std::string, std::size_t> positions;
  add_steps(plan, steps, input, positions);
  add_links(plan, list_entry(definition, "routes"), positions);
  return plan;
}

}  // namespace

models::Run read(const ReadContext& context, io::Connection& db, const base::Value& definition,
                 std::optional<models::StepId> parent_step) {
  return read(context, db, definition.deep_copy(), parent_step);
}

models::Run read(const ReadContext& context, io::Connection& db, base::Value&& definition,
                 std::optional<models::StepId> parent_step) {
  models::NewRun plan = plan_run(context, db, definition, parent_step);
  if (context.complete) {
    context.complete(plan.run);
    for (models::Step& step : plan.steps) step.task_id = plan.run.task_id;
  }
  models::Run run = models::store_new_run(db, std::move(plan));
  kLog.info("read playbook {} into run {} with {} steps", run.workflow().template_iri.value_or(""),
            run.id(), run.steps().size());
  return run;
}

models::Run& read(const ReadContext& context, models::Family& family, const base::Value& definition,
                  std::optional<models::StepId> parent_step) {
  return family.adopt(read(context, family.db(), definition, parent_step));
}

}  // namespace workflow::reader
