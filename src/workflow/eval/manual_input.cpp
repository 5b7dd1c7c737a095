#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "gantrel/notifier.h"
#include "gantrel/record_api.h"
#include "voskel/outbox.h"
#include "workflow/builtins/arguments.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/flow_steps.h"
#include "workflow/eval/input_email.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/models/workflow_input.h"

// The steps that wait for a person: a manual input (a form or an approval that the run's pending
// inputs list) and a wait on a record that the step creates. The pending input is written by the
// commit that parks the step, so an answer finds either both or neither.
namespace workflow::eval {
namespace {

using base::List;
using base::Map;
using base::Value;
using builtins::StepCall;
using builtins::StepReturn;

constexpr base::Logger kLog("workflow.eval");

constexpr std::string_view kTeams = "/api/3/teams/";

std::int64_t id_argument(const StepCall& call, std::string_view name) {
  const Value& given = call.required(name);
  if (!given.is_integer()) {
    throw base::type_error("The argument '{}' must be an id, not {}.", name, given.type_name());
  }
  return given.as_integer();
}

// A map argument as given, so that what the step writes into it is what the input stores; a new
// empty map when absent or empty.
Value map_argument(const StepCall& call, std::string_view name) {
  const Value& given = call.argument(name);
  if (!given.truthy()) return Map{};
  if (!given.is_map()) throw builtins::wrong_argument(name, "a map", given);
  return given;
}

bool is_false(const Value& value) {
  if (value.is_bool()) return !value.as_bool();
  if (value.is_number()) return value.as_number() == 0;
  return false;
}

// A single owner, a list of them, or a comma text of IRIs, which is stored back as its list.
List owners_under(Value& owner_detail, std::string_view key) {
  const Value given = owner_detail[key];
  if (given.is_text()) {
    std::string compact;
    for (const char c : given.as_text()) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
    }
    List split;
    for (std::string& piece : base::split(compact, ",")) split.emplace_back(std::move(piece));
    owner_detail.set(key, split);
    return split;
  }
  if (given.is_list()) return given.as_list();
  return List{given};
}

std::string owner_iri(const Value& owner) {
  if (owner.is_map()) {
    const Value& iri = owner["iri"];
    const Value& chosen = iri.truthy() ? iri : owner["@id"];
    return chosen.is_text() ? chosen.as_text() : chosen.text();
  }
  return owner.is_text() ? owner.as_text() : owner.text();
}

// A part of a person's name; a missing one is empty.
std::string name_part(const Value& metadata, std::string_view key) {
  const Value& part = metadata.is_map() ? metadata[key] : Value();
  return part.is_null() ? std::string() : part.text();
}

// The display names of the people, actors and teams that the rules engine knows, by IRI.
Map display_names(io::Connection& db, const std::vector<std::string>& iris) {
  std::vector<std::string> people;
  std::vector<std::string> teams;
  for (const std::string& iri : iris) {
    const std::string uuid(base::last_segment(iri));
    if (iri.starts_with(kTeams)) {
      teams.push_back(uuid);
    } else {
      people.push_back(uuid);
    }
  }
  std::map<std::string, std::string> person_names;
  std::map<std::string, std::string> team_names;
  if (!people.empty()) {
    const io::Result rows = db.execute(
        "SELECT uuid, metadata FROM rules_engine_actor WHERE uuid = ANY ($1::text[])", {people});
    for (const io::Row& row : rows) {
      const Value metadata = row["metadata"].json();
      person_names[row["uuid"].text()] =
          name_part(metadata, "firstname") + " " + name_part(metadata, "lastname");
    }
  }
  if (!teams.empty()) {
    const io::Result rows = db.execute(
        "SELECT uuid, metadata FROM rules_engine_team WHERE uuid = ANY ($1::text[])", {teams});
    for (const io::Row& row : rows) {
      const Value name = row["metadata"].json()["name"];
      if (!name.is_null()) team_names[row["uuid"].text()] = name.text();
    }
  }
  Map names;
  for (const std::string& iri : iris) {
    const auto& known = iri.starts_with(kTeams) ? team_names : person_names;
    const auto found = known.find(std::string(base::last_segment(iri)));
    if (found != known.end()) names.set(iri, found->second);
  }
  return names;
}

Value person_object(const std::string& iri, const std::string& name) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : name + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  return Map{{"iri", iri},
             {"firstname", words.empty() ? "" : words[0]},
             {"lastname", words.size() < 2 ? "" : words[1]}};
}

