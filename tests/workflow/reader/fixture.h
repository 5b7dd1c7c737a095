#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/value.h"
#include "io/postgres.h"
#include "support/world.h"
#include "workflow/environment/expand.h"
#include "workflow/models/run.h"
#include "workflow/reader/reader.h"
#include "workflow/services.h"

namespace workflow::reader {

using base::List;
using base::Map;
using base::Value;

// A playbook definition, built up step by step. Step IRIs are "/api/3/workflow_steps/<name>".
class Playbook {
 public:
  explicit Playbook(std::string iri) {
    definition_ = Map{{"@id", std::move(iri)},
                      {"name", "playbook"},
                      {"lastModifyDate", 1'700'000'000},
                      {"steps", List{}},
                      {"routes", List{}}};
  }

  static std::string step_iri(std::string_view name) {
    return "/api/3/workflow_steps/" + std::string(name);
  }

  // A step, with more keys of its entry ("arguments", "stepType", "left", ...).
  Playbook& step(std::string_view name, const Map& entry = {}) {
    Value added = Map{{"@id", step_iri(name)}, {"name", std::string(name)}};
    for (const auto& [key, value] : entry) added.set(key, value);
    definition_.as_map().find("steps")->as_list().push_back(added);
    return *this;
  }
  // The trigger step.
  Playbook& trigger(std::string_view name, const Map& entry = {}) {
    set("triggerStep", step_iri(name));
    return step(name, entry);
  }
  Playbook& route(std::string_view from, std::string_view to) {
    definition_.as_map().find("routes")->as_list().push_back(
        Map{{"sourceStep", step_iri(from)}, {"targetStep", step_iri(to)}});
    return *this;
  }
  Playbook& chain(std::initializer_list<std::string_view> names) {
    const std::string_view* previous = nullptr;
    for (const std::string_view& name : names) {
      if (previous != nullptr) route(*previous, name);
      previous = &name;
    }
    return *this;
  }
  Playbook& set(std::string_view key, Value value) {
    definition_.set(key, std::move(value));
    return *this;
  }
  Playbook& erase(std::string_view key) {
    definition_.as_map().erase(key);
    return *this;
  }

  // A copy of the definition as built so far.
  Value build() const { return definition_.deep_copy(); }
  operator Value() const { return build(); }  // NOLINT(google-explicit-constructor)

 private:
  Value definition_;
};

// A test that reads definitions into this process's own database, with every service of the
// process at hand.
class Reading : public ::testing::Test {
 protected:
  // A playbook IRI that no other test of the process uses.
  static std::string unique_iri() {
    return "/api/3/workflows/" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  Playbook playbook() const { return Playbook(unique_iri()); }

  models::Run read(const Value& definition, std::optional<models::StepId> parent = std::nullopt) {
    return reader::read(context, db, definition, parent);
  }

  // What the database holds of the playbook now, over a connection of its own.
  std::int64_t count(const std::string& sql, std::string_view iri) {
    return observer.execute(sql, {iri}).scalar().integer();
  }
  std::int64_t stored_runs(std::string_view iri) {
    return count("SELECT count(*) FROM workflow_workflow WHERE template_iri = $1", iri);
  }
  std::int64_t stored_steps(std::string_view iri) {
    return count(
        "SELECT count(*) FROM workflow_step s JOIN workflow_workflow w ON w.id = s.workflow_id"
        " WHERE w.template_iri = $1",
        iri);
  }
  std::int64_t stored_layouts(std::string_view iri) {
    return count("SELECT count(*) FROM workflow_wfmetadata WHERE template_iri = $1", iri);
  }
  // Nothing of the playbook is stored.
  void expect_nothing_stored(std::string_view iri) {
    EXPECT_EQ(stored_runs(iri), 0);
    EXPECT_EQ(stored_steps(iri), 0);
    EXPECT_EQ(stored_layouts(iri), 0);
  }

  test::World world{test::Platform::none};
  std::unique_ptr<jinja::Environment> jinja = environment::make_jinja_environment(world.services);
  environment::Expansion expansion{.services = world.services, .jinja = *jinja};
  ReadContext context{.services = world.services, .expansion = &expansion};
  io::Connection db{world.settings.database_url};
  io::Connection observer{world.settings.database_url};
};

// The error kind that `action` throws, or "none".
template <class Action>
std::string error_kind(Action action) {
  try {
    action();
  } catch (const base::Error& error) {
    return error.kind();
  }
  return "none";
}

}  // namespace workflow::reader
