#include "workflow/reader/trigger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "workflow/models/constants.h"

namespace workflow::reader {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Value kAlert = Map{{"@id", "/api/3/alerts/1"}, {"severity", "High"}, {"count", "3"}};

// The parameters that the trigger step reads from the trigger data.
Map step_variables(List names) {
  return {{"step_variables", Map{{"input", Map{{"params", std::move(names)}}}}}};
}

class Trigger : public Reading {
 protected:
  // A run of a one-step playbook whose trigger step has these arguments.
  models::Run read_trigger(Map args, const Map& top = {}) {
    Playbook definition = playbook().trigger("start", {{"arguments", std::move(args)}});
    for (const auto& [key, value] : top) definition.set(key, value);
    return read(definition);
  }
  static const Value& input(const models::Run& run) { return run.workflow().env["input"]; }
};

Map with(Map args, const Map& more) {
  for (const auto& [key, value] : more) args.set(key, value);
  return args;
}

TEST_F(Trigger, FillsTheInputParametersFromTheTriggerData) {
  const models::Run run = read_trigger(
      with({{"request", Map{{"data", kAlert}}}}, step_variables({"severity", "count", "absent"})));
  EXPECT_EQ(input(run)["params"]["severity"], Value("High"));
  EXPECT_EQ(input(run)["params"]["count"], Value(3)) << "typed as the expansion types it";
  EXPECT_TRUE(input(run)["params"].contains("absent"));
  EXPECT_EQ(input(run)["records"], Value(List{kAlert}));
  EXPECT_THAT(run.workflow().records, ElementsAre("/api/3/alerts/1"));

  // Without names of its own the step takes the playbook's parameters.
  const models::Run by_playbook =
      read_trigger({{"request", Map{{"data", kAlert}}}, {"step_variables", Map{{"other", 1}}}},
                   {{"parameters", List{"severity"}}});
  EXPECT_EQ(input(by_playbook)["params"], Value(Map{{"severity", "High"}}));
  const models::Run by_map =
      read_trigger({{"request", Map{{"data", kAlert}}}, {"step_variables", Map{{"other", 1}}}},
                   {{"parameters", Map{{"count", 0}}}});
  EXPECT_EQ(input(by_map)["params"], Value(Map{{"count", 3}}));
}

TEST_F(Trigger, LeavesTheParametersAloneWithoutDataOrStepVariables) {
  const Map preset = {{"input", Map{{"params", Map{{"kept", 1}}}}}};
  const models::Run without_variables =
      read_trigger({{"request", Map{{"data", kAlert}}}}, {{"env", preset}});
  EXPECT_EQ(input(without_variables)["params"], Value(Map{{"kept", 1}}));

  const models::Run without_request = read_trigger(step_variables({"severity"}));
  EXPECT_EQ(input(without_request)["params"], Value(Map{}));
  EXPECT_EQ(input(without_request)["records"], Value(List{}));
  EXPECT_THAT(without_request.workflow().records, IsEmpty());
  EXPECT_EQ(without_request.workflow().user, "");
  EXPECT_FALSE(without_request.workflow().env.contains("request"));
}

TEST_F(Trigger, FillsTheInputParametersFromTheEnvironmentForAChildRun) {
  const Map env = {{"a", "x"},
                   {"n", "5"},
                   {"request", Map{{"data", Map{{"records", List{Map{{"@id", "/r/1"}}}}}}}}};
  const models::Run run = read_trigger({}, {{std::string(models::EVAL_INPUT_PARAMS_FROM_ENV), true},
                                            {"parameters", List{"a", "n"}},
                                            {"env", env}});
  EXPECT_EQ(input(run)["params"], Value(Map{{"a", "x"}, {"n", 5}}));
  EXPECT_EQ(input(run)["records"], Value(List{Map{{"@id", "/r/1"}}}));
  EXPECT_THAT(run.workflow().records, ElementsAre("/r/1"));

  const models::Run unnamed =
      read_trigger({}, {{std::string(models::EVAL_INPUT_PARAMS_FROM_ENV), true}, {"env", env}});
  EXPECT_EQ(input(unnamed)["params"], Value(Map{}));
  EXPECT_THAT(unnamed.workflow().records, ElementsAre("/r/1"));
}

TEST_F(Trigger, RendersWithAnEngineOfItsOwnWhenTheCallerHasNone) {
  const Value definition = playbook().trigger(
      "start",
      {{"arguments", with({{"request", Map{{"data", kAlert}}}}, step_variables({"count"}))}});
  const models::Run run = reader::read(ReadContext{.services = world.services}, db, definition);
  EXPECT_EQ(input(run)["params"], Value(Map{{"count", 3}}));
}

TEST_F(Trigger, ReadsParametersOfAnyNameAsTheirOwnEntry) {
  const std::vector<std::string> names = {
      "quote\"d",      "back\\slash",     "brace}}s {{x}}", "dotted.name", "vars.item]", "@global",
      "snow\u2603man", "emoji\U0001F600", "it's",           "per%cent {%", "new\nline",
  };
  Map data;
  Map env;
  List listed;
  for (std::size_t position = 0; position < names.size(); ++position) {
    data.set(names[position], "value " + std::to_string(position));
    env.set(names[position], "env " + std::to_string(position));
    listed.push_back(names[position]);
  }
  const models::Run by_request =
      read_trigger(with({{"request", Map{{"data", data}}}}, step_variables(listed)));
  const models::Run by_env =
      read_trigger({}, {{std::string(models::EVAL_INPUT_PARAMS_FROM_ENV), true},
                        {"parameters", listed},
                        {"env", env}});
  for (std::size_t position = 0; position < names.size(); ++position) {
    EXPECT_EQ(input(by_request)["params"][names[position]],
              Value("value " + std::to_string(position)))
        << parameter_template(names[position], false);
    EXPECT_EQ(input(by_env)["params"][names[position]], Value("env " + std::to_string(position)))
        << parameter_template(names[position], true);
  }
  EXPECT_EQ(parameter_template("plain_name-1 x", true), "{{ vars[\"plain_name-1 x\"] }}");
  EXPECT_EQ(parameter_template("a\"b", false), "{{ vars.request.data[\"a\\u0022b\"] }}");
}

TEST_F(Trigger, TakesTheRecordsOfTheRequest) {
  const List mixed = {Map{{"@id", "/r/1"}}, "/r/text", Map{{"no", "iri"}}, Map{{"@id", "/r/2"}}};
  const models::Run listed = read_trigger({{"request", Map{{"data", Map{{"records", mixed}}}}}});
  EXPECT_EQ(input(listed)["records"], Value(mixed));
  EXPECT_THAT(listed.workflow().records, ElementsAre("/r/1", "/r/2"));

  const Map preset = {{"input", Map{{"records", List{"/kept"}}}}};
  EXPECT_EQ(input(read_trigger({}, {{"env", preset}}))["records"], Value(List{"/kept"}));
  EXPECT_EQ(input(read_trigger({{"request", Map{{"data", kAlert}}}}, {{"env", preset}}))["records"],
            Value(List{kAlert}));
}

TEST_F(Trigger, MakesTheParametersOfAnApiCallItsBodyAndQuery) {
  const Map request = {{"data", Map{{"body", 1}}},
                       {"query", Map{{"page", "2"}}},
                       {"headers", Map{{"X-TRIGGERTYPE", "halvenor.api_call"}}}};
  const models::Run call = read_trigger(with({{"request", request}}, step_variables({"body"})));
  EXPECT_EQ(input(call)["params"],
            Value(Map{{"api_body", Map{{"body", 1}}}, {"api_params", Map{{"page", "2"}}}}));

  Map other = request;
  other.set("headers", Map{{"X-TRIGGERTYPE", "Halvenor.API_call"}});
  EXPECT_EQ(input(read_trigger(with({{"request", other}}, step_variables({"body"}))))["params"],
            Value(Map{{"body", 1}}));
}

TEST_F(Trigger, RecordsWhoRunsThePlaybook) {
  const struct {
    Map request;
    std::optional<std::string> user;
  } cases[] = {
      {{{"headers", Map{{"X-RUNBYUSER", "/api/3/people/h"}}},
        {"data", Map{{"modifyUser", "/api/3/people/m"}}}},
       "/api/3/people/h"},
      {{{"headers", Map{{"X-RUNBYUSER", ""}}}, {"data", Map{{"modifyUser", "/api/3/people/m"}}}},
       "/api/3/people/m"},
      {{{"data", Map{{"modifyUser", Map{{"@id", "/api/3/people/m"}}}}}}, "/api/3/people/m"},
      {{{"data", Map{{"modifyUser", Map{{"name", "m"}}}}}}, std::nullopt},
      {{{"data", List{Map{{"modifyUser", "/m"}}}},
        {"currentUser", Map{{"@id", "/api/3/people/c"}}}},
       "/api/3/people/c"},
      {{{"currentUser", "/api/3/people/c"}}, "/api/3/people/c"},
      {{{"headers", "no map"}, {"data", 5}}, ""},
  };
  world.settings.log_request_in_workflow = true;
  for (const auto& each : cases) {
    EXPECT_EQ(read_trigger({{"request", each.request}}).workflow().user, each.user)
        << Value(each.request);
  }
}

TEST_F(Trigger, MovesTheRequestTrimmedAndItsCompanionsIntoTheEnvironment) {
  const Map request = {{"data", Map{{"records", List{kAlert}}, {"x", 1}}}, {"body", "raw"}};
  const Map args = {{"request", request},
                    {"previous", Map{{"p", 1}}},
                    {"resource", "/api/3/alerts"},
                    {"currentUser", "/api/3/people/c"},
                    {"own", "kept"}};
  const models::Run trimmed = read_trigger(args);
  EXPECT_EQ(trimmed.workflow().env["request"], Value(Map{{"data", Map{{"x", 1}}}}));
  EXPECT_EQ(trimmed.workflow().env["previous"], Value(Map{{"p", 1}}));
  EXPECT_EQ(trimmed.workflow().env["resource"], Value("/api/3/alerts"));
  EXPECT_EQ(trimmed.workflow().env["currentUser"], Value("/api/3/people/c"));
  EXPECT_EQ(trimmed.steps()[0]->args, Value(Map{{"own", "kept"}}));
  EXPECT_EQ(models::Run::load(observer, trimmed.id()).workflow().env, trimmed.workflow().env);

  EXPECT_EQ(
      read_trigger({{"request", Map{{"data", kAlert}, {"body", "raw"}}}}).workflow().env["request"],
      Value(Map{}));

  world.settings.log_request_in_workflow = true;
  EXPECT_EQ(read_trigger(args).workflow().env["request"], Value(request));

  const models::Run kept = read_trigger({{"own", 1}}, {{"env", Map{{"previous", "before"}}}});
  EXPECT_EQ(kept.workflow().env["previous"], Value("before"));
}

TEST_F(Trigger, CountsWhatIsNoMapAsEmpty) {
  const Map cases[] = {
      {{"request", Map{{"data", List{1, 2}}}}},
      {{"request", Map{{"data", "text"}}}},
      {{"request", Map{{"data", nullptr}}}},
      {{"request", "no map"}},
      {{"request", Map{{"data", kAlert}, {"headers", List{}}}}, {"step_variables", nullptr}},
      with({{"request", Map{{"data", kAlert}}}}, {{"step_variables", Map{{"input", nullptr}}}}),
      with({{"request", Map{{"data", kAlert}}}},
           {{"step_variables", Map{{"input", Map{{"params", nullptr}}}}}}),
      with({{"request", Map{{"data", kAlert}}}}, {{"step_variables", List{"severity"}}}),
      with({{"request", Map{{"data", kAlert}}}}, step_variables({1, nullptr, "severity"})),
  };
  for (const Map& args : cases) {
    models::Run run = read_trigger(args);
    EXPECT_TRUE(input(run)["params"].is_map()) << Value(args);
  }
  for (const Value& env :
       {Value(Map{{"input", nullptr}}), Value(Map{{"input", Map{{"params", nullptr}}}}),
        Value(Map{{"input", List{}}}), Value(Map{{"input", Map{{"params", 3}}}})}) {
    const models::Run run = read_trigger(
        with({{"request", Map{{"data", kAlert}}}}, step_variables({"severity"})), {{"env", env}});
    EXPECT_EQ(input(run)["params"], Value(Map{{"severity", "High"}})) << env;
  }
  const models::Run untyped =
      read(playbook().trigger("start", {{"stepType", nullptr}}).step("s", {{"stepType", 5}}));
  EXPECT_EQ(untyped.steps().size(), 2U);
}

}  // namespace
}  // namespace workflow::reader