// The named entries of the list move behind the others as display objects.
void show_names(Value& owner_detail, std::string_view key) {
  Value* list = owner_detail.as_map().find(key);
  if (list == nullptr || !list->truthy() || !list->is_list()) return;
  List kept;
  List objects;
  for (const Value& entry : list->as_list()) {
    const Value& name = entry.is_text() ? owner_detail[entry.as_text()] : Value();
    if (!name.truthy()) {
      kept.push_back(entry);
    } else if (key == "assignedToTeam") {
      objects.emplace_back(Map{{"iri", entry}, {"teamname", name}});
    } else {
      objects.push_back(person_object(entry.as_text(), name.text()));
    }
  }
  for (Value& object : objects) kept.push_back(std::move(object));
  *list = Value(std::move(kept));
}

struct Owners {
  std::vector<std::string> iris;
  std::string assignment_type = "none";
  std::string record;
};

// A record IRI that can stand in a signed path as it is: segments of letters, digits and "-._~",
// with no query, no escapes and no way up.
bool is_plain_path(std::string_view iri) {
  if (!iri.starts_with("/api/")) return false;
  std::string_view segments = iri.substr(1);
  if (segments.ends_with('/')) segments.remove_suffix(1);
  for (const std::string& segment : base::split(segments, "/")) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
      if (!plain) return false;
    }
  }
  return true;
}

// Reads the record through the record API as the run's caller, relations expanded.
Value read_record(const StepCall& call, const std::string& iri) {
  if (iri.empty()) {
    throw base::value_error(
        "The manual input is assigned by its record, but it names no record and the run has no "
        "trigger record.");
  }
  if (!is_plain_path(iri)) {
    throw base::value_error(
        "The manual input is assigned by its record, but '{}' is no record IRI such as "
        "/api/3/alerts/<uuid>.",
        base::to_valid_utf8(iri));
  }
  const gantrel::Caller caller{
      .auth_info = call.context.run.workflow().env["auth_info"].deep_copy(),
      .deadline = call.context.deadline};
  gantrel::RecordApi& api = call.context.services.record_api;
  const std::string path = iri + "?$relationships=true&$export=true";
  return call.context.unlocked([&] { return api.make_request(path, "GET", Value(), caller); });
}

Owners resolve_owners(const StepCall& call, Value& owner_detail, std::string record,
                      const Value& env) {
  const Value* linked = call.kwargs.find("isRecordLinked");
  const bool record_linked = linked == nullptr || linked->truthy();
  if (!owner_detail.contains("assignedToRecord") && is_false(owner_detail["isAssigned"]) &&
      record_linked) {
    owner_detail.set("assignedToRecord", true);
    owner_detail.as_map().erase("assignedToPerson");
  }
  Owners owners;
  List chosen;
  if (owner_detail["assignedToPerson"].truthy()) {
    chosen = owners_under(owner_detail, "assignedToPerson");
    owners.assignment_type = "user";
  } else if (owner_detail["assignedToTeam"].truthy()) {
    chosen = owners_under(owner_detail, "assignedToTeam");
    owners.assignment_type = "team";
  } else if (owner_detail["assignedToRecord"].truthy() ||
             owner_detail["assignedToField"].truthy()) {
    const Value& records = env["input"]["records"];
    const Value trigger =
        records.is_list() && !records.as_list().empty() ? records.as_list()[0] : Value();
    const Value& trigger_iri = trigger.is_map() ? trigger["@id"] : Value();
    if (record.empty() && trigger_iri.is_text()) record = trigger_iri.as_text();
    const Value& field = owner_detail["assignedToField"];
    const Value data = trigger_iri.is_text() && record == trigger_iri.as_text() && field.truthy()
                           ? trigger
                           : read_record(call, record);
    if (field.truthy()) {
      const Value& owner = data[field.text()];
      if (!owner.truthy()) {
        throw base::Error("Exception", errors::fill(errors::qk_wf_51, {Value(record)}));
      }
      chosen.push_back(owner);
    } else {
      // The record's owners are its team owners and its user owners, each none when missing.
      for (const std::string_view key : {"owners", "userOwners"}) {
        const Value& listed = data[key];
        if (listed.is_list()) {
          for (const Value& owner : listed.as_list()) chosen.push_back(owner);
        }
      }
    }
  }
  owners.record = std::move(record);
  for (const Value& owner : chosen) owners.iris.push_back(owner_iri(owner));
  owner_detail.as_map().update(display_names(call.context.family.db(), owners.iris));
  show_names(owner_detail, "assignedToPerson");
  show_names(owner_detail, "assignedToTeam");
  return owners;
}

