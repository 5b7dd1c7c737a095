#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "standin/standin.h"
#include "support/threads.h"
#include "workflow/eval/fixture.h"
#include "workflow/eval/flow.h"
#include "workflow/models/status.h"

BRIMOR_CONCURRENT_TESTS("Remote.EachItemOfALoopAsksOnItsOwnIteration");

namespace workflow::eval::testing {
namespace {

using base::List;
using base::Map;
using base::Value;
using models::Status;
using ::testing::HasSubstr;

Map record_of(Value tenant) {
  Map record{{"@id", "/api/3/alerts/1"}};
  if (!tenant.is_null()) record.set("tenant", std::move(tenant));
  return record;
}

// Three trigger records: the first of tenant "t-1" (or as given), the others of other tenants.
Map triggered_by(Value first_tenant) {
  List records{record_of(std::move(first_tenant)),
               Map{{"@id", "/api/3/alerts/2"}, {"tenant", Map{{"tenantId", "t-2"}}}},
               Map{{"@id", "/api/3/alerts/3"}, {"tenant", Map{{"tenantId", "t-3"}}}}};
  return {{"input", Map{{"records", records}}},
          {"request", Map{{"data", Map{{"records", records}}}}},
          {"auth_info", Map{{"user", "u-1"}}}};
}

class Remote : public Engine {
 protected:
  Remote() {
    world.settings.gantrel_url = standin.url();
    add_reference_steps(table);
  }

