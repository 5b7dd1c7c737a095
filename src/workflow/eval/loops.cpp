#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/error.h"
#include "base/json.h"
#include "base/literal.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "workflow/environment/ellipsis.h"
#include "workflow/environment/expand.h"
#include "workflow/errors/catalogue.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/flow.h"
#include "workflow/eval/flow_steps.h"
#include "workflow/eval/reference.h"
#include "workflow/eval/step_execution.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/models/step.h"
#include "workflow/utility/run_values.h"

// The loop driver: one step, once per item, in item order or on threads of the loop's own.
namespace workflow::eval {
namespace {

using base::Value;
using builtins::StepContext;
using builtins::StepOutcome;
using models::Step;
using models::StepField;

constexpr base::Logger kLog("workflow.eval");

constexpr std::string_view kStartIndex = "start_index";
constexpr std::string_view kItemsLength = "loop_items_len";
// In the loop step's data, while the loop waits: the iterations whose results count so far, in
// item order.
constexpr std::string_view kKeptIterations = "kept_iterations";
// In an iteration's data: the run that its call started, which hands its end to the iteration.
constexpr std::string_view kCalledRun = "called_run";
constexpr std::size_t kQuotedItems = 50;

// A step function whose waiting items do not stop a sequential loop.
constexpr std::string_view kConnector = "connector";

struct ItemOutcome {
  Value result = base::Map{};
  // The item's condition held.
  bool counts = false;
  bool awaiting = false;
  models::StepId iteration;
};

base::Error invalid_items(const Value& items, std::string_view why) {
  return {"InvalidInputData",
          errors::fill(errors::qk_wf_3,
                       {environment::get_ellipsis(items, kQuotedItems), std::string(why)})};
}

// Whether the error ends the whole loop rather than one item.
bool halts_loop(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const models::RunStopped&) {
    return true;
  } catch (const base::SoftTimeLimitExceeded&) {
    return true;
  } catch (const base::Unavailable&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Holds the mutex released for as long as it lives.
class Released {
 public:
  explicit Released(std::mutex& mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~Released() { mutex_.lock(); }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  std::mutex& mutex_;
};

class Driver {
 public:
  Driver(const LoopSettings& settings, const builtins::StepFunctionInfo& function,
         StepContext& context)
      : settings_(settings), function_(function), context_(context), step_(context.step) {}

  StepOutcome run() {
    condition_ = settings_.condition.truthy() ? settings_.condition : Value(true);
    items_ = items();
    prefetch_called_playbook();
    return settings_.parallel ? in_parallel() : in_sequence();
  }

 private:
  Value expand(const Value& value, const Value* item = nullptr) const {
    return environment::expand(expansion_of(context_), context_.run.workflow().env, value,
                               &context_.run, item);
  }

  base::List items() const {
    Value items = expand(settings_.items);
    if (items.is_text()) {
      try {
        items = base::parse_json(items.as_text());
      } catch (const base::Error& error) {
        std::optional<Value> literal = base::try_parse_literal(items.as_text());
        if (!literal) {
          kLog.error("step {}: the loop's items are no list", step_.id);
          throw invalid_items(items, error.what());
        }
        items = std::move(*literal);
      }
    }
    if (!items.is_list()) throw invalid_items(items, "Value provided is not a List");
    return items.as_list();
  }

  // A "call" step that names its playbook by IRI fetches it once for all its items; each item's
  // call works on a copy of its own.
  void prefetch_called_playbook() {
    if (function_.key != "call") return;
    const Value& reference = step_.args["workflowReference"];
    if (!reference.is_text() || !utility::is_valid_playbook_iri(reference.as_text())) return;
    const Value& env = context_.run.workflow().env;
    const gantrel::Caller caller{.auth_info = env["auth_info"], .deadline = context_.deadline};
    const bool allow_inactive = env["allow_reference_inactive"].truthy();
    called_playbook_ = context_.unlocked([&] {
      return fetch_workflow(context_.services.record_api, reference, caller, allow_inactive);
    });
  }

  // The step's stored arguments, rendered with the item, and the engine's keys, which win.
  base::Map arguments(const Step& iteration, const Value& item) const {
    base::Map kwargs;
    for (const auto& [name, value] : step_.args.entries()) {
      if (base::is_one_of(name, models::IGNORED_ARGS)) continue;
      kwargs.set(name,
                 is_called_definition(function_.key, name, value) ? value : expand(value, &item));
    }
    if (called_playbook_.truthy()) kwargs.set("workflowReference", called_playbook_);
    kwargs.set("step_id", Value(step_.id));
    kwargs.set("child_step_id", Value(iteration.id));
    kwargs.set("wf_id", Value(context_.run.id()));
    kwargs.set("env", context_.run.workflow().env);
    return kwargs;
  }

  // One item, under the family's mutex.
  ItemOutcome iterate(const Value& item) {
    context_.deadline.check();
    models::Family& family = context_.family;
    Step& iteration = family.add_iteration(
        step_, Step{.name = step_.name, .func = function_.key, .template_iri = step_.template_iri});
    ItemOutcome outcome{.iteration = iteration.id};
    outcome.counts = expand(condition_, &item).truthy();
    iteration.status = models::Status::finished;
    if (outcome.counts) {
      base::Map kwargs = arguments(iteration, item);
      family.commit_or_stop();
      StepContext context{.services = context_.services,
                          .family = family,
                          .run = context_.run,
                          .step = step_,
                          .iteration = &iteration,
                          .deadline = context_.deadline,
                          .resources = context_.resources,
                          .expansion = context_.expansion,
                          .evaluate = called_by(iteration)};
      builtins::StepCall call{.kwargs = std::move(kwargs), .context = context};
      StepOutcome returned = outcome_of(function_.function(call));
      outcome.result = clean_result(std::move(returned.result));
      outcome.awaiting = returned.awaiting;
      iteration.result = outcome.result;
      if (outcome.awaiting) {
        iteration.status = models::Status::awaiting;
        if (step_.status != models::Status::awaiting) step_.set_status(models::Status::awaiting);
      }
    }
    iteration.save({StepField::result, StepField::status});
    return outcome;
  }

  // Evaluates a run that the item's call made, noting it on the iteration first: a run that
  // waits hands its end to its own item.
  std::function<builtins::StepReturn(models::Run&)> called_by(Step& iteration) const {
    if (!context_.evaluate) return {};
    return [&iteration, evaluate = context_.evaluate](models::Run& child) {
      iteration.data.set(kCalledRun, child.id().value);
      iteration.save({StepField::data});
      return evaluate(child);
    };
  }

  StepOutcome in_sequence() {
    base::List results;
    std::vector<models::StepId> kept = kept_iterations();
    for (models::StepId id : kept) results.push_back(context_.family.step(id).result);
    bool awaiting = false;
    const auto count = static_cast<std::int64_t>(items_.size());
    for (std::int64_t index = std::max<std::int64_t>(settings_.start_index, 0); index < count;
         ++index) {
      const ItemOutcome outcome = iterate(items_[static_cast<std::size_t>(index)]);
      if (outcome.counts) {
        results.push_back(outcome.result);
        kept.push_back(outcome.iteration);
      }
      awaiting = awaiting || outcome.awaiting;
      if (awaiting && function_.key != kConnector) {
        park(index + 1, count, kept);
        return {.result = std::move(results), .awaiting = true};
      }
    }
    complete();
    return {.result = std::move(results), .awaiting = awaiting};
  }

  StepOutcome in_parallel() {
    const std::size_t count = items_.size();
    std::vector<std::optional<ItemOutcome>> outcomes(count);
    std::vector<std::exception_ptr> errors(count);
    // Guarded by the family's mutex.
    std::size_t next = 0;
    bool halted = false;
    std::mutex& family_mutex = context_.family_mutex();
    const auto work = [&] {
      std::lock_guard<std::mutex> held(family_mutex);
      while (!halted && next < count) {
        const std::size_t index = next++;
        try {
          outcomes[index] = iterate(items_[index]);
        } catch (...) {
          errors[index] = std::current_exception();
          halted = halted || halts_loop(errors[index]);
        }
      }
    };
    const std::size_t workers = std::min(
        count,
        static_cast<std::size_t>(std::max(context_.services.settings.thread_pool_worker, 1)));
    {
      const Released released(family_mutex);
      // Joined before the mutex is taken back.
      std::vector<std::jthread> threads;
      threads.reserve(workers);
      for (std::size_t each = 0; each < workers; ++each) threads.emplace_back(work);
    }
    if (const std::exception_ptr thrown = first_error(errors)) {
      if (!halts_loop(thrown) && step_.args["ignore_errors"].truthy()) {
        tolerate_others(errors, thrown);
      }
      std::rethrow_exception(thrown);
    }
    base::List results;
    std::vector<models::StepId> kept;
    bool awaiting = false;
    for (const std::optional<ItemOutcome>& outcome : outcomes) {
      if (outcome && outcome->counts) {
        results.push_back(outcome->result);
        kept.push_back(outcome->iteration);
      }
      awaiting = awaiting || (outcome && outcome->awaiting);
    }
    if (awaiting) keep(kept);
    return {.result = std::move(results), .awaiting = awaiting};
  }

  // What stops the loop comes first; else the first failed item's error.
  static std::exception_ptr first_error(const std::vector<std::exception_ptr>& errors) {
    const auto halting = std::find_if(errors.begin(), errors.end(),
                                      [](const auto& error) { return error && halts_loop(error); });
    if (halting != errors.end()) return *halting;
    const auto failed =
        std::find_if(errors.begin(), errors.end(), [](const auto& error) { return bool(error); });
    return failed != errors.end() ? *failed : nullptr;
  }

  // The step tolerates the failure that it is given; the items that failed beside it end as
  // tolerated failures too: each failed child run up to the loop step is marked failed, as the
  // step execution marks the one thrown.
  void tolerate_others(const std::vector<std::exception_ptr>& errors,
                       const std::exception_ptr& thrown) {
    for (const std::exception_ptr& error : errors) {
      if (!error || error == thrown) continue;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& failure) {
        (void)handle_ignore_error(context_.family, step_, failure);
      }
    }
  }

  std::vector<models::StepId> kept_iterations() const {
    std::vector<models::StepId> kept;
    if (settings_.start_index <= 0) return kept;
    for (const Value& id : step_.data[kKeptIterations].items()) {
      if (id.is_integer()) kept.push_back(models::StepId{id.as_integer()});
    }
    return kept;
  }

  // A sequential loop waits at an item: it goes on behind it when the step runs again.
  void park(std::int64_t start_index, std::int64_t count, const std::vector<models::StepId>& kept) {
    Value& settings = *step_.args.as_map().find("for_each");
    settings.set(kStartIndex, start_index);
    settings.set(kItemsLength, count);
    step_.save({StepField::args});
    keep(kept);
  }

  // Which iterations' results make the loop's, for when the items that wait have ended.
  void keep(const std::vector<models::StepId>& kept) {
    base::List ids;
    for (models::StepId id : kept) ids.emplace_back(id);
    if (!step_.data.is_map()) step_.data = base::Map{};
    step_.data.set(kKeptIterations, std::move(ids));
    step_.save({StepField::data});
  }

  // The loop has run its last item: a later execution of the step starts from the first.
  void complete() { forget_loop_position(step_); }

  const LoopSettings& settings_;
  const builtins::StepFunctionInfo& function_;
  StepContext& context_;
  Step& step_;
  Value condition_;
  base::List items_;
  // The playbook that a "call" step's items run, fetched once; null when each item names its own.
  Value called_playbook_;
};

void forget_kept_iterations(Step& loop) {
  if (loop.data.is_map() && loop.data.contains(kKeptIterations)) {
    loop.data.as_map().erase(kKeptIterations);
    loop.save({StepField::data});
  }
}

}  // namespace

namespace {

// An item ends with the end of the run that it called: a failure that the step tolerates as
// finished with error, any other end as the run's own.
void end_item(Step& item, const Step& loop, const models::Workflow& ended) {
  const bool failed =
      ended.status == models::Status::failed || ended.status == models::Status::terminated;
  item.status = failed && loop.args["ignore_errors"].truthy() ? models::Status::finished_with_error
                                                              : ended.status;
  item.result = ended.result;
  item.completed = base::now();
  item.save({StepField::result, StepField::status, StepField::completed});
}

}  // namespace

bool note_called_run_end(models::Family& family, Step& loop, const models::Workflow& ended) {
  bool noted = false;
  for (Step* iteration : family.iterations(loop)) {
    if (iteration->status != models::Status::awaiting ||
        iteration->data[kCalledRun] != Value(ended.id.value)) {
      continue;
    }
    end_item(*iteration, loop, ended);
    noted = true;
  }
  return noted;
}

bool waits_for_failed_call(models::Family& family, const Step& loop) {
  return std::ranges::any_of(family.iterations(loop), [&](const Step* item) {
    const Value& noted = item->data[kCalledRun];
    if (item->status != models::Status::awaiting || !noted.is_integer()) return false;
    const models::Status status = family.run(models::RunId{noted.as_integer()}).workflow().status;
    return status == models::Status::failed || status == models::Status::terminated;
  });
}

void end_failed_items(models::Family& family, const Step& loop) {
  for (Step* item : family.iterations(loop)) {
    // An item whose call threw was never stored as ended, whatever it holds in memory.
    if (item->status == models::Status::finished_with_error ||
        item->status == models::Status::failed || item->status == models::Status::terminated) {
      continue;
    }
    const Value& noted = item->data[kCalledRun];
    if (!noted.is_integer()) continue;
    const models::Workflow& called = family.run(models::RunId{noted.as_integer()}).workflow();
    if (called.status == models::Status::failed || called.status == models::Status::terminated) {
      end_item(*item, loop, called);
    }
  }
}

void settle_waiting_items(models::Family& family, const Step& loop,
                          std::span<const models::RunId> called) {
  const std::vector<Step*> items = family.iterations(loop);
  const bool paired = items.size() == called.size();
  for (std::size_t at = 0; at < items.size(); ++at) {
    Step& item = *items[at];
    if (item.status != models::Status::awaiting) continue;
    const Value& noted = item.data[kCalledRun];
    if (noted.is_integer()) {
      end_item(item, loop, family.run(models::RunId{noted.as_integer()}).workflow());
    } else if (paired) {
      end_item(item, loop, family.run(called[at]).workflow());
    } else {
      item.status = models::Status::finished;
      item.completed = base::now();
      item.save({StepField::status, StepField::completed});
    }
  }
}

std::optional<Value> kept_results(models::Family& family, const Step& loop) {
  const Value& kept = loop.data[kKeptIterations];
  if (!kept.is_list()) return std::nullopt;
  base::List results;
  for (const Value& id : kept.items()) {
    if (id.is_integer()) results.push_back(family.step(models::StepId{id.as_integer()}).result);
  }
  return Value(std::move(results));
}

void forget_loop_position(Step& loop) {
  Value* settings = loop.args.is_map() ? loop.args.as_map().find("for_each") : nullptr;
  if (settings != nullptr && settings->is_map() &&
      (settings->contains(kStartIndex) || settings->contains(kItemsLength))) {
    settings->as_map().erase(kStartIndex);
    settings->as_map().erase(kItemsLength);
    loop.save({StepField::args});
  }
  forget_kept_iterations(loop);
}

std::optional<LoopSettings> LoopSettings::read(const Value& step_args) {
  const Value* stated = step_args.find("for_each");
  if (stated == nullptr || stated->is_null()) return std::nullopt;
  if (!stated->is_map()) {
    throw base::type_error("The argument 'for_each' must be a map, not {}.", stated->type_name());
  }
  if (stated->as_map().empty()) return std::nullopt;
  LoopSettings settings{.items = (*stated)["item"],
                        .parallel = (*stated)["parallel"].truthy(),
                        .bulk = (*stated)["__bulk"].truthy(),
                        .start_index = (*stated)["start_index"].to_integer().value_or(0)};
  if ((*stated)["condition"].truthy()) settings.condition = (*stated)["condition"];
  return settings;
}

StepOutcome for_each(const LoopSettings& loop, const builtins::StepFunctionInfo& function,
                     StepContext& context) {
  return Driver(loop, function, context).run();
}

}  // namespace workflow::eval
