#include "workflow/views/input_resume.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "voskel/outbox.h"
#include "voskel/task_queue.h"
#include "workflow/environment/expand.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/function_map.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/models/workflow_input.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/skipping.h"

// The answer to a pending manual input: under the family's lock, so that of two answers exactly
// one continues the run, and one that comes while the step is still parking waits for it; every
// write of the answer, the removal of the input and the queued continuation go out in one commit.
namespace workflow::views {
namespace {

using base::Map;
using base::Value;
using models::Status;

constexpr base::Logger kLog("workflow.views");
// An answer waits this long for the evaluator that still holds the run.
constexpr auto kFamilyPatience = std::chrono::seconds(30);
constexpr std::string_view kResumed = "Awaiting Playbook resumed successfully.";
constexpr std::string_view kGone =
    "The linked playbook is either no longer active or has already been resumed.";

std::optional<std::int64_t> id_in(const Value& value) {
  if (value.is_integer()) return value.as_integer();
  if (value.is_text()) {
    std::int64_t id = 0;
    const std::string& text = value.as_text();
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (failure == std::errc() && end == text.data() + text.size()) return id;
  }
  return std::nullopt;
}

std::string header_or(const rest::Request& request, std::string_view name, std::string fallback) {
  const std::optional<std::string_view> value = request.header(name);
  return value && !value->empty() ? std::string(*value) : std::move(fallback);
}

// Whether the caller is one of the input's owners: named, or in an owning team. The service
// itself (no user) passes, as does anyone for a public or unauthenticated input. A team that this
// service has no copy of is left to the platform, which signed the request.
bool may_answer(io::Connection& db, const models::WorkflowInput& input, const std::string& user) {
  if (user.empty() || input.owners.empty() || input.unauthenticated_input) return true;
  const std::string uuid(base::last_segment(user));
  std::vector<std::string> teams;
  for (const std::string& owner : input.owners) {
    if (owner == user || base::last_segment(owner) == uuid) return true;
    if (owner.starts_with("/api/3/teams/")) teams.emplace_back(base::last_segment(owner));
  }
  if (teams.empty()) return false;
  const io::Result found = db.execute(
      "SELECT (SELECT count(*) FROM rules_engine_team WHERE uuid = ANY ($1::text[])) AS known, "
      "EXISTS (SELECT 1 FROM rules_engine_team_users WHERE team_id = ANY ($1::text[]) "
      "AND actor_id = $2) AS member",
      {teams, uuid});
  return found[0]["member"].boolean() ||
         found[0]["known"].integer() < static_cast<std::int64_t>(teams.size());
}

// A part of a person's name; a missing one is empty.
std::string name_part(const Value& metadata, std::string_view key) {
  const Value& part = metadata.is_map() ? metadata[key] : Value();
  return part.is_null() ? std::string() : part.text();
}

// {"userid", "username"} of a caller whom the rules engine knows.
void add_caller(io::Connection& db, Map& result, const std::string& caller) {
  if (caller.empty()) return;
  const io::Result rows = db.execute("SELECT metadata FROM rules_engine_actor WHERE uuid = $1",
                                     {std::string(base::last_segment(caller))});
  if (rows.empty()) return;
  const Value metadata = rows[0]["metadata"].json();
  result.set("userid", caller);
  if (!metadata.is_map()) {
    result.set("username", Value());
  } else if (metadata["@type"] == Value("Person")) {
    result.set("username",
               name_part(metadata, "firstname") + " " + name_part(metadata, "lastname"));
  } else {
    result.set("username", metadata["name"]);
  }
}

}  // namespace

rest::Response wfinput_resume(const Services& services, rest::Request& request) {
  const std::optional<std::int64_t> pk =
      id_in(Value(std::string(request.route_value("pk").value_or(""))));
  if (!pk) throw rest::HttpError(404, "Not found.");
  Value body = request.json();
  if (body.is_null()) body = Map{};
  if (!body.is_map()) throw rest::HttpError(400, "The answer must be a JSON object.");
  const Value manual_input_id = body.as_map().erase("manual_input_id").value_or(Value());
  const std::string caller = header_or(request, "X-User", header_or(request, "X-User-Email", ""));
  const std::string source = header_or(request, "X-Forwarded-For", "Gantrel");

  std::unique_ptr<models::Family> family;
  try {
    family = models::Family::open(services.database, models::RunId{*pk}, kFamilyPatience,
                                  &services.outbox);
  } catch (const base::Error& error) {
    if (error.kind() == "NotFound") throw rest::HttpError(404, "Not found.");
    throw;
  }
  if (!family) {
    throw rest::HttpError(503, "The playbook is busy; try again in a moment.");
  }
  const std::scoped_lock held(family->mutex());
  models::Run& run = family->run(models::RunId{*pk});
  const std::string already = errors::fill(errors::qk_wf_48, {Value(run.workflow().name)});

  // Everything is checked before anything is written.
  const std::optional<std::int64_t> step_id = id_in(body["step_id"]);
  models::Step* step = step_id ? run.find_step(models::StepId{*step_id}) : nullptr;
  if (step == nullptr && step_id &&
      !family->db().execute("SELECT 1 FROM workflow_step WHERE id = $1", {*step_id}).empty()) {
    // A step of another run: its answer must not reach this one.
    return rest::Response::message(already, 400);
  }
  if (step == nullptr || step->status != Status::awaiting || step->func != "manual_input") {
    return rest::Response::message(kGone, 400);
  }
  const std::optional<std::int64_t> input_id = id_in(manual_input_id);
  const std::optional<models::WorkflowInput> input =
      input_id ? models::find_input(family->db(), models::InputId{*input_id}) : std::nullopt;
  if (!input || input->workflow != run.id() || input->step_id != step->id) {
    return rest::Response::message(already, 400);
  }
  if (!may_answer(family->db(), *input, std::string(request.header("X-User").value_or("")))) {
    throw rest::HttpError(403, "You are not an owner of this input.");
  }

  Map result;
  if (body.contains("approved")) {
    result.set("approved", body["approved"]);
  } else {
    result.set("input", body["input"]);
  }
  add_caller(family->db(), result, caller);
  result.set("datetime", base::format_time("%m/%d/%Y, %H:%M:%S", base::now()));

  Value& env = run.workflow().env;
  if (!env.is_map()) env = Map{};
  if (!body.as_map().empty()) env.set("result", body.deep_copy());
  step->result = result;
  step->completed = base::now();
  step->save();
  if (step->args["step_variables"].truthy()) {
    const std::unique_ptr<jinja::Environment> jinja = environment::make_jinja_environment(services);
    const eval::Engine engine{.services = services,
                              .family = *family,
                              .functions = eval::function_map(),
                              .jinja = *jinja,
                              .deadline = {}};
    eval::step_variables(engine, run, *step, step->result, Value(Map{}), false);
  }
  run.workflow().save({models::RunField::env});
  const Value& step_iri = body["step_iri"];
  std::vector<models::Step*> skipped;
  for (models::Step* next : run.next_steps(*step)) {
    if (next->status == Status::incipient && Value(next->template_iri) != step_iri) {
      skipped.push_back(next);
    }
  }
  utility::skip_decision_or_input(run, skipped, step->id);
  step->set_status(Status::finished);
  run.workflow().set_status(Status::active);

  io::Statement removal{"DELETE FROM workflow_workflowinput WHERE id = $1", {input->id}};
  family->stage_write(std::move(removal));
  const Value sent = body.deep_copy();
  family->stage(voskel::OutboxEntry::of(
      gantrel::Audit::message("manual_input_resume", Map{{"user_id", caller},
                                                         {"record", input->record},
                                                         {"wf_iri", run.workflow().template_iri},
                                                         {"wf_name", run.workflow().name},
                                                         {"data", sent},
                                                         {"source", source}})));
  family->stage(voskel::OutboxEntry::of(gantrel::Notifier::manual_input({
      .input_id = input->id.value,
      .workflow_id = run.id().value,
      .record = input->record,
      .operation = "Delete",
      .data =
          Map{{"newData", Map{}}, {"oldData", Map{{"id", input->id}, {"record", input->record}}}},
      .websocket_id = std::nullopt,
  })));
  const std::string task_id = run.workflow().task_id.value_or("");
  voskel::Submission next = tasks::eval_task_submission(run.id(), std::nullopt, task_id);
  if (services.settings.enable_priority) {
    const int priority = run.workflow().priority.value_or(0);
    next.priority = priority != 0 ? priority : services.settings.normal_priority;
  }
  family->stage(services.tasks.stage(std::move(next)));
  if (family->commit() == models::Family::Commit::stopped) {
    return rest::Response::message(kGone, 400);
  }
  kLog.info("run {} resumed with the answer to input {}", run.id().value, input->id.value);
  return rest::Response::json(Map{{"task_id", task_id}, {"message", kResumed}});
}

}  // namespace workflow::views
