#include "fixture.h"

#include <thread>
#include <utility>

#include "base/crypto.h"
#include "voskel/results.h"
#include "workflow/environment/expand.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/function_map.h"
#include "workflow/models/constants.h"
#include "workflow/models/family.h"
#include "workflow/models/run.h"
#include "workflow/reader/reader.h"
#include "workflow/tasks/run_tasks.h"
#include "workflow/tasks/tasks.h"
#include "workflow/utility/exception.h"

namespace workflow::tasks::testing {
namespace {

builtins::StepFunctionInfo entry(const std::string& key, builtins::StepFunction function) {
  return {.key = key, .name = key, .description = "for the tests", .function = std::move(function)};
}

// An execution of the run tasks that notes its message in `ended` once its hooks are done.
class Noted : public voskel::Execution {
 public:
  Noted(std::unique_ptr<voskel::Execution> inner, const voskel::TaskCall& call, Journal& ended,
        Journal& ended_tasks)
      : inner_(std::move(inner)), call_(call), ended_(ended), ended_tasks_(ended_tasks) {}

  Value run() override { return inner_->run(); }
  void after_return() override {
    inner_->after_return();
    note();
  }
  void on_failure(const base::Error& error) override {
    inner_->on_failure(error);
    note();
  }

 private:
  void note() {
    ended_.note(call_.message_id);
    ended_tasks_.note(call_.task_id);
  }

