#include "workflow/views/resume.h"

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
#include "voskel/outbox.h"
#include "voskel/task.h"
#include "voskel/task_queue.h"
#include "workflow/environment/expand.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/flow.h"
#include "workflow/eval/function_map.h"
#include "workflow/eval/run_exit.h"
#include "workflow/eval/step_execution.h"
#include "workflow/eval/step_run.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/tasks/failure_recording.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/exception.h"
#include "workflow/utility/record_keys.h"
#include "workflow/utility/skipping.h"

// A result delivered from outside a run's own task ends the wait of one of its steps: the answer
// of a peer instance, one iteration of a loop, or a decision.
namespace workflow::views {
namespace {

using base::Map;
using base::Value;
using models::Status;
using models::Step;
using models::StepField;

constexpr base::Logger kLog("workflow.views");
// An answer waits this long for the evaluator that still holds the run.
constexpr auto kFamilyPatience = std::chrono::seconds(30);

// What a step may end with when its result comes from outside.
std::optional<Status> delivered_status(const Value& stated) {
  if (!stated.is_text()) return std::nullopt;
  const std::optional<Status> status = models::parse_status(stated.as_text());
  if (!status || !models::is_in(*status, models::WORKFLOW_COMPLETED_STATUS)) return std::nullopt;
  return status;
}

// The decision of a decision task: "taskdata", a JSON object (or its text) whose
// "decision_taken", when present, is a map.
std::optional<Value> decision_in(const Value& task_data) {
  const Value& data = task_data["taskdata"];
  std::optional<Value> decision;
  if (data.is_text()) {
    decision = base::try_parse_json(data.as_text());
  } else if (data.is_map()) {
    decision = data.deep_copy();
  }
  if (!decision || !decision->is_map()) return std::nullopt;
  const Value* taken = decision->find("decision_taken");
  if (taken != nullptr && !taken->is_null() && !taken->is_map()) return std::nullopt;
  return decision;
}

// The message of a failure: its text's "message" when the text is a JSON object (a failure
// envelope), else the text as it is.
Value message_of(const base::Error& error) {
  const std::optional<Value> parsed = base::try_parse_json(error.what());
  if (parsed && parsed->is_map()) return (*parsed)["message"];
  return error.message();
}

bool fails(Status status) {
  return status == Status::failed || status == Status::terminated || status == Status::skipped;
}

struct Delivery {
  Status status;
  Value result;
  bool announces_files;
  std::optional<std::int64_t> step_id;
  std::optional<std::int64_t> child_step_id;
  std::optional<Value> decision;
};

// Reads the body; throws a 400 for what cannot be used, before anything is read or written.
Delivery read_delivery(rest::Request& request) {
  Value body = request.json();
  if (body.is_null()) body = Map{};
  if (!body.is_map()) throw rest::HttpError(400, "The answer must be a JSON object.");
  const Value stated = body.as_map().erase("remote_status").value_or(Value("finished"));
  const std::optional<Status> status = delivered_status(stated);
  if (!status) {
    throw rest::HttpError(400,
                          "\"remote_status\" must be one of finished, finished_with_error, failed, "
                          "terminated and skipped.");
  }
  Delivery delivery{.status = *status,
                    .result = body["remote_result"].truthy() ? body["remote_result"].deep_copy()
                                                             : body.deep_copy(),
                    .announces_files = !body.as_map().empty(),
                    .step_id = utility::plain_id_in(body["step_id"]),
                    .child_step_id = std::nullopt,
                    .decision = std::nullopt};
  if (body["child_step_id"].truthy()) {
    delivery.child_step_id = utility::plain_id_in(body["child_step_id"]);
    if (!delivery.child_step_id) throw rest::HttpError(400, "\"child_step_id\" is no step id.");
  }
  const Value& task_data = body["task_data"];
  if (task_data.is_map() && task_data["tasktype"] == Value("decision_task")) {
    delivery.decision = decision_in(task_data);
    if (!delivery.decision) {
      throw rest::HttpError(400,
                            "The decision task's \"taskdata\" must be a JSON object whose "
                            "\"decision_taken\" is a map.");
    }
  }
  return delivery;
}

class Resumption {
 public:
  Resumption(const Services& services, models::Family& family, models::Run& run,
             const jinja::Environment& jinja)
      : services_(services),
        family_(family),
        run_(run),
        engine_{.services = services,
                .family = family,
                .functions = eval::function_map(),
                .jinja = jinja,
                .deadline = voskel::soft_deadline(services.settings)} {}

