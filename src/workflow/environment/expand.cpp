#include "workflow/environment/expand.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/literal.h"
#include "base/log.h"
#include "base/text.h"
#include "io/postgres.h"
#include "workflow/environment/dynamic_variable.h"
#include "workflow/environment/jinja_guard.h"
#include "workflow/environment/picklist.h"
#include "workflow/environment/rewriting.h"
#include "workflow/environment/template_check.h"

namespace workflow::environment {
namespace {

constexpr base::Logger kLog("workflow.environment");

// ---- Typing a rendered text ----

// Whether the text may read as JSON or as a literal at all: what begins with another letter, or
// is empty, is a text, and costs no parse.
bool may_be_value(std::string_view text) {
  const std::size_t first = text.find_first_not_of(base::kWhitespace);
  if (first == std::string_view::npos) return false;
  const char c = text[first];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return std::string_view("tfnTFN").find(c) != std::string_view::npos;
  }
  return true;
}

// The value that a rendered text reads as: JSON, control characters allowed; else a literal of a
// kind that MUST_EVAL_DATA_TYPES lists. Empty when the text stays a text. NaN, the infinities,
// numbers out of range and whole numbers beyond 64 bits read as neither, so that what is stored
// can be stored.
std::optional<base::Value> typed(const base::Settings& settings, std::string_view rendered) {
  if (!may_be_value(rendered)) return std::nullopt;
  if (auto json = base::try_parse_json(
          rendered,
          {.control_characters = true, .exact_integers = true, .max_depth = base::kMaxDepth})) {
    return json;
  }
  // A literal begins at the first character.
  if (rendered.front() == ' ' || rendered.front() == '\t') return std::nullopt;
  auto literal = base::try_parse_literal(rendered);
  const auto& kinds = settings.must_eval_data_types;
  if (literal && std::find(kinds.begin(), kinds.end(), literal->kind()) != kinds.end()) {
    return literal;
  }
  return std::nullopt;
}

// ---- The names a template sees ----

// The rendered values of the global variables that the text names, null for a name that has
// none. Each value is rendered against the context as it stands, which has no global variables
// yet.
base::Map global_variables(const Expansion& expansion, const std::string& text,
                           const base::Map& context) {
  base::Map values;
  const std::vector<std::string> names = macro_references(text);
  if (names.empty()) return values;
  io::Database::Lease lease;
  io::Connection* db = expansion.db;
  if (db == nullptr) {
    lease = expansion.services.database.acquire();
    db = lease.get();
  }
  for (const std::string& name : names) {
    std::optional<DynamicVariable> variable = find_dynamic_variable(*db, name);
    if (!variable) {
      values.set(name, nullptr);
      continue;
    }
    std::string value = std::move(variable->value);
    check_template(expansion.services.settings, value);
    if (base::contains(value, "arrow.") && base::contains(value, ".timestamp")) {
      value = handle_arrow_timestamp(value);
    }
    // A value without markup is taken as it is stored, line breaks and all, unlike a text of
    // the playbook, which reads as the engine renders it.
    if (jinja::is_template(value)) {
      value = jinja_exceptions_handler(expansion.jinja, value, context, {expansion.deadline});
    }
    values.set(name, std::move(value));
  }
  return values;
}

// A picklist from the record API, with the family's mutex released meanwhile.
base::Value fetch_picklist(const Expansion& expansion, const PicklistReference& reference) {
  const base::Value* item = reference.item ? &*reference.item : nullptr;
  if (expansion.family_mutex == nullptr) {
    return picklist(expansion.services.record_api, reference.list, item, expansion.deadline);
  }
  expansion.family_mutex->unlock();
  const struct Relock {
    std::mutex& mutex;
    ~Relock() { mutex.lock(); }
  } relock{*expansion.family_mutex};
  return picklist(expansion.services.record_api, reference.list, item, expansion.deadline);
}

// {list: items}, or {list: {item: the item}}, for the picklist block of the text.
std::optional<base::Map> picklist_values(const Expansion& expansion, const std::string& text) {
  const std::optional<PicklistReference> reference = picklist_reference(text);
  if (!reference) return std::nullopt;
  base::Value fetched = fetch_picklist(expansion, *reference);
  base::Map values;
  if (!reference->item) {
    values.set(reference->list.as_text(), std::move(fetched));
  } else {
    values.set(reference->list.as_text(), base::Map{{reference->item->as_text(), fetched}});
  }
  return values;
}

base::Map template_context(const Expansion& expansion, const base::Value& env,
                           const std::string& text, const models::Run* run,
                           const base::Value* loop_item) {
  base::Map context{{"vars", env}};
  if (loop_item != nullptr) context.set("dqv_loop_item", *loop_item);
  if (run != nullptr) {
    const StepReferences references = step_references(text);
    if (!references.empty()) context.set("dqv_steps_result", steps_result(references, *run));
  }
  const base::Value globals = global_variables(expansion, text, context);
  context.set("macro", globals);
  context.set("globalVars", globals);
  if (auto picklists = picklist_values(expansion, text)) {
    context.set("picklist", std::move(*picklists));
  }
  return context;
}

// ---- The walk ----

// A text without markup renders as the engine renders it, its line breaks normalised: it is
// neither rewritten nor compiled, yet typed as the same text with markup would be.
base::Value expand_string(const Expansion& expansion, const base::Value& env,
                          const base::Value& string, const models::Run* run,
                          const base::Value* loop_item) {
  const std::string& source = string.as_text();
  // Never the text itself: arguments hold passwords.
  kLog.info("Expand string of {} characters", source.size());
  if (env.is_map() && !env.contains("request")) {
    base::Value(env).as_map().set("request", base::Map{});
  }
  const base::Settings& settings = expansion.services.settings;
  check_template(settings, source);
  if (!jinja::is_template(source)) {
    std::optional<std::string> rendered = jinja::normalise_line_breaks(source);
    if (!rendered) return typed(settings, source).value_or(string);
    if (auto value = typed(settings, *rendered)) return std::move(*value);
    return std::move(*rendered);
  }
  const std::string text = format_string(env, source);
  const base::Map context = template_context(expansion, env, text, run, loop_item);
  std::string rendered =
      jinja_exceptions_handler(expansion.jinja, text, context, {expansion.deadline});
  if (auto value = typed(settings, rendered)) return std::move(*value);
  return rendered;
}

base::Value walk(const Expansion& expansion, const base::Value& env, const base::Value& obj,
                 const models::Run* run, const base::Value* loop_item) {
  switch (obj.kind()) {
    case base::Value::Kind::map: {
      const base::DepthGuard depth;
      base::Map expanded;
      for (const auto& [key, value] : obj.as_map()) {
        expanded.set(key, walk(expansion, env, value, run, loop_item));
      }
      return expanded;
    }
    case base::Value::Kind::list: {
      const base::DepthGuard depth;
      base::List expanded;
      expanded.reserve(obj.as_list().size());
      for (const base::Value& item : obj.as_list()) {
        expanded.push_back(walk(expansion, env, item, run, loop_item));
      }
      return expanded;
    }
    case base::Value::Kind::text: return expand_string(expansion, env, obj, run, loop_item);
    default: return obj;
  }
}

}  // namespace

std::unique_ptr<jinja::Environment> make_jinja_environment(const Services& services) {
  const auto memory = static_cast<std::size_t>(services.settings.template_memory_limit);
  auto engine =
      std::make_unique<jinja::Environment>(jinja::Limits{.max_memory = memory * 1024 * 1024});
  engine->add_filter(
      "picklist",
      [&api = services.record_api](const base::Value& list, const jinja::Args& args) {
        const base::Value* item =
            args.positional.empty() ? args.keyword("item") : &args.positional.front();
        return picklist(api, list, item);
      },
      true);
  return engine;
}

base::Value expand(const Expansion& context, const base::Value& env, const base::Value& obj,
                   const models::Run* run, const base::Value* loop_item) {
  if (!env.truthy()) return obj;
  return walk(context, env, obj, run, loop_item);
}

}  // namespace workflow::environment