std::optional<base::Time> deadline_of(const Value& timeout) {
  if (!timeout.truthy()) return std::nullopt;
  if (!timeout.is_map()) throw builtins::wrong_argument("timeout", "a map", timeout);
  double seconds = 0;
  for (const auto& [unit, length] :
       {std::pair{"days", 86'400.0}, std::pair{"hours", 3'600.0}, std::pair{"minutes", 60.0}}) {
    const Value& count = timeout[unit];
    if (count.is_null() && !timeout.contains(unit)) continue;
    if (!count.is_number() || !std::isfinite(count.as_number())) {
      throw base::type_error("The timeout's '{}' must be a number, not {}.", unit,
                             count.type_name());
    }
    seconds += count.as_number() * length;
  }
  if (std::abs(seconds) > 100.0 * 366 * 86'400) {
    throw base::value_error("The timeout asks for more than a hundred years.");
  }
  return base::now() + base::Duration(std::llround(seconds * 1e6));
}

// The recipients as the step's arguments rendered them: a comma text is split, its pieces kept as
// they are; a list is taken as it is.
Value recipient_list(const Value& recipients) {
  if (!recipients.is_text()) return recipients.deep_copy();
  List split;
  for (std::string& piece : base::split(recipients.as_text(), ",")) {
    split.emplace_back(std::move(piece));
  }
  return split;
}

