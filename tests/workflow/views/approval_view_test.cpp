#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"
#include "workflow/utility/record_keys.h"

namespace workflow::views::tests {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using models::Workflow;

class Approvals : public ApiTest {
 protected:
  models::Step approval(const Workflow& of, const std::string& name, Value resource,
                        Status status = Status::awaiting, std::string collection = "approvals") {
    return step(of, name,
                {.func = "wait",
                 .args = Map{{"collection", std::move(collection)}, {"resource", resource}},
                 .result = Map{{"@id", "/api/3/approvals/" + name}},
                 .status = status});
  }

  std::vector<std::int64_t> listed(const Answer& answer) {
    std::vector<std::int64_t> steps;
    for (const Value& entry : answer.json["approvals"].items()) {
      steps.push_back(entry["step_id"].as_integer());
    }
    return steps;
  }

  Answer list(const Value& body) {
    return call("POST", "/wf/api/workflows/1/approval/", base::to_json(body));
  }
};

TEST_F(Approvals, ListsWhatWaitsOnTheCallerOrTheirTeamsAndSkipsWhatCannotBeRead) {
  const Workflow waiting = run({.name = "contain",
                                .template_iri = "/api/3/workflows/contain",
                                .status = Status::awaiting,
                                .env = Map{{"host", "db-7"}}});
  const Workflow running = run({.status = Status::active});
  const Value mine = Map{{"owners", List{"/api/3/actors/u-1"}},
                         {"approvaldescription", "Isolate {{ vars.host }}?"}};
  const models::Step as_actor = approval(waiting, "as actor", mine);
  approval(waiting, "broken", Value("not a map"));
  const models::Step as_team =
      approval(waiting, "as team", Map{{"owners", List{"/api/3/teams/t-1"}}});
  approval(waiting, "assigned elsewhere",
           Map{{"owners", List{"/api/3/people/u-1"}}, {"assignedTo", "/api/3/people/u-2"}});
  const models::Step assigned =
      approval(waiting, "assigned to me", Map{{"assignedTo", Map{{"@id", "/api/3/people/u-1"}}}});
  approval(waiting, "bad assignee", Map{{"assignedTo", Map{{"name", "no id"}}}});
  approval(waiting, "other collection", mine, Status::awaiting, "tasks");
  approval(waiting, "answered", mine, Status::finished);
  approval(running, "run not waiting", mine);

  const Answer answered = list(Map{{"__TEAMS", List{"t-1"}}});
  ASSERT_EQ(answered.status, 200) << answered.json;
  EXPECT_EQ(listed(answered), ids(as_actor, as_team, assigned));
  const Value& first = answered.json["approvals"].items()[0];
  EXPECT_EQ(
      first,
      Value(Map{{"wf_id", utility::encrypt(world_.settings, utility::KeyOf::run, waiting.id.value)},
                {"wf_name", "contain"},
                {"playbook_iri", "/api/3/workflows/contain"},
                {"message", "Isolate db-7?"},
                {"record", "/api/3/approvals/as actor"},
                {"step_id", as_actor.id}}));
  EXPECT_EQ(answered.json["approvals"].items()[1]["message"], Value(""));

  // Without its teams the caller sees only what is theirs.
  EXPECT_EQ(listed(list(Map{})), ids(as_actor, assigned));
}

}  // namespace
}  // namespace workflow::views::tests
