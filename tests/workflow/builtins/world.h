#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "io/postgres.h"
#include "support/daemons.h"
#include "support/servers.h"
#include "support/world.h"
#include "workflow/builtins/step_function.h"
#include "workflow/models/family.h"
#include "workflow/services.h"

namespace workflow::test {

// The test servers, sockets and World of tests/support, as test::MailServer and the like.
using namespace ::test;

// A stored run with one step, its family held and its mutex taken, as the engine holds them while
// a step function runs.
class OneStep : public ::testing::Test {
 protected:
  OneStep() {
    const models::Workflow stored = models::insert(
        db, models::Workflow{.name = "run",
                             .status = models::Status::active,
                             .env = base::Map{{"auth_info", base::Map{{"auth_method", "QK HMAC"},
                                                                      {"user", "caller-uuid"}}}},
                             .task_id = "task-of-the-run"});
    const models::Step step =
        models::insert(db, models::Step{.workflow = stored.id,
                                        .name = "step",
                                        .func = "no_op",
                                        .status = models::Status::active,
                                        .template_iri = "/api/3/workflow_steps/step"});
    family = models::Family::open(world.database, stored.id, std::chrono::seconds(5));
    run = &family->run(stored.id);
    this->step = &run->step(step.id);
    held = std::unique_lock<std::mutex>(family->mutex());
  }

  // Calls the table's entry as the engine does, with the engine's keys, which replace arguments of
  // the same names. Without `engine_wins`, arguments replace them: as a careless engine would.
  builtins::StepReturn call(const builtins::FunctionTable& table, std::string_view key,
                            base::Map kwargs, base::Deadline deadline = {},
                            bool engine_wins = true) {
    const auto engine_key = [&](std::string_view name, base::Value value) {
      if (engine_wins) {
        kwargs.set(name, std::move(value));
      } else {
        kwargs.set_default(name, std::move(value));
      }
    };
    engine_key("step_id", step->id);
    engine_key("wf_id", run->id());
    engine_key("env", run->workflow().env);
    builtins::StepContext context{.services = world.services,
                                  .family = *family,
                                  .run = *run,
                                  .step = *step,
                                  .deadline = deadline};
    builtins::StepCall call{.kwargs = std::move(kwargs), .context = context};
    const builtins::StepFunctionInfo* entry = table.find(key);
    if (entry == nullptr) throw std::logic_error("no entry " + std::string(key));
    return entry->function(call);
  }

  static base::Value result_of(const builtins::StepReturn& returned) {
    if (const auto* plain = std::get_if<base::Value>(&returned)) return *plain;
    return std::get<builtins::StepOutcome>(returned).result;
  }

  // The result of the entry of `table` that `key` names, called as the engine calls it.
  base::Value result(std::string_view key, base::Map kwargs, base::Deadline deadline = {}) {
    return result_of(call(table, key, std::move(kwargs), deadline));
  }
  // The error that the entry raises; a test failure when it raises none.
  base::Error failure(std::string_view key, base::Map kwargs, base::Deadline deadline = {}) {
    try {
      call(table, key, std::move(kwargs), deadline);
    } catch (const base::Error& error) {
      return error;
    }
    ADD_FAILURE() << key << " did not fail";
    return {"None", ""};
  }

  // The step functions under test, which each fixture fills.
  builtins::FunctionTable table;

  World world;
  io::Connection db{::test::slot().database_url};
  std::unique_ptr<models::Family> family;
  models::Run* run = nullptr;
  models::Step* step = nullptr;
  std::unique_lock<std::mutex> held;
};

}  // namespace workflow::test