std::int64_t epoch_seconds(base::Time time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

Value optional_value(const StepCall& call, std::string_view name) {
  return call.argument(name).deep_copy();
}

// The input as the clients see it.
Map shown(const models::WorkflowInput& input) {
  Map data{{"id", input.id},
           {"record", input.record},
           {"type", input.type},
           {"input", input.input},
           {"owner_details", input.owner_details},
           {"assignment_type", input.assignment_type},
           {"response_mapping", input.response_mapping},
           {"unauthenticated_input", input.unauthenticated_input},
           {"step_id", input.step_id},
           {"timeout", input.timeout ? Value(base::to_iso(*input.timeout)) : Value()},
           {"timeout_details", input.timeout_details},
           {"agent_id", input.agent_id},
           {"external_channel_list", input.external_channel_list},
           {"inline_channel_list", input.inline_channel_list},
           {"is_approval", input.is_approval}};
  if (!input.owners.empty()) data.set("owners", Value(input.owners));
  return data;
}

StepReturn manual_input(StepCall& call) {
  kLog.info("Executing Manual input step");
  const models::StepId step_id{id_argument(call, "step_id")};
  const models::RunId run_id{id_argument(call, "wf_id")};
  const Value env = call.env().is_map() ? call.env() : Value(Map{});
  Value owner_detail = map_argument(call, "owner_detail");
  Value form = map_argument(call, "input");
  const Value response_mapping = map_argument(call, "response_mapping");
  const std::string record = builtins::optional_text(call, "record", "");
  const std::string type = builtins::optional_text(call, "type", "");
  const bool unauthenticated = call.argument("unauthenticated_input").truthy();

  Owners owners = resolve_owners(call, owner_detail, record, env);
  const Value& timeout = call.argument("timeout");
  const std::optional<base::Time> deadline = deadline_of(timeout);
  models::Family& family = call.context.family;
  family.run(run_id);
  const Value& bot_context = env["bot_context"];
  if (bot_context.truthy()) form.set("bot_context", bot_context);

  const Value agent = call.argument("agent_id");
  models::WorkflowInput input{
      .workflow = run_id,
      .record = owners.record,
      .type = type,
      .input = form,
      .owners = std::move(owners.iris),
      .owner_details = owner_detail,
      .assignment_type = owners.assignment_type,
      .response_mapping = response_mapping,
      .unauthenticated_input = unauthenticated,
      .step_id = step_id,
      .timeout = deadline,
      .timeout_details = timeout.deep_copy(),
      .agent_id = agent.is_null() ? std::nullopt : std::optional(agent.text()),
      .external_channel_list = optional_value(call, "external_channel_list"),
      .inline_channel_list = optional_value(call, "inline_channel_list"),
      .is_approval = call.argument("is_approval").truthy(),
  };
  input.id = models::reserve_input_id(family.db());
  family.stage_write(models::insert_with_id(input));

  const Value& websocket = env["request"]["headers"]["websocket-sessionid"];
  const Value notification_data = Map{{"newData", shown(input)}, {"oldData", Map{}}};
  family.stage(voskel::OutboxEntry::of(gantrel::Notifier::manual_input({
      .input_id = input.id.value,
      .workflow_id = run_id.value,
      .record = input.record,
      .operation = "Create",
      .data = notification_data,
      .websocket_id = websocket.is_text() ? std::optional(websocket.as_text()) : std::nullopt,
  })));
  const Value& recipients = input.owner_details["emailRecipients"];
  if (unauthenticated && recipients.truthy()) {
    InputEmail email{.input_id = input.id.value,
                     .workflow_id = run_id.value,
                     .recipients = recipient_list(recipients),
                     .expiry = deadline ? std::optional(epoch_seconds(*deadline)) : std::nullopt,
                     .auth_info = env["auth_info"].deep_copy(),
                     .base_uri = env["request"]["baseUri"].is_text()
                                     ? env["request"]["baseUri"].as_text()
                                     : std::string(),
                     .notification_data = notification_data.deep_copy(),
                     .agent_id = agent.deep_copy()};
    // The input is stored and announced before anyone is mailed a link to it.
    family.commit_or_stop();
    gantrel::RecordApi& api = call.context.services.record_api;
    std::string host = default_link_host(family.db(), email);
    call.context.unlocked([&] {
      host = input_link_host(api, email, std::move(host), call.context.deadline);
      return request_input_email(api, email, host, call.context.deadline);
    });
  }
  return builtins::StepOutcome{.result = Map{{"wfinput_id", input.id}, {"record", input.record}},
                               .awaiting = true};
}

// Creates the record that someone answers, such as an approval, and waits until they have.
StepReturn wait_for_record(StepCall& call) {
  const std::string& collection = builtins::required_text(call, "collection");
  if (collection.empty() || base::contains(collection, "://") || base::contains(collection, "?")) {
    throw base::value_error(
        "The argument 'collection' must be a path of the record API, such as /api/3/approvals, "
        "not '{}'.",
        collection);
  }
  const std::string path = collection.front() == '/' ? collection : "/" + collection;
  const Value& resource = call.required("resource");
  if (!resource.is_map()) throw builtins::wrong_argument("resource", "a map", resource);
  const gantrel::Caller caller{
      .auth_info = call.context.run.workflow().env["auth_info"].deep_copy(),
      .deadline = call.context.deadline};
  gantrel::RecordApi& api = call.context.services.record_api;
  const Value sent = resource.deep_copy();
  Value created =
      call.context.unlocked([&] { return api.make_request(path, "POST", sent, caller); });
  kLog.info("a step waits for the record {} that it created in {}", created["@id"].text(), path);
  return builtins::StepOutcome{.result = std::move(created), .awaiting = true};
}

}  // namespace

void add_manual_input_steps(builtins::FunctionTable& table) {
  table.add(
      {.key = "manual_input",
       .name = "manual_input",
       .label = "Manual WF Input",
       .description = " This task will save input details of respective workflow into "
                      "database\n\n:param str record: Reocrd IRI\n\n:param str input: Input "
                      "schema\n\n:return: Saving data into database\n:rtype: Any",
       .parameters = {{"record", Value(""), "The IRI of the record that the input is about."},
                      {"type", Value(""), "The kind of input."},
                      {"unauthenticated_input", Value(false),
                       "Whether the input may be answered without a login."},
                      {"input", Value(Map{}), "The form shown to the person."},
                      {"owner_detail", Value(Map{}), "Who may answer."},
                      {"response_mapping", Value(Map{}), "How the answer maps onto the run."},
                      {"timeout", Value(), "Days, hours and minutes until the input expires."}},
       .function = manual_input});
  for (const std::string_view key : {"wait", "approval"}) {
    table.add({.key = std::string(key),
               .name = "wait",
               .label = std::nullopt,
               .description = "Creates a record, such as an approval, and waits until it is "
                              "answered.\n\n:param str collection: Where the record is created\n"
                              ":param dict resource: The record",
               .parameters = {{"collection", std::nullopt, "The record API path to create in."},
                              {"resource", std::nullopt, "The record to create."}},
               .function = wait_for_record});
  }
}

}  // namespace workflow::eval
