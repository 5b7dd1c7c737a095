#include "workflow/environment/rewriting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace workflow::environment {
namespace {

using base::Map;
using base::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Rewriting, WritesTheShortFormsInTheNamesOfTheContext) {
  const Value env = Map{{"result", "dqv_steps_result.Get Alert"}};
  const struct {
    std::string text;
    std::string rewritten;
  } cases[] = {
      {"{{ vars.result }}", R"({{ dqv_steps_result["Get Alert"] }})"},
      {"{{vars.result.id}}", R"({{dqv_steps_result["Get Alert"].id}})"},
      {"{{ vars.result|length }}", R"({{ dqv_steps_result["Get Alert"]|length }})"},
      {"{{ vars.result['a'] }}", R"({{ dqv_steps_result["Get Alert"]['a'] }})"},
      {"{% if vars.result %}", R"({% if dqv_steps_result["Get Alert"] %})"},
      {"{{ vars.results }} {{ vars.result_x }}", "{{ vars.results }} {{ vars.result_x }}"},
      {"{{ myvars.result }} {{ x.vars.result }}", "{{ myvars.result }} {{ x.vars.result }}"},
      {"{{ vars.steps.Get_Alert.id }}", "{{ dqv_steps_result.Get_Alert.id }}"},
      {"{{ vars.steps['Get Alert'] }}", "{{ dqv_steps_result['Get Alert'] }}"},
      {"{{ vars.steps }}", "{{ vars.steps }}"},
      {"{{ vars.item }}{{ vars.item|x }}{{ (vars.item, vars.item) }}{{vars.item-1}}",
       "{{ dqv_loop_item }}{{ dqv_loop_item|x }}{{ (dqv_loop_item, dqv_loop_item) }}"
       "{{dqv_loop_item-1}}"},
      {"{{ vars.items }} {{ vars.itemx }} {{ vars.item2 }}",
       "{{ vars.items }} {{ vars.itemx }} {{ vars.item2 }}"},
      {"{{ {'a': vars.item} }}", "{{ {'a': dqv_loop_item} }}"},
      {"{{ @name }} {{@name}} {{ @a ~ @b }}",
       "{{ globalVars.name }} {{globalVars.name}} {{ globalVars.a ~ globalVars.b }}"},
      // Literal text, quoted texts, comments and raw blocks are no code.
      {"vars.item and a@b.c {{ 1 }}", "vars.item and a@b.c {{ 1 }}"},
      {"{{ 'vars.item' ~ \"@x\" ~ 'it\\'s vars.result' }}",
       "{{ 'vars.item' ~ \"@x\" ~ 'it\\'s vars.result' }}"},
      {"{# vars.item #}{% raw %}{{ vars.item }}{% endraw %}{{ vars.item }}",
       "{# vars.item #}{% raw %}{{ vars.item }}{% endraw %}{{ dqv_loop_item }}"},
      {"plain vars.item", "plain vars.item"},
      {"{{ vars.item", "{{ dqv_loop_item"},
  };
  const base::Settings settings;
  for (const auto& each : cases) {
    EXPECT_EQ(validate_and_format_string(settings, env, each.text), each.rewritten) << each.text;
  }
}

TEST(Rewriting, TheLastResultIsWrittenAsAQuotedName) {
  const base::Settings settings;
  const struct {
    Value result;
    std::string rewritten;
  } cases[] = {
      {"dqv_steps_result.a.b", R"({{ dqv_steps_result["a.b"] }})"},
      {"dqv_steps_result.x]y", R"({{ dqv_steps_result["x]y"] }})"},
      {"dqv_steps_result.say \"hi\"\\", R"({{ dqv_steps_result["say \"hi\"\\"] }})"},
      {"dqv_steps_result.two\nlines", R"({{ dqv_steps_result["two\nlines"] }})"},
      {"answer with dqv_steps_result.x", "{{ vars.result }}"},
      {"dqv_steps_results.x", "{{ vars.result }}"},
      {5, "{{ vars.result }}"},
      {nullptr, "{{ vars.result }}"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(
        validate_and_format_string(settings, Map{{"result", each.result}}, "{{ vars.result }}"),
        each.rewritten)
        << each.result;
  }
  EXPECT_EQ(validate_and_format_string(settings, Map{}, "{{ vars.result }}"), "{{ vars.result }}");
}

