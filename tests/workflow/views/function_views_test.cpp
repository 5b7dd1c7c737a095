#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "fixture.h"
#include "workflow/views/plain_views.h"

namespace workflow::views::tests {
namespace {

class FunctionViews : public ApiTest {
 protected:
  FunctionViews() { add_plain_view_routes(router_, world_.services); }

  // Sent without a signature.
  Answer unsigned_get(std::string target) {
    io::HttpRequest request{.method = "GET", .target = std::move(target)};
    request.headers.emplace_back("Host", "brimor.test:9191");
    return rest::testing::read(router_.handle(std::move(request)));
  }
};

TEST_F(FunctionViews, ListsLabelledFunctionsByDisplayName) {
  const Answer answer = get("/wf/workflow/functions/");
  ASSERT_EQ(answer.status, 200);
  const std::vector<std::string> keys = keys_of(answer.json);
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains("approval")));
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains("connector")));
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains("delay")));
  // The engine's own entries, in the order of their display names.
  const std::vector<std::string> engine = {"if", "cond", "pause", "resume", "set", "set_multiple"};
  std::vector<std::string> seen;
  for (const std::string& key : keys) {
    if (std::ranges::find(engine, key) != engine.end()) seen.push_back(key);
  }
  EXPECT_EQ(seen, engine);
  std::string previous;
  for (const std::string& key : keys) {
    const std::string name = answer.json[key]["display_name"].as_text();
    EXPECT_LE(previous, name) << key;
    previous = name;
  }

  const base::Value& pause = answer.json["pause"];
  EXPECT_EQ(keys_of(pause),
            (std::vector<std::string>{"@id", "doc", "parameters", "display_name", "name"}));
  EXPECT_EQ(pause["@id"], base::Value("/wf/workflow/functions/pause"));
  // Capitals inside the label are lowered.
  EXPECT_EQ(pause["display_name"], base::Value("Pause playbook"));
  EXPECT_EQ(pause["parameters"], base::Value(base::List{base::Value("timeout")}));
  EXPECT_TRUE(pause["doc"].is_text());
  // The function's own name, which differs from its key.
  EXPECT_EQ(answer.json["set_multiple"]["name"], base::Value("set_variables"));
  EXPECT_EQ(answer.json["set_multiple"]["parameters"],
            base::Value(base::List{base::Value("arg_list")}));
}

// Whichever form of its path a request takes, a function's id is the one path of its detail.
TEST_F(FunctionViews, AFunctionHasOneIdInTheListAndItsDetail) {
  for (const char* list : {"/wf/workflow/functions/", "/wf/workflow/functions",
                           "/wf/workflow/functions/?page=2", "/wf/workflow/functions.json"}) {
    const Answer answer = get(list);
    ASSERT_EQ(answer.status, 200) << list;
    EXPECT_EQ(answer.json["pause"]["@id"], base::Value("/wf/workflow/functions/pause")) << list;
  }
  for (const char* detail : {"/wf/workflow/functions/if/", "/wf/workflow/functions/if",
                             "/wf/workflow/functions/if.json", "/wf/workflow/functions/if/?x=1"}) {
    const Answer answer = unsigned_get(detail);
    ASSERT_EQ(answer.status, 200) << detail;
    EXPECT_EQ(answer.json["@id"], base::Value("/wf/workflow/functions/if")) << detail;
    EXPECT_EQ(answer.json["display_name"], base::Value("Evaluate condition")) << detail;
  }
}

TEST_F(FunctionViews, DetailIsOpenAndAnswersEveryKey) {
  struct Case {
    const char* target;
    base::Value expected;
  };
  const Case cases[] = {
      {"/wf/workflow/functions/delay/", base::Value()},
      {"/wf/workflow/functions/delay.json", base::Value()},
      {"/wf/workflow/functions/no_such", base::Map{{"error", "No such function: no_such"}}},
      {"/wf/workflow/functions/no_such.json", base::Map{{"error", "No such function: no_such"}}},
  };
  for (const Case& each : cases) {
    const Answer answer = unsigned_get(each.target);
    ASSERT_EQ(answer.status, 200) << each.target;
    EXPECT_EQ(answer.json, each.expected) << each.target;
  }
  EXPECT_EQ(unsigned_get("/wf/workflow/functions/cond").json["display_name"],
            base::Value("Evaluate conditions"));
  EXPECT_EQ(unsigned_get("/wf/workflow/functions/").status, 401);
}

TEST_F(FunctionViews, DescriptionsKeepTheIndentOfTheirLines) {
  const Answer answer = unsigned_get("/wf/workflow/functions/if");
  ASSERT_EQ(answer.status, 200);
  // Prose lines after the first keep their one blank; ":param" lines have none.
  EXPECT_THAT(answer.json["doc"].as_text(),
              ::testing::StartsWith("Conditional guard before a step. In the case that the  "
                                    "condition evaluates\n to true, the first step will be "
                                    "followed; otherwise, the second step will\n execute. The "
                                    "second step is not required.\n\n:param Step step: "));
  const Answer cond = unsigned_get("/wf/workflow/functions/cond");
  EXPECT_THAT(cond.json["doc"].as_text(),
              ::testing::HasSubstr("false,\n it will skip the corresponding set of steps. At "
                                   "least one condition must be\n true.\n\n:param"));
}

TEST(CleanDescription, RemovesCommonIndentAndOuterEmptyLines) {
  EXPECT_EQ(clean_description("\n  Summary.\n\n    :param str a: first\n      more\n\n"),
            "Summary.\n\n  :param str a: first\n    more");
  EXPECT_EQ(clean_description("  One line.  "), "One line.  ");
  EXPECT_EQ(clean_description("Head\n\tTabbed\n        Eight\n   \n"), "Head\nTabbed\nEight");
  EXPECT_EQ(clean_description("A\n  b\n     \n"), "A\nb\n   ");
}

}  // namespace
}  // namespace workflow::views::tests