  rest::Response answer(Delivery delivery) {
    models::Workflow& workflow = run_.workflow();
    const std::string already = errors::fill(errors::qk_wf_48, {Value(workflow.name)});
    const std::string resumed = errors::fill(errors::qk_wf_47, {Value(workflow.name)});
    // Only a waiting step of this very run, in a run that still goes on, takes the answer.
    Step* step = delivery.step_id ? run_.find_step(models::StepId{*delivery.step_id}) : nullptr;
    if (step == nullptr || step->status != Status::awaiting ||
        !models::is_in(workflow.status, models::WORKFLOW_RUNNING_STATUS)) {
      return rest::Response::message(already);
    }
    Step* iteration = nullptr;
    std::vector<Step*> iterations = family_.iterations(*step);
    for (Step* each : iterations) {
      const bool named = delivery.child_step_id && each->id.value == *delivery.child_step_id;
      // A peer's answer names no iteration: the one that has waited longest takes it.
      if (named || (!delivery.child_step_id && each->status == Status::awaiting)) {
        iteration = each;
        break;
      }
    }
    if (delivery.child_step_id && (iteration == nullptr || iteration->status != Status::awaiting)) {
      return rest::Response::message(already);
    }

    Status status = delivery.status;
    Value result = std::move(delivery.result);
    Value& env = workflow.env;
    if (!env.is_map()) env = Map{};
    if (delivery.announces_files) eval::update_env_for_files(env, result);
    env.set("result", eval::result_pointer(step->name));
    const bool ignore = step->args["ignore_errors"].truthy();
    if (ignore && status != Status::finished) status = Status::finished_with_error;
    const auto goes_on = [&] {
      return status == Status::finished || status == Status::finished_with_error || ignore;
    };

    if (iteration != nullptr) {
      iteration->result = eval::clean_result(result);
      iteration->status = status;
      iteration->save({StepField::result, StepField::status});
      bool others_wait = false;
      for (const Step* each : iterations) {
        others_wait = others_wait || (each != iteration && each->status == Status::awaiting);
      }
      if (others_wait && goes_on()) {
        workflow.save({models::RunField::env});
        return commit(rest::Response::message(errors::qk_wf_44), already);
      }
      const Value& loop = step->args["for_each"];
      const bool in_sequence = !loop["parallel"].truthy() && loop.contains("start_index");
      // As inline, an item's failure ends a sequential loop, one that the step tolerates too.
      if (in_sequence && goes_on() && !fails(delivery.status)) {
        // A sequential loop goes on from where it stopped; its last item ends it.
        step->status = Status::active;
        step->save({StepField::status});
        workflow.save({models::RunField::env});
        return go_on(std::nullopt, resumed, already);
      }
      if (in_sequence) eval::forget_loop_position(*step);
      if (!others_wait && goes_on()) {
        base::List results;
        for (const Step* each : iterations) results.push_back(each->result);
        result = std::move(results);
      }
    }

    // A step that goes on with what was delivered tries again as every step whose wait has ended
    // does (eval::next_try); a failure that it does not tolerate ends it whatever its rule says.
    std::optional<std::int64_t> countdown;
    if (goes_on()) {
      // The condition reads what was delivered.
      step->result = result;
      try {
        if (const std::optional<std::int64_t> delay = eval::next_try(engine_, run_, *step)) {
          step->save({StepField::args});
          status = Status::active;
          if (*delay != 0) countdown = delay;
        }
      } catch (const base::Error& error) {
        // A rule that cannot be read fails the step, or ends one that tolerates errors with it.
        status = ignore ? Status::finished_with_error : Status::failed;
        result = ignore ? eval::handle_ignore_error(family_, *step, error)
                        : utility::format_pb_failed_error_exception(error);
      }
    }

    if (step->args["step_variables"].truthy() && status != Status::failed &&
        status != Status::terminated && status != Status::active) {
      try {
        step->result = result;
        const Value resources = Map{};
        eval::step_variables(engine_, run_, *step, result, resources, ignore);
      } catch (const base::Error& error) {
        status = Status::failed;
        result = message_of(error);
      }
    }

    step->result = eval::clean_result(result);
    step->status = status;
    step->completed = base::now();
    step->save({StepField::result, StepField::status, StepField::completed});
    workflow.result = step->result;
    workflow.save({models::RunField::result, models::RunField::env});
    if (status != Status::finished && status != Status::finished_with_error) {
      workflow.status = status;
      workflow.save({models::RunField::status});
    }

    if (!ignore && fails(status)) {
      hand_up(*step, status, step->result);
      return commit(rest::Response::message(resumed), already);
    }
    if (status == Status::active && countdown && *countdown > 0) {
      return retry_later(*step, *countdown, resumed, already);
    }

    if (delivery.decision) {
      const Value& decision = *delivery.decision;
      const Value& chosen = decision["decision_taken"]["step_iri"];
      step->result = decision;
      step->data.set(models::DECISION_CHOICE_KEY, chosen);
      step->save({StepField::result, StepField::data});
      bool matched = false;
      std::vector<Step*> others;
      for (Step* next : run_.next_steps(*step)) {
        if (chosen.truthy() && Value(next->template_iri) == chosen) {
          matched = true;
        } else if (next->status == Status::incipient) {
          others.push_back(next);
        }
      }
      utility::skip_decision_or_input(run_, others, step->id);
      if (!matched) {
        const Value unmatched(errors::qk_wf_46);
        step->status = Status::failed;
        step->result = unmatched;
        step->save({StepField::status, StepField::result});
        hand_up(*step, Status::failed, unmatched);
        return commit(rest::Response::message(errors::qk_wf_46, 400), already);
      }
    }
    return go_on(countdown, resumed, already);
  }

