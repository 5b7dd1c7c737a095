#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standin/standin.h"
#include "workflow/eval/fixture.h"
#include "workflow/models/status.h"

namespace workflow::eval::testing {
namespace {

using models::Status;

class Comments : public Engine {
 protected:
  Comments() {
    world.settings.gantrel_url = standin.url();
    standin.seed("model_metadatas",
                 {{"type", "comments"},
                  {"attributes", base::List{base::Map{{"name", "alerts"}, {"type", "alerts"}},
                                            base::Map{{"name", "owners"}, {"type", "people"}}}}});
  }

  standin::Standin standin{world.settings};
};

TEST_F(Comments, AStepCommentsOnItsRecordsAndAFollowerRepliesInThread) {
  const std::string first = "/api/3/workflow_steps/first";
  const models::RunId id = execute(
      Playbook()
          .env({{"input",
                 base::Map{{"records", base::List{base::Map{{"@id", "/api/3/alerts/a9"}}}}}}})
          .step("first", "echo",
                {{"n", 7},
                 {"message", base::Map{{"content", "seen {{ vars.result.n }}"},
                                       {"records", "/api/3/alerts/a1, /api/3/alerts/a2"},
                                       {"tenant", base::Map{{"@id", "/api/3/tenants/t1"}}}}}})
          .step("second", "echo",
                {{"message",
                  base::Map{{"content", "again"}, {"thread", true}, {"parentstepid", first}}}})
          .chain({"first", "second"}));
  const Stored run = stored(id);
  ASSERT_EQ(run.run.status, Status::finished);

  const std::vector<base::Value> posted = standin.records("comments");
  ASSERT_EQ(posted.size(), 4U);
  EXPECT_EQ(posted[0]["content"], base::Value("seen 7"));
  EXPECT_EQ(posted[0]["alerts"], base::Value(base::List{"/api/3/alerts/a1"}));
  EXPECT_EQ(posted[0]["tenant"], base::Value("/api/3/tenants/t1"));
  EXPECT_EQ(posted[0]["replyTo"], base::Value(""));
  // The follower posts where the first step did, each a reply to the first step's comment.
  EXPECT_EQ(posted[2]["alerts"], base::Value(base::List{"/api/3/alerts/a1"}));
  EXPECT_EQ(posted[2]["replyTo"], posted[0]["@id"]);
  EXPECT_EQ(posted[3]["replyTo"], posted[1]["@id"]);

  const base::Value& mapping = run.run.env["comments_mapping"];
  EXPECT_EQ(mapping[first], base::Value(base::List{"/api/3/alerts/a1", "/api/3/alerts/a2"}));
  EXPECT_EQ(mapping["a1"], posted[0]["@id"]);
  EXPECT_EQ(mapping["/api/3/workflow_steps/second:a2"], posted[3]["@id"]);

  int lookups = 0;
  for (const standin::Received& request : standin.requests()) {
    if (request.target.starts_with("/api/3/model_metadatas")) ++lookups;
  }
  EXPECT_EQ(lookups, 1);
}

}  // namespace
}  // namespace workflow::eval::testing
