#include "workflow/tasks/input_answer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "gantrel/audit.h"
#include "gantrel/notifier.h"
#include "voskel/outbox.h"
#include "voskel/task.h"
#include "voskel/task_queue.h"
#include "workflow/environment/expand.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/function_map.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/models/workflow_input.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/exception.h"
#include "workflow/utility/record_keys.h"
#include "workflow/utility/run_values.h"
#include "workflow/utility/skipping.h"

namespace workflow::tasks {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using Outcome = Answered::Outcome;

constexpr base::Logger kLog("workflow.tasks");
// An answer waits this long for the evaluator that still holds the run.
constexpr auto kFamilyPatience = std::chrono::seconds(30);
constexpr std::string_view kGone =
    "The linked playbook is either no longer active or has already been resumed.";

// Whether the caller is one of the input's owners: named, or in an owning team. The service
// itself (no user) passes, as does anyone for a public or unauthenticated input. A team that this
// service has no copy of is left to the platform, which signed the request.
bool may_answer(io::Connection& db, const models::WorkflowInput& input, const std::string& user) {
  const std::vector<std::string> me = models::owner_names_of(user);
  if (me.empty() || input.owners.empty() || input.unauthenticated_input) return true;
  const std::string uuid = models::person_of(user);
  std::vector<std::string> teams;
  for (const std::string& owner : input.owners) {
    if (base::is_one_of(owner, me)) return true;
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

Answered refused(Outcome outcome, std::string message) {
  return {.outcome = outcome, .task_id = {}, .message = std::move(message)};
}

// The message of a step's failure, out of its envelope when it has one.
std::string failure_text(const utility::QKWorkflowException& failure) {
  const std::optional<Value> envelope = base::try_parse_json(failure.message());
  if (envelope && (*envelope)["message"].is_text()) return (*envelope)["message"].as_text();
  return failure.message();
}

// What the step keeps of the answer.
Map answer_result(io::Connection& db, const InputAnswer& answer) {
  const Value& body = answer.body;
  Map result;
  if (body.contains("approved")) {
    result.set("approved", body["approved"]);
  } else {
    result.set("input", body["input"]);
  }
  add_caller(db, result, answer.caller);
  result.set("datetime", base::format_time("%m/%d/%Y, %H:%M:%S", base::now()));
  return result;
}

void set_env_result(models::Run& run, const InputAnswer& answer) {
  Value& env = run.workflow().env;
  if (!env.is_map()) env = Map{};
  if (!answer.body.as_map().empty()) env.set("result", answer.body.deep_copy());
  run.workflow().save({models::RunField::env});
}

// The next steps that the answer's "step_iri" does not name are skipped.
void skip_untaken(models::Run& run, const models::Step& step, const InputAnswer& answer) {
  const Value& step_iri = answer.body["step_iri"];
  std::vector<models::Step*> skipped;
  for (models::Step* next : run.next_steps(step)) {
    if (next->status == Status::incipient && Value(next->template_iri) != step_iri) {
      skipped.push_back(next);
    }
  }
  utility::skip_decision_or_input(run, skipped, step.id);
}

// A loop that asks for one item at a time keeps its position in its "for_each" while it waits.
std::optional<std::int64_t> items_left(const models::Step& step) {
  const Value& loop = step.args["for_each"];
  if (!loop.is_map() || !loop.contains("start_index")) return std::nullopt;
  const std::int64_t next = loop["start_index"].to_integer().value_or(0);
  const std::int64_t count = loop["loop_items_len"].to_integer().value_or(0);
  return std::max<std::int64_t>(count - next, 0);
}

// Stores the answer's result on the step and the run, and skips the branches that the answer does
// not take.
void take_answer(const Services& services, models::Family& family, models::Run& run,
                 models::Step& step, const InputAnswer& answer, Value result) {
  set_env_result(run, answer);
  step.result = std::move(result);
  step.completed = base::now();
  step.save();
  if (step.args["step_variables"].truthy()) {
    const std::unique_ptr<jinja::Environment> jinja = environment::make_jinja_environment(services);
    const eval::Engine engine{.services = services,
                              .family = family,
                              .functions = eval::function_map(),
                              .jinja = *jinja,
                              .deadline = voskel::soft_deadline(services.settings)};
    eval::step_variables(engine, run, step, step.result, Value(Map{}), false);
  }
  // Until a step behind it ends, the answer is the last result of the run: a child run that ends
  // here hands it to its calling step, not the placeholder of its wait.
  run.workflow().result = step.result;
  run.workflow().save({models::RunField::env, models::RunField::result});
  skip_untaken(run, step, answer);
  step.set_status(Status::finished);
  run.workflow().set_status(Status::active);
}

bool is_loop(const models::Step& step) {
  const Value& loop = step.args["for_each"];
  return loop.is_map() && !loop.as_map().empty();
}

// The answer is the result of the item that asked for it. A loop in sequence then goes on with
// the items after it, and ends as any loop does after the last one; a loop in parallel ends,
// with its items' results, once its last waiting item is answered. Says whether the run goes on.
bool take_item_answer(const Services& services, models::Family& family, models::Run& run,
                      models::Step& loop, const models::WorkflowInput& input,
                      const InputAnswer& answer) {
  const std::vector<models::Step*> iterations = family.iterations(loop);
  std::vector<models::Step*> waiting;
  for (models::Step* iteration : iterations) {
    if (iteration->status == Status::awaiting) waiting.push_back(iteration);
  }
  // The item whose result names the input; the one that waits, for a loop in sequence.
  const auto named = std::ranges::find_if(waiting, [&](const models::Step* iteration) {
    return iteration->result["wfinput_id"] == Value(input.id);
  });
  models::Step* asked = named != waiting.end() ? *named
                        : waiting.empty()      ? nullptr
                                               : waiting.front();
  const bool others_wait = waiting.size() > (asked != nullptr ? 1U : 0U);
  const Map result = answer_result(family.db(), answer);
  if (asked != nullptr) {
    asked->result = result;
    asked->status = Status::finished;
    asked->completed = base::now();
    asked->save();
  }
  if (const std::optional<std::int64_t> left = items_left(loop)) {
    set_env_result(run, answer);
    if (*left == 0) skip_untaken(run, loop, answer);
    loop.set_status(Status::active);
    run.workflow().set_status(Status::active);
    return true;
  }
  if (others_wait) {
    set_env_result(run, answer);
    return false;
  }
  List results;
  for (const models::Step* iteration : iterations) {
    // An item whose condition did not hold has no result.
    if (iteration->result.truthy()) results.push_back(iteration->result);
  }
  take_answer(services, family, run, loop, answer, Value(std::move(results)));
  return true;
}

// The removal of the input, the audit, the clients' notification and the continuation, staged
// with the answer's commit.
std::string stage_continuation(const Services& services, models::Family& family, models::Run& run,
                               const models::WorkflowInput& input, const InputAnswer& answer,
                               bool goes_on) {
  family.stage_write({"DELETE FROM workflow_workflowinput WHERE id = $1", {input.id}});
  Map audit{{"user_id", answer.caller}, {"record", input.record}};
  utility::audit_info(run.workflow()).fill(audit);
  audit.set("data", answer.body.deep_copy());
  audit.set("source", answer.source);
  family.stage(voskel::OutboxEntry::of(gantrel::Audit::message("manual_input_resume", audit)));
  family.stage(voskel::OutboxEntry::of(gantrel::Notifier::manual_input({
      .input_id = input.id.value,
      .workflow_id = run.id().value,
      .record = input.record,
      .operation = "Delete",
      .data = Map{{"newData", Map{}}, {"oldData", models::serialized(input)}},
      .websocket_id = std::nullopt,
  })));
  std::string task_id = run.workflow().task_id.value_or("");
  if (!goes_on) return task_id;
  family.stage(services.tasks.stage(continuation_of(services, run.workflow(), task_id)));
  return task_id;
}

}  // namespace

Answered answer_input(const Services& services, models::RunId run_id, InputAnswer answer) {
  if (!answer.body.is_map()) answer.body = Map{};
  const std::unique_ptr<models::Family> family =
      models::Family::open(services.database, run_id, kFamilyPatience, &services.outbox);
  if (!family) return refused(Outcome::busy, "The playbook is busy; try again in a moment.");
  const std::scoped_lock held(family->mutex());
  models::Run& run = family->run(run_id);
  const std::string already = errors::fill(errors::qk_wf_48, {Value(run.workflow().name)});

  // Everything is checked before anything is written.
  const std::optional<std::int64_t> step_id = utility::plain_id_in(answer.body["step_id"]);
  models::Step* step = step_id ? run.find_step(models::StepId{*step_id}) : nullptr;
  if (step == nullptr && step_id &&
      !family->db().execute("SELECT 1 FROM workflow_step WHERE id = $1", {*step_id}).empty()) {
    // A step of another run: its answer must not reach this one.
    return refused(Outcome::elsewhere, already);
  }
  if (step == nullptr || step->status != Status::awaiting || step->func != "manual_input") {
    return refused(Outcome::gone, std::string(kGone));
  }
  const std::optional<std::int64_t> input_id = utility::plain_id_in(answer.manual_input_id);
  const std::optional<models::WorkflowInput> input =
      input_id ? models::find_input(family->db(), models::InputId{*input_id}) : std::nullopt;
  if (!input || input->workflow != run.id() || input->step_id != step->id) {
    return refused(Outcome::elsewhere, already);
  }
  if (!may_answer(family->db(), *input, answer.user)) {
    return refused(Outcome::not_owner, "You are not an owner of this input.");
  }

  bool goes_on = true;
  try {
    if (is_loop(*step)) {
      goes_on = take_item_answer(services, *family, run, *step, *input, answer);
    } else {
      take_answer(services, *family, run, *step, answer, answer_result(family->db(), answer));
    }
  } catch (const utility::QKWorkflowException& failure) {
    // The family is dropped uncommitted, as the answer found it.
    return refused(Outcome::unrenderable, failure_text(failure));
  }
  const std::string task_id = stage_continuation(services, *family, run, *input, answer, goes_on);
  if (family->commit() == models::Family::Commit::stopped) {
    return refused(Outcome::gone, std::string(kGone));
  }
  kLog.info("run {} resumed with the answer to input {}", run.id().value, input->id.value);
  return {.outcome = Outcome::resumed, .task_id = task_id, .message = {}};
}

}  // namespace workflow::tasks