 private:
  // The step's failure goes up through the runs that wait on this one: each calling step and run
  // takes the same status and the same result, up to the top-level run, or down from a calling
  // step that tolerates errors, which ends with the error and whose run goes on. Whatever the runs
  // that end still ran or waited for ends with them, and each answers the peer that asked for it.
  void hand_up(Step& step, Status status, const Value& result) {
    std::optional<tasks::Tolerance> tolerance;
    if (status == Status::failed) tolerance = tasks::tolerated_above(family_, run_.id());
    step.status = status;
    step.result = result.deep_copy();
    step.save({StepField::status, StepField::result});
    run_.workflow().status = status;
    run_.workflow().result = result.deep_copy();
    run_.workflow().save({models::RunField::status, models::RunField::result});
    std::vector<models::Workflow*> chain{&run_.workflow()};
    for (models::Workflow* run = &run_.workflow();
         !base::contains(run->tags, models::ASYNC_WF_TAG) && run->parent &&
         !(tolerance && run->id == tolerance->child);) {
      Step& caller = family_.step(*run->parent);
      if (!caller.workflow) break;
      models::Workflow& above = family_.run(*caller.workflow).workflow();
      // A run that has ended keeps how it ended.
      if (!models::is_in(above.status, models::WORKFLOW_RUNNING_STATUS)) break;
      caller.status = status;
      caller.result = result.deep_copy();
      caller.save({StepField::status, StepField::result});
      above.status = status;
      above.result = result.deep_copy();
      above.save({models::RunField::status, models::RunField::result});
      chain.push_back(&above);
      run = &above;
    }
    std::vector<models::RunId> ended;
    for (const models::Workflow* run : chain) {
      if (!models::is_in(run->status, models::WORKFLOW_RUNNING_STATUS)) ended.push_back(run->id);
    }
    const eval::ClosedRuns closed = tasks::close_ended_runs(family_, ended, result);
    ended.insert(ended.end(), closed.ended.begin(), closed.ended.end());
    std::vector<models::RunId> forgotten = ended;
    forgotten.insert(forgotten.end(), closed.ended_before.begin(), closed.ended_before.end());
    for (io::Statement& statement : tasks::forget_ended_runs(forgotten)) {
      family_.stage_write(std::move(statement));
    }
    for (models::RunId id : ended) {
      if (std::optional<io::Message> answer =
              eval::peer_response(services_.settings, family_.run(id).workflow())) {
        family_.stage(voskel::OutboxEntry::of(std::move(*answer)));
      }
    }
    if (tolerance) {
      const Value* message = result.is_map() ? result.find("Error message") : nullptr;
      tasks::go_on_past(services_, family_, *tolerance->caller,
                        Map{{"Error message", message != nullptr ? *message : result},
                            {"failed_workflow_id", run_.id()},
                            {"failed_step_id", step.id}});
    }
  }