TEST(Rewriting, DateTimesReadWholeSeconds) {
  const struct {
    std::string text;
    std::string rewritten;
  } cases[] = {
      {"{{ arrow.utcnow().timestamp }}", "{{ arrow.utcnow().int_timestamp }}"},
      {"{{arrow.get(vars.t).timestamp - 60}}", "{{arrow.get(vars.t).int_timestamp - 60}}"},
      {"{% set t = arrow.utcnow().timestamp %}", "{% set t = arrow.utcnow().timestamp %}"},
      {"{{ 5 + arrow.utcnow().timestamp }}", "{{ 5 + arrow.utcnow().timestamp }}"},
      {"{{ arrow.get(a).timestamp + arrow.get(b).timestamp }}",
       "{{ arrow.get(a).timestamp + arrow.get(b).int_timestamp }}"},
      {"a {{ arrow.utcnow().timestamp }} b {{arrow.get(x).timestamp}} c",
       "a {{ arrow.utcnow().int_timestamp }} b {{arrow.get(x).int_timestamp}} c"},
      {"{{ arrow.utcnow().int_timestamp }}", "{{ arrow.utcnow().int_timestamp }}"},
      {"{{ arrow.utcnow().timestamp() }}", "{{ arrow.utcnow().timestamp() }}"},
      {"{{ arrow.utcnow().timestamp_x }}", "{{ arrow.utcnow().timestamp_x }}"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(handle_arrow_timestamp(each.text), each.rewritten) << each.text;
  }
}

TEST(StepReferences, TakeWholeNamesFromBothForms) {
  const StepReferences found = step_references(
      R"({{ dqv_steps_result.Get_Alert.id }} {{ dqv_steps_result["a.b"] }})"
      R"({{ dqv_steps_result['x]y'] }} {{ dqv_steps_result[ "say \"hi\"" ] }})"
      R"({{ dqv_steps_result.my-step }} {{ mydqv_steps_result.no }} {{ dqv_steps_result[0] }})");
  EXPECT_THAT(found.dotted, ElementsAre("Get_Alert", "my-step"));
  EXPECT_THAT(found.subscript, ElementsAre("a.b", "x]y", "say \"hi\""));
  EXPECT_TRUE(step_references("{{ vars.x }}").empty());
}

TEST(StepReferences, FindTheStepsInMemoryTheLaterWinning) {
  const models::Run run(models::Workflow{.id = models::RunId{1}},
                        {models::Step{.id = models::StepId{1}, .name = "Get Alert", .result = 1},
                         models::Step{.id = models::StepId{2}, .name = "Get_Alert", .result = 2},
                         models::Step{.id = models::StepId{3}, .name = "Other", .result = 3}});
  EXPECT_EQ(Value(steps_result({.dotted = {"Get_Alert"}, .subscript = {"Get Alert"}}, run)),
            Value(Map{{"Get_Alert", 2}, {"Get Alert", 1}}));
  EXPECT_EQ(Value(steps_result({.dotted = {"Missing"}, .subscript = {}}, run)), Value(Map{}));
}

TEST(GlobalReferences, AreNamesAfterMacroOrGlobalVars) {
  EXPECT_THAT(macro_references("{{ macro.a }} {{ globalVars.b }} {{ macro.a }} "
                               "{{ globalVars['c-d'] }} {{ macro.e-f }} {{ vars.macro.x }} "
                               "{{ macro.1 }} {{ macro. }} {{ mymacro.y }}"),
              ElementsAre("a", "b", "c-d", "e"));
  EXPECT_THAT(macro_references("{{ macro|length }}"), IsEmpty());
}

TEST(PicklistReferences, ComeFromThePicklistBlockItself) {
  const struct {
    std::string text;
    std::optional<std::string> list;
    std::optional<std::string> item;
  } cases[] = {
      {"{{picklist.Severity.High}}", "Severity", "High"},
      {R"({{ picklist . Severity [ "High" ] }})", "Severity", "High"},
      {"{{ picklist.Severity['Hi.gh'] }}", "Severity", "Hi.gh"},
      {"{{ picklist.Severity }}", "Severity", std::nullopt},
      {"{{ picklist.Severity[0].itemValue }}", "Severity", std::nullopt},
      {"{{ picklist.Severity | length }}", "Severity", std::nullopt},
      {"{{ vars.a.b }} {{ picklist.S.I }}", "S", "I"},
      {"{{ vars.x | upper }} {{ picklist.S }}", "S", std::nullopt},
      {"{{ picklist.S.I }} {{ picklist.T.J }}", "S", "I"},
      {"{{ picklist['S'] }}", std::nullopt, std::nullopt},
      {"{{ x ~ picklist.S }}", std::nullopt, std::nullopt},
      {"{{ picklists.S }}", std::nullopt, std::nullopt},
  };
  for (const auto& each : cases) {
    const auto found = picklist_reference(each.text);
    ASSERT_EQ(found.has_value(), each.list.has_value()) << each.text;
    if (!found) continue;
    EXPECT_EQ(found->list, Value(*each.list)) << each.text;
    EXPECT_EQ(found->item, each.item ? std::optional<Value>(*each.item) : std::nullopt)
        << each.text;
  }
}

TEST(ValidateStep, NamesTheFirstUnknownStep) {
  const std::string text = "{{ vars.steps.Fetch.x }} {{ vars.steps['Gone'] }}";
  EXPECT_NO_THROW(validate_step(text, {"Fetch"}));
  try {
    validate_step(text, {"Other"});
    FAIL() << "no error";
  } catch (const base::Error& failure) {
    EXPECT_EQ(failure.kind(), "MissingStep");
    EXPECT_EQ(failure.message(),
              "QK-WF-4: The step name 'Fetch' was not found. Used in the Jinja template: '" + text +
                  "'.");
  }
}

}  // namespace
}  // namespace workflow::environment
