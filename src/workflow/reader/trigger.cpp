#include "workflow/reader/trigger.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "workflow/utility/trigger_records.h"

namespace workflow::reader {
namespace {

constexpr base::Logger kLog("workflow.reader");

// The trigger type of a request that an API call made.
constexpr std::string_view kApiCallTrigger = "halvenor.api_call";

// The characters of a parameter name that its template holds as they are.
constexpr std::string_view kPlainCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_- ";

// What moves from the trigger step's arguments into the run environment, in this order.
constexpr std::array<std::string_view, 4> kMovedKeys = {"request", "previous", "resource",
                                                        "currentUser"};

// The map that `holder` keeps under `key`, shared; a new empty map in place of anything else.
base::Value map_or_empty(const base::Value& holder, std::string_view key) {
  const base::Value* found = holder.find(key);
  return found != nullptr && found->is_map() ? *found : base::Value(base::Map{});
}

// Makes sure that `holder` keeps a set map under `key`, and gives it.
base::Value set_map(base::Value& holder, std::string_view key) {
  const base::Value* found = holder.find(key);
  if (found == nullptr || !found->is_map() || !found->truthy()) holder.set(key, base::Map{});
  return holder[key];
}

// The parameter names that a list holds, or a map by its keys. Entries that are no text name no
// parameter.
std::vector<std::string> parameter_names(const base::Value& names) {
  std::vector<std::string> found;
  if (names.is_map()) {
    for (const auto& [name, value] : names.as_map()) found.push_back(name);
  } else {
    for (const base::Value& name : names.items()) {
      if (name.is_text()) found.push_back(name.as_text());
    }
  }
  return found;
}

void fill_parameters(base::Value& params, base::Value& env, const base::Value& names, bool from_env,
                     const Render& render) {
  for (const std::string& name : parameter_names(names)) {
    params.set(name, render(env, parameter_template(name, from_env)));
  }
}

// A user as a request names one: a map by its "@id", anything else as it is.
std::optional<std::string> user_of(const base::Value& user) {
  const base::Value& named = user.is_map() ? user["@id"] : user;
  if (named.is_null()) return std::nullopt;
  return named.text();
}

// Who runs the playbook: the run-by header, else the user who changed the trigger record, else
// the current user of the request; the empty text when none is set.
std::optional<std::string> run_by_user(const base::Value& request) {
  const base::Value& header = map_or_empty(request, "headers")["X-RUNBYUSER"];
  if (header.truthy()) return header.text();
  const base::Value& data = request["data"];
  if (data.is_map() && data["modifyUser"].truthy()) return user_of(data["modifyUser"]);
  if (request["currentUser"].truthy()) return user_of(request["currentUser"]);
  return std::string();
}

// Drops what a run need not keep of its trigger request: the data's records, or else the data,
// and the body.
void trim_request(base::Value& request) {
  if (!request.is_map()) return;
  base::Map& entries = request.as_map();
  base::Value data = map_or_empty(request, "data");
  if (data.contains("records")) {
    data.as_map().erase("records");
  } else {
    entries.erase("data");
  }
  entries.erase("body");
}

std::vector<std::string> record_iris(const base::List& records) {
  std::vector<std::string> iris;
  for (const base::Value& record : records) {
    const base::Value* iri = record.is_map() ? record.find("@id") : nullptr;
    if (iri != nullptr && iri->is_text()) iris.push_back(iri->as_text());
  }
  return iris;
}

}  // namespace

void prepare_trigger(models::Workflow& run, const TriggerInput& trigger, const Render& render) {
  base::Value& env = run.env;
  base::Value& args = trigger.args;
  base::Value input = set_map(env, "input");
  base::Value params = set_map(input, "params");
  const base::Value request = map_or_empty(args, "request");

  if (trigger.params_from_env) {
    if (trigger.wf_args.truthy()) fill_parameters(params, env, trigger.wf_args, true, render);
  } else if (request["data"].is_map() && request["data"].truthy() &&
             args["step_variables"].truthy()) {
    const base::Value& named =
        map_or_empty(map_or_empty(args, "step_variables"), "input")["params"];
    const base::Value& names = named.truthy() ? named : trigger.wf_args;
    if (names.truthy()) fill_parameters(params, args, names, false, render);
  }

  const base::List records = utility::get_record_obj_from_request(
      trigger.params_from_env ? map_or_empty(env, "request") : request);
  if (!records.empty() || !input["records"].truthy()) input.set("records", records);

  if (map_or_empty(request, "headers")["X-TRIGGERTYPE"] == base::Value(kApiCallTrigger)) {
    input.set("params", base::Map{{"api_body", request.get_or("data", base::Map{})},
                                  {"api_params", request.get_or("query", base::Map{})}});
  }

  kLog.info("Assigning records associated with playbook to workflow object");
  run.records = record_iris(records);
  kLog.info("Assigning user information by whom this playbook is triggered");
  run.user = run_by_user(request);

  if (!trigger.keep_request) {
    if (base::Value* stored = args.as_map().find("request")) trim_request(*stored);
  }
  for (const std::string_view key : kMovedKeys) {
    if (std::optional<base::Value> moved = args.as_map().erase(key)) env.set(key, *moved);
  }
}

std::string parameter_template(std::string_view name, bool from_env) {
  std::string literal;
  for (std::size_t position = 0; position < name.size();) {
    const char byte = name[position];
    if (kPlainCharacters.find(byte) != std::string_view::npos) {
      literal += byte;
      ++position;
      continue;
    }
    // Everything else as its code point, so that no quote, brace, backslash or dot of the name
    // reaches the template's text.
    const char32_t code = base::next_code_point(name, position);
    literal += code > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<std::uint32_t>(code))
                             : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code));
  }
  return std::string(from_env ? "{{ vars[\"" : "{{ vars.request.data[\"") + literal + "\"] }}";
}

}  // namespace workflow::reader