  std::unique_ptr<voskel::Execution> inner_;
  const voskel::TaskCall& call_;
  Journal& ended_;
  Journal& ended_tasks_;
};

}  // namespace

Playbook::Playbook(std::string iri) {
  definition_ =
      Map{{"@id", std::move(iri)}, {"name", "playbook"}, {"lastModifyDate", 1'700'000'000},
          {"recordTags", List{}},  {"steps", List{}},    {"routes", List{}}};
}

Playbook& Playbook::step(std::string_view name, std::string_view func, Map args) {
  args.set("script", "/api/3/step_functions/" + std::string(func));
  if (!definition_.contains("triggerStep")) definition_.set("triggerStep", step_iri(name));
  definition_.as_map().find("steps")->as_list().push_back(
      Map{{"@id", step_iri(name)}, {"name", std::string(name)}, {"arguments", std::move(args)}});
  return *this;
}

Playbook& Playbook::chain(std::initializer_list<std::string_view> names) {
  const std::string_view* previous = nullptr;
  for (const std::string_view& name : names) {
    if (previous != nullptr) {
      definition_.as_map().find("routes")->as_list().push_back(
          Map{{"sourceStep", step_iri(*previous)}, {"targetStep", step_iri(name)}});
    }
    previous = &name;
  }
  return *this;
}

Playbook& Playbook::set(std::string_view key, Value value) {
  definition_.set(key, std::move(value));
  return *this;
}

Playbook& Playbook::erase(std::string_view key) {
  definition_.as_map().erase(key);
  return *this;
}

TaskTest::TaskTest()
    : jinja(environment::make_jinja_environment(world.services)),
      toolkit{.functions = functions, .jinja = *jinja} {
  for (const builtins::StepFunctionInfo& own : eval::function_map().entries()) functions.add(own);
  functions.add(entry("note", [this](builtins::StepCall& call) -> builtins::StepReturn {
    journal.note(call.context.step.name);
    return Value(Map{{"noted", call.context.step.name}});
  }));
  functions.add(entry("fail", [](builtins::StepCall&) -> builtins::StepReturn {
    throw base::Error("ValueError", "the disk is full");
  }));
  functions.add(entry("fail_elsewhere", [](builtins::StepCall& call) -> builtins::StepReturn {
    throw utility::QKWorkflowException(
        utility::failure_envelope(models::StepId{999'999'999}, call.context.run.id(), "lost"));
  }));
  functions.add(entry("park", [](builtins::StepCall&) -> builtins::StepReturn {
    return builtins::StepOutcome{.result = Map{}, .awaiting = true};
  }));
  functions.add(entry("announce", [](builtins::StepCall& call) -> builtins::StepReturn {
    return Value(Map{{"env", Map{{"files", call.argument("files")}}}});
  }));
  functions.add(entry("spawn", [this](builtins::StepCall& call) -> builtins::StepReturn {
    builtins::StepContext& context = call.context;
    Value child = call.required("child").deep_copy();
    child.set("parent_wf", context.run.id());
    child.set("task_id", context.run.workflow().task_id);
    const environment::Expansion expansion{.services = context.services,
                                           .jinja = *jinja,
                                           .deadline = context.deadline,
                                           .db = &context.family.db()};
    models::Run& run = reader::read({.services = context.services, .expansion = &expansion},
                                    context.family, child, context.step.id);
    const eval::Engine engine{.services = context.services,
                              .family = context.family,
                              .functions = functions,
                              .jinja = *jinja,
                              .deadline = context.deadline};
    return eval::eval_workflow(engine, run);
  }));
  voskel::Registry own;
  register_run_tasks(own, world.services, toolkit);
  for (std::string_view name :
       {REP_TASK, EVAL_TASK, EVAL_REFERENCE_WF_ASYNC, PERIODIC_TASK, SETTLE_STOPPED_RUN}) {
    registry.add(std::string(name), [this, inner = *own.find(name)](const voskel::TaskCall& call) {
      return std::make_unique<Noted>(inner(call), call, ended, ended_tasks);
    });
  }
  voskel::declare_queues(world.settings);
  // Steps keep what they did, whatever the playbook asks for.
  world.cache.set(models::WORKFLOW_LOG_CONFIG, Map{{"debug", true}});
}

TaskTest::~TaskTest() { stop_worker(); }

void TaskTest::start_worker(int concurrency) {
  worker_ =
      std::make_unique<::test::RunningWorker>(world.settings, world.database, world.cache,
                                              world.publisher, world.outbox, registry, concurrency);
}

void TaskTest::stop_worker() { worker_.reset(); }

Playbook TaskTest::playbook(std::string_view suffix) const {
  return Playbook("/api/3/workflows/" +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  std::string(suffix));
}

std::string TaskTest::submit(voskel::Submission submission) {
  if (submission.task_id.empty()) submission.task_id = base::random_uuid();
  ++submitted_[submission.task_id];
  return world.tasks.submit(std::move(submission));
}

std::string TaskTest::rep_task(const Value& definition, Map kwargs) {
  if (!kwargs.contains("auth")) {
    kwargs.set("auth", Map{{"auth_method", "QK HMAC"}, {"user", "caller-uuid"}});
  }
  return submit({.name = std::string(REP_TASK), .args = {definition}, .kwargs = std::move(kwargs)});
}

void TaskTest::deliver(const voskel::TaskMessage& task) {
  world.publisher.publish(voskel::encode(task));
}

voskel::TaskStatus TaskTest::wait_for_end(const std::string& task_id) {
  const auto submitted = submitted_.find(task_id);
  const std::size_t expected = submitted == submitted_.end() ? 1 : submitted->second;
  voskel::TaskStatus status;
  EXPECT_TRUE(eventually([&] {
    status = world.tasks.status(task_id);
    return ended_tasks.count(task_id) >= expected && (status.state == voskel::TaskState::success ||
                                                      status.state == voskel::TaskState::failure);
  })) << "task "
      << task_id;
  return status;
}

bool TaskTest::delivery_finished(std::string_view message_id) {
  const io::Result found = observer.execute(
      "SELECT finished FROM workflow_task_message WHERE message_id = $1", {message_id});
  return !found.empty() && found[0][0].boolean();
}

void TaskTest::wait_for_delivery(std::string_view message_id) {
  ASSERT_TRUE(eventually([&] {
    return delivery_finished(message_id) &&
           observer.execute("SELECT count(*) FROM voskel_outbox").scalar().integer() == 0;
  }));
}

std::vector<models::Workflow> TaskTest::runs_of(std::string_view iri) {
  std::vector<models::Workflow> runs;
  for (const io::Row& row : observer.execute(
           "SELECT id FROM workflow_workflow WHERE template_iri = $1 ORDER BY id", {iri})) {
    runs.push_back(models::load_run(observer, row[0].id<models::RunId>()));
  }
  return runs;
}

models::Workflow TaskTest::run_of(std::string_view iri) {
  const std::vector<models::Workflow> runs = runs_of(iri);
  EXPECT_EQ(runs.size(), 1U) << iri;
  return runs.empty() ? models::Workflow{} : runs.front();
}

models::Workflow TaskTest::stored(models::RunId run) { return models::load_run(observer, run); }

models::Step TaskTest::step_named(models::RunId run, std::string_view name) {
  for (models::Step& step : models::steps_of_run(observer, run)) {
    if (step.name == name) return step;
  }
  ADD_FAILURE() << "run " << run.value << " has no step " << name;
  return {};
}

std::vector<std::string> TaskTest::step_statuses(models::RunId run) {
  std::vector<std::string> statuses;
  for (const models::Step& step : models::steps_of_run(observer, run)) {
    statuses.push_back(step.name + " " + std::string(models::to_text(step.status)));
  }
  return statuses;
}

}  // namespace workflow::tasks::testing
