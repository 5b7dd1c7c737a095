#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/world.h"
#include "workflow/environment/expand.h"
#include "workflow/models/run.h"
#include "workflow/services.h"

namespace workflow::environment {

// The services of a process, with this test process's own servers and a stand-in platform.
class Expanding : public ::testing::Test {
 protected:
  base::Value expand(const base::Value& obj, const models::Run* run = nullptr,
                     const base::Value* loop_item = nullptr) {
    return environment::expand(context, env, obj, run, loop_item);
  }
  // A run held in memory, with steps of these names and results, in this order.
  static models::Run run_of(const std::vector<std::pair<std::string, base::Value>>& steps) {
    std::vector<models::Step> records;
    std::int64_t id = 1;
    for (const auto& [name, result] : steps) {
      records.push_back(models::Step{.id = models::StepId{id++},
                                     .workflow = models::RunId{1},
                                     .name = name,
                                     .result = result});
    }
    return {models::Workflow{.id = models::RunId{1}, .name = "run"}, std::move(records)};
  }

  test::World world;
  std::unique_ptr<jinja::Environment> engine = make_jinja_environment(world.services);
  Expansion context{.services = world.services, .jinja = *engine};
  base::Value env = base::Map{{"request", base::Map{}}};
};

}  // namespace workflow::environment