  rest::Response go_on(std::optional<std::int64_t> countdown, const std::string& resumed,
                       const std::string& already) {
    models::Workflow& workflow = run_.workflow();
    workflow.set_status(Status::active);
    voskel::Submission next =
        tasks::continuation_of(services_, workflow, workflow.task_id.value_or(""));
    if (countdown) next.start_time = base::now() + std::chrono::seconds(*countdown);
    family_.stage(services_.tasks.stage(std::move(next)));
    rest::Response answer = commit(rest::Response::message(resumed), already);
    kLog.info("run {} resumed at step {}", run_.id().value, workflow.name);
    return answer;
  }

  // The step's next do-until try is due after its delay: it waits for it, and its run with it, as
  // a step that hands its next try to a continuation does.
  rest::Response retry_later(Step& step, std::int64_t delay, const std::string& resumed,
                             const std::string& already) {
    eval::park_until_next_try(services_, family_, step, delay, true);
    return commit(rest::Response::message(resumed), already);
  }

  rest::Response commit(rest::Response answer, const std::string& already) {
    if (family_.commit() == models::Family::Commit::stopped) {
      return rest::Response::message(already);
    }
    return answer;
  }

  const Services& services_;
  models::Family& family_;
  models::Run& run_;
  const eval::Engine engine_;
};

}  // namespace

rest::Response resume(const Services& services, rest::Request& request) {
  const std::string key(request.route_value("pk").value_or(""));
  std::int64_t id = 0;
  try {
    id = utility::decrypt(services.settings, utility::KeyOf::run, key);
  } catch (const base::Error& error) {
    if (error.kind() == "NotFound") throw rest::HttpError(404, "Not found.");
    throw;
  }
  Delivery delivery = read_delivery(request);

  std::unique_ptr<models::Family> family;
  try {
    family = models::Family::open(services.database, models::RunId{id}, kFamilyPatience,
                                  &services.outbox);
  } catch (const base::Error& error) {
    if (error.kind() == "NotFound") throw rest::HttpError(404, "Not found.");
    throw;
  }
  if (!family) throw rest::HttpError(503, "The playbook is busy; try again in a moment.");
  const std::unique_ptr<jinja::Environment> jinja = environment::make_jinja_environment(services);
  const std::scoped_lock held(family->mutex());
  models::Run& run = family->run(models::RunId{id});
  return Resumption(services, *family, run, *jinja).answer(std::move(delivery));
}

}  // namespace workflow::views
