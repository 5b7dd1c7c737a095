#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "workflow/eval/eval.h"
#include "workflow/eval/fixture.h"
#include "workflow/models/status.h"

namespace workflow::eval::testing {
namespace {

using models::Status;

class RunExit : public Engine {};

base::Map environment() {
  return {{"audit_info", 1},
          {"__schedule", 2},
          {"input", base::Map{{"params", base::Map{{"p", 1}}}}},
          {"p", 5},
          {"request", base::Map{{"data", 1}, {"headers", 2}}},
          {"keep", 3}};
}

TEST_F(RunExit, ADebugRunLeavesOnlyWhatItNeedsInItsEnvironment) {
  const models::RunId debug = execute(Playbook().env(environment()).debug().step("start", "echo"));
  const base::Value& env = stored(debug).run.env;
  for (const std::string gone : {"result", "audit_info", "__schedule", "p"}) {
    EXPECT_FALSE(env.contains(gone)) << gone;
  }
  EXPECT_EQ(env["input"], environment()["input"]);
  EXPECT_EQ(env["request"], base::Value(base::Map{{"headers", 2}}));
  EXPECT_EQ(env["keep"], base::Value(3));
  EXPECT_EQ(stored(debug).run.result["step_id"], base::Value(stored(debug).step("start").id));

  const models::RunId plain = execute(Playbook().env(environment()).step("start", "echo"));
  EXPECT_EQ(stored(plain).run.env["p"], base::Value(5));

  // Parts of the environment that are no maps are left alone.
  const models::RunId odd =
      execute(Playbook().env({{"input", "text"}, {"request", 1}}).debug().step("start", "echo"));
  EXPECT_EQ(stored(odd).run.status, Status::finished);
}

TEST_F(RunExit, TheRequestingPeerIsAnsweredWithTheCommitThatEndsTheRun) {
  models::RunId id = Playbook().step("start", "echo").store(db);
  db.execute("UPDATE workflow_workflow SET peer_details = $1::json WHERE id = $2",
             {base::to_json(base::Map{{"source", "tenant-9"}, {"peer_wf_id", 4}}), id});
  evaluate(id);
  const io::Result sent = db.execute("SELECT exchange, routing_key, body FROM voskel_outbox");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["exchange"].text(), world.settings.remote_response.exchange);
  EXPECT_EQ(sent[0]["routing_key"].text(), world.settings.remote_response.routing_key);
  const Stored run = stored(id);
  EXPECT_EQ(base::parse_json(sent[0]["body"].text()),
            base::Value(base::Map{{"result", run.run.result},
                                  {"status", "finished"},
                                  {"peer_wf_id", 4},
                                  {"destination", "tenant-9"},
                                  {"step_id", nullptr}}));
  EXPECT_FALSE(peer_response(world.settings, models::Workflow{}).has_value());
}

TEST_F(RunExit, TheLogTellsOfAnAnswerToAPeerOnlyWhenOneGoesOut) {
  const models::RunId plain = Playbook().step("start", "echo").store(db);
  const models::RunId asked = Playbook().step("start", "echo").store(db);
  db.execute("UPDATE workflow_workflow SET peer_details = $1::json WHERE id = $2",
             {base::to_json(base::Map{{"source", "tenant-9"}, {"peer_wf_id", 4}}), asked});
  const auto logged = [&](models::RunId id) {
    base::set_log_level(base::LogLevel::info);
    ::testing::internal::CaptureStderr();
    evaluate(id);
    const std::string written = ::testing::internal::GetCapturedStderr();
    base::set_log_level(base::LogLevel::warning);
    return written.find("Publishing remote workflow execution response") != std::string::npos;
  };
  EXPECT_FALSE(logged(plain));
  EXPECT_TRUE(logged(asked));
}

}  // namespace
}  // namespace workflow::eval::testing