  void dedicate(const std::string& tenant, bool dedicated = true) {
    world.cache.set("TENANT" + tenant, Map{{"isDedicated", dedicated}});
  }
  // The requests staged for the peers, oldest first.
  std::vector<Value> requests() {
    std::vector<Value> found;
    for (const auto& row :
         db.execute("SELECT body FROM voskel_outbox WHERE routing_key = $1 ORDER BY id",
                    {world.settings.remote_request.routing_key})) {
      found.push_back(base::parse_json(row[0].text()));
    }
    return found;
  }
  std::string failure(models::RunId run) {
    try {
      evaluate(run);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  standin::Standin standin{world.settings};
};

TEST_F(Remote, ADedicatedTenantGetsTheRequestAndTheStepWaits) {
  dedicate("t-1");
  const models::RunId run = Playbook()
                                .env(triggered_by(Map{{"tenantId", "t-1"}}))
                                .step("start")
                                .step("remote", "remote_workflow_reference",
                                      Map{{"playbook_alias_id", "triage"},
                                          {"colour", "red"},
                                          {"auth_info", Map{{"user", "someone-else"}}}})
                                .chain({"start", "remote"})
                                .store(db);
  evaluate(run);

  const Stored after = stored(run);
  EXPECT_EQ(after.run.status, Status::awaiting);
  EXPECT_EQ(after.status("remote"), Status::awaiting);
  EXPECT_EQ(after.step("remote").result, Value(""));
  const std::vector<Value> sent = requests();
  ASSERT_EQ(sent.size(), 1U);
  const Value& body = sent[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.entries()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("destination", "playbook_alias_id", "peer_wf_id", "env",
                                           "step_id", "eval_input_params_from_env"));
  EXPECT_EQ(body["destination"], Value("t-1"));
  EXPECT_EQ(body["playbook_alias_id"], Value("triage"));
  EXPECT_EQ(body["peer_wf_id"], Value(run.value));
  EXPECT_EQ(body["step_id"], Value(after.step("remote").id.value));
  EXPECT_EQ(body["eval_input_params_from_env"], Value(true));

  const Value& env = body["env"];
  // The peer sees its own record only, wherever the trigger's records are kept.
  EXPECT_EQ(env["input"]["records"].as_list().size(), 1U);
  EXPECT_EQ(env["input"]["records"].as_list().front()["@id"], Value("/api/3/alerts/1"));
  EXPECT_EQ(env["request"]["data"]["records"].as_list().size(), 1U);
  EXPECT_EQ(env["colour"], Value("red"));
  EXPECT_EQ(env["wf_id"], Value(run.value));
  EXPECT_EQ(env["step_id"], Value(after.step("remote").id.value));
  EXPECT_TRUE(env.contains("__bulk"));
  EXPECT_FALSE(env.contains("env"));
  EXPECT_FALSE(env.contains("step"));
  // No argument passes for the caller.
  EXPECT_EQ(env["auth_info"], Value(Map{{"user", "u-1"}}));
  // The run's own environment keeps every record.
  EXPECT_EQ(after.run.env["input"]["records"].as_list().size(), 3U);
  EXPECT_EQ(after.run.env["request"]["data"]["records"].as_list().size(), 3U);
}

TEST_F(Remote, SettlesTheTenantFromOneSourceOnly) {
  dedicate("t-1");
  dedicate("given");
  const Map api_body{{"input", Map{{"params", Map{{"api_body", Map{{"tenantId", "t-1"}}}}}}}};
  struct Case {
    const char* what;
    Map env;
    Value tenant_id;
    // The destination, or a part of the error.
    std::string expected;
    bool fails;
    std::size_t records_sent = 0;
  };
  const std::vector<Case> cases = {
      {"the argument wins and cuts nothing", triggered_by(Map{{"tenantId", "t-1"}}), "given",
       "given", false, 3},
      {"an empty argument is none", triggered_by(Map{{"tenantId", "t-1"}}), "", "t-1", false, 1},
      {"a local first record", triggered_by(Map{{"isLocal", true}, {"tenantId", "t-1"}}), Value(),
       "QK-WF-33", true},
      {"a first record without a tenant, beside a call's body",
       Map{{"input",
            Map{{"records", List{record_of(Value())}}, {"params", api_body["input"]["params"]}}}},
       Value(), "QK-WF-12", true},
      {"no records: the call's body", api_body, Value(), "t-1", false},
      {"records no list: the call's body",
       Map{{"input", Map{{"records", "x"}, {"params", api_body["input"]["params"]}}}}, Value(),
       "t-1", false},
      {"nothing at all", Map{}, Value(), "QK-WF-12", true},
  };
  for (const Case& each : cases) {
    db.execute("DELETE FROM voskel_outbox");
    Map args{{"playbook_alias_id", "triage"}};
    if (!each.tenant_id.is_null()) args.set("tenant_id", each.tenant_id);
    const models::RunId run =
        Playbook().env(each.env).step("remote", "remote_workflow_reference", args).store(db);
    if (each.fails) {
      EXPECT_THAT(failure(run), HasSubstr(each.expected)) << each.what;
      EXPECT_TRUE(requests().empty()) << each.what;
      continue;
    }
    evaluate(run);
    const std::vector<Value> sent = requests();
    ASSERT_EQ(sent.size(), 1U) << each.what;
    EXPECT_EQ(sent[0]["destination"], Value(each.expected)) << each.what;
    if (each.records_sent != 0) {
      EXPECT_EQ(sent[0]["env"]["input"]["records"].as_list().size(), each.records_sent)
          << each.what;
    }
  }
}

TEST_F(Remote, ATenantThatIsNotDedicatedRunsItsPlaybookHere) {
  dedicate("t-2", false);
  Value playbook =
      Map{{"@id", "/api/3/workflows/local"},
          {"uuid", "local"},
          {"name", "Local triage"},
          {"isActive", true},
          {"aliasName", "triage"},
          {"tenantId", "t-2"},
          {"triggerStep", "/api/3/workflow_steps/local-start"},
          {"steps", List{Map{{"@id", "/api/3/workflow_steps/local-start"}, {"name", "start"}}}},
          {"routes", List{}}};
  standin.seed("workflows", playbook.as_map());
  const auto remote = [&](const std::string& alias) {
    return Playbook()
        .env(Map{{"secret", 7}})
        .step("remote", "remote_workflow_reference",
              Map{{"playbook_alias_id", alias}, {"tenant_id", "t-2"}, {"pass_parent_env", false}})
        .store(db);
  };
  const models::RunId run = remote("triage");
  evaluate(run);
  const Stored after = stored(run);
  EXPECT_EQ(after.run.status, Status::finished);
  EXPECT_TRUE(requests().empty());
  const io::Result child = db.execute("SELECT env FROM workflow_workflow WHERE parent_id = $1",
                                      {after.step("remote").id.value});
  ASSERT_EQ(child.size(), 1U);
  // The child gets the caller's environment whatever the step's own argument says.
  EXPECT_EQ(child[0][0].json()["secret"], Value(7));

  // No cache entry counts as not dedicated; an alias the tenant lacks fails the step.
  world.cache.erase("TENANTt-2");
  EXPECT_THAT(failure(remote("unknown")), HasSubstr("QK-WF-53"));
}

TEST_F(Remote, EachItemOfALoopAsksOnItsOwnIteration) {
  dedicate("t-1");
  const models::RunId run =
      Playbook()
          .step("remote", "remote_workflow_reference",
                Map{{"playbook_alias_id", "triage"},
                    {"tenant_id", "t-1"},
                    {"item_seen", "{{ vars.item }}"},
                    {"for_each", Map{{"item", List{"a", "b"}}, {"parallel", true}}}})
          .store(db);
  evaluate(run);
  const Stored after = stored(run);
  EXPECT_EQ(after.status("remote"), Status::awaiting);
  const std::vector<Value> sent = requests();
  ASSERT_EQ(sent.size(), 2U);
  std::vector<Value> iterations;
  for (const Value& body : sent) {
    EXPECT_EQ(body["step_id"], Value(after.step("remote").id.value));
    iterations.push_back(body["env"]["child_step_id"]);
  }
  EXPECT_NE(iterations[0], iterations[1]);
}

}  // namespace
}  // namespace workflow::eval::testing
