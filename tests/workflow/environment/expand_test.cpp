#include "workflow/environment/expand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "fixture.h"

namespace workflow::environment {
namespace {

using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// The message of the error that expanding `obj` throws.
template <class Expand>
std::string failure_of(Expand expand) {
  try {
    expand();
  } catch (const base::Error& failure) {
    return failure.message();
  }
  return "(no error)";
}

TEST_F(Expanding, AnEmptyEnvironmentGivesTheObjectItself) {
  const Value obj = Map{{"a", "{{ vars.x }}"}};
  for (const Value& off : {Value(), Value(Map{}), Value(false), Value(0), Value("")}) {
    const Value same = environment::expand(context, off, obj);
    EXPECT_EQ(&same.as_map(), &obj.as_map()) << off;
  }
}

TEST_F(Expanding, RebuildsMapsAndListsAndKeepsKeysAsWritten) {
  env.set("x", 7);
  const Value obj = Map{{"{{ vars.x }}", "{{ vars.x }}"},
                        {"b", List{"42", 5, true, nullptr}},
                        {"c", Map{}},
                        {"d", List{}}};
  const Value expanded = expand(obj);
  EXPECT_EQ(
      expanded,
      (Map{{"{{ vars.x }}", 7}, {"b", List{42, 5, true, nullptr}}, {"c", Map{}}, {"d", List{}}}));
  EXPECT_NE(&expanded.as_map(), &obj.as_map());
  EXPECT_NE(&expanded["c"].as_map(), &obj["c"].as_map());
  EXPECT_NE(&expanded["d"].as_list(), &obj["d"].as_list());
  std::vector<std::string> keys;
  for (const auto& entry : expanded.as_map()) keys.push_back(entry.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("{{ vars.x }}", "b", "c", "d"));
}

TEST_F(Expanding, TypesTheRenderedText) {
  const struct {
    std::string text;
    Value typed;
  } cases[] = {
      {"42", 42},
      {" 42 ", 42},
      {"3.5", 3.5},
      {"true", true},
      {"null", nullptr},
      {"[1, 2]", List{1, 2}},
      {R"({"a": {"b": [1]}})", Map{{"a", Map{{"b", List{1}}}}}},
      {R"("quoted")", "quoted"},
      {"{\"a\": \"line\nbreak\"}", Map{{"a", "line\nbreak"}}},
      {"True", true},
      {"None", nullptr},
      {"{'a': 1, 'b': [True, None]}", Map{{"a", 1}, {"b", List{true, nullptr}}}},
      {"['x', 'y']", List{"x", "y"}},
      // Kinds that MUST_EVAL_DATA_TYPES does not list stay texts.
      {"'single'", "'single'"},
      {"1_000", "1_000"},
      // A literal begins at the first character.
      {" True", " True"},
      {"hello", "hello"},
      {"two words", "two words"},
      {"", ""},
      {"007", "007"},
      // Values that could not be stored stay texts.
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"-Infinity", "-Infinity"},
      {"12e34567", "12e34567"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"[1, 123456789012345678901234567890]", "[1, 123456789012345678901234567890]"},
      {"{[1]: 2}", "{[1]: 2}"},
      // Through a template, with what Python's engine prints.
      {"{{ vars.m }}", Map{{"x", 1}, {"y", List{true, nullptr}}}},
      {"{{ vars.flag }}", true},
      {"{{ vars.missing }}", ""},
      {"{{ vars.name }} is here", "Ann is here"},
      {"{% if vars.n > 3 %}big{% else %}small{% endif %}", "small"},
      {"{{ vars.n | string }}", 2},
      {R"({{ toDict('{"k": [2]}').k }})", List{2}},
      {"{{ vars.s }}", "it's"},
  };
  env.set("m", Map{{"x", 1}, {"y", List{true, nullptr}}});
  env.set("flag", true);
  env.set("name", "Ann");
  env.set("n", 2);
  env.set("s", "it's");
  for (const auto& each : cases) EXPECT_EQ(expand(each.text), each.typed) << each.text;
}

// A text without markup comes out as the engine would give it: one final line break dropped, and
// CRLF and CR read as LF.
TEST_F(Expanding, APlainTextReadsAsTheSameTextWithMarkup) {
  const struct {
    std::string plain;
    Value expanded;
  } cases[] = {
      {"line\n", "line"}, {"line\n\n", "line\n"},       {"a\r\nb", "a\nb"},
      {"a\rb\r", "a\nb"}, {"a\r\n\r\nb\r\n", "a\n\nb"}, {"42\r\n", 42},
      {"\n", ""},         {"no break", "no break"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(expand(each.plain), each.expanded) << Value(each.plain).repr();
    EXPECT_EQ(expand("{{ '' }}" + each.plain), each.expanded) << Value(each.plain).repr();
  }
}

TEST_F(Expanding, TypesOnlyTheKindsThatTheSettingLists) {
  world.settings.must_eval_data_types = {};
  EXPECT_EQ(expand("True"), Value("True"));
  EXPECT_EQ(expand("{'a': 1}"), Value("{'a': 1}"));
  EXPECT_EQ(expand("[1, 2]"), Value(List{1, 2}));
  world.settings.must_eval_data_types = {Value::Kind::text, Value::Kind::integer};
  EXPECT_EQ(expand("'single'"), Value("single"));
  EXPECT_EQ(expand("1_000"), Value(1000));
}

TEST_F(Expanding, TemplatesReadAndChangeTheEnvironmentItself) {
  env = Map{{"l", List{1}}};
  EXPECT_EQ(expand("{% set _ = vars.l.append(4) %}{{ vars.l }}"), Value(List{1, 4}));
  EXPECT_EQ(env["l"], Value(List{1, 4}));
}

TEST_F(Expanding, AnEnvironmentWithoutRequestGainsAnEmptyOne) {
  env = Map{{"x", 1}};
  expand(5);
  EXPECT_FALSE(env.contains("request"));
  expand("plain");
  EXPECT_EQ(env["request"], Value(Map{}));
  env.set("request", Map{{"body", "b"}});
  expand("{{ vars.x }}");
  EXPECT_EQ(env["request"], Value(Map{{"body", "b"}}));
}

TEST_F(Expanding, TheLoopItemIsThereInsideALoopOnly) {
  env.set("item_count", 3);
  const Value zero = 0;
  const Value person = Map{{"name", "Ann"}};
  const struct {
    std::string text;
    const Value* item;
    Value expanded;
  } cases[] = {
      {"{{ vars.item }}", &zero, 0},
      {"{{ [vars.item, 2] }}", &zero, List{0, 2}},
      {"{{ vars.item|string }}", &zero, 0},
      {"{{ vars.item.name }}", &person, "Ann"},
      {"{{ vars.item_count }}", &zero, 3},
      {"{{ dqv_loop_item is defined }}", nullptr, false},
      {"{{ dqv_loop_item is defined }}", &zero, true},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(expand(each.text, nullptr, each.item), each.expanded) << each.text;
  }
}

TEST_F(Expanding, ReadsStepResultsByTheirWholeNames) {
  const models::Run run = run_of({{"Get Alert", Map{{"id", 7}}},
                                  {"a.b", 1},
                                  {"x]y", 2},
                                  {"say \"hi\"\\", 3},
                                  {"list", List{1, 2, 3}},
                                  {"dup", 1},
                                  {"dup", 2}});
  const struct {
    std::string result;
    std::string text;
    Value expanded;
  } cases[] = {
      {"", "{{ vars.steps.Get_Alert.id }}", 7},
      {"", "{{ vars.steps['Get Alert'].id }}", 7},
      {"", "{{ vars.steps[\"Get Alert\"].id + vars.steps.Get_Alert.id }}", 14},
      {"", "{{ vars.steps[\"x]y\"] }}", 2},
      {"", "{{ vars.steps.dup }}", 2},
      {"", "{{ vars.steps.Nothing is defined }}", false},
      {"dqv_steps_result.Get Alert", "{{ vars.result.id }}", 7},
      {"dqv_steps_result.a.b", "{{ vars.result }}", 1},
      {"dqv_steps_result.a.b", "{{ vars.result+1 }}", 2},
      {"dqv_steps_result.x]y", "{{ vars.result }}", 2},
      {"dqv_steps_result.say \"hi\"\\", "{{ vars.result }}", 3},
      {"dqv_steps_result.list", "{{ vars.result|length }}", 3},
      {"dqv_steps_result.list", "{{ vars.result[1:] }}", List{2, 3}},
  };
  for (const auto& each : cases) {
    env.set("result", each.result);
    EXPECT_EQ(expand(each.text, &run), each.expanded) << each.result << " " << each.text;
  }
}

TEST_F(Expanding, AResultThatNamesNoStepIsThePlaybooksOwnValue) {
  const models::Run run = run_of({{"x", 1}});
  env.set("results", "many");
  const struct {
    Value result;
    std::string text;
    Value expanded;
  } cases[] = {
      {"I typed dqv_steps_result.x", "{{ vars.result }}", "I typed dqv_steps_result.x"},
      {"dqv_steps_result", "{{ vars.result }}", "dqv_steps_result"},
      {5, "{{ vars.result + 1 }}", 6},
      {nullptr, "{{ vars.result }}", nullptr},
      {"dqv_steps_result.x", "{{ vars.results }}", "many"},
  };
  for (const auto& each : cases) {
    env.set("result", each.result);
    EXPECT_EQ(expand(each.text, &run), each.expanded) << each.result << " " << each.text;
  }
}

TEST_F(Expanding, StepReferencesWithoutARunReadNothing) {
  EXPECT_THAT(failure_of([&] { expand("{{ vars.steps.x }}"); }),
              HasSubstr("'dqv_steps_result' is undefined"));
}

TEST_F(Expanding, TheGuardNamesTheTemplateAndThePlace) {
  env.set("x", Map{});
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{{ vars.a ", "QK-WF-6: Invalid Jinja syntax: '{{ vars.a ' gives the error "},
      {"{{ 1 / 0 }}",
       "QK-WF-8: The Jinja '{{ 1 / 0 }}' threw an error: 'division by zero (line 1)'."},
      {"a\n{{ vars.x.y.z }}",
       "QK-WF-8: The Jinja 'a\n{{ vars.x.y.z }}' threw an error: "
       "''dict object' has no attribute 'y' (line 2)'."},
  };
  for (const auto& each : cases) {
    EXPECT_THAT(failure_of([&] { expand(each.text); }), HasSubstr(each.message)) << each.text;
  }
  EXPECT_THAT(failure_of([&] { expand("{{ vars.a "); }), HasSubstr("(line 1)'."));
}

TEST_F(Expanding, TheGuardShortensALongTemplate) {
  const std::string text = "{{ 1 / 0 }}" + std::string(1000, 'x');
  const std::string message = failure_of([&] { expand(text); });
  EXPECT_THAT(message, HasSubstr("'{{ 1 / 0 }}xxx"));
  EXPECT_THAT(message, HasSubstr("xxx...' threw an error"));
  EXPECT_LT(message.size(), 700U);
}

TEST_F(Expanding, TheTimeLimitPassesTheGuard) {
  context.deadline = base::Deadline::after(std::chrono::milliseconds(-1));
  EXPECT_THROW(expand("{% for i in range(100000) %}{{ i }}{% endfor %}"),
               base::SoftTimeLimitExceeded);
}

TEST_F(Expanding, RefusesTemplatesWithABlockedText) {
  world.settings.block_in_template = {"__", "mro"};
  EXPECT_EQ(failure_of([&] {
              expand(List{"fine", "{{ vars.__class__.__mro__ }}"});
            }),
            "QK-WF-45: Substring(s) ['__', 'mro'] in the template '{{ vars.__class__.__mro__ }}' "
            "are not allowed. Rename the variables used in the template to exclude these "
            "substrings.");
  EXPECT_EQ(expand(5), Value(5));
}

TEST_F(Expanding, LogsTheLengthOfATextNotTheText) {
  base::set_log_level(base::LogLevel::info);
  ::testing::internal::CaptureStderr();
  expand(Map{{"password", "hunter2-secret"}});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  base::set_log_level(base::LogLevel::warning);
  EXPECT_THAT(logged, HasSubstr("Expand string of 14 characters"));
  EXPECT_THAT(logged, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace workflow::environment
