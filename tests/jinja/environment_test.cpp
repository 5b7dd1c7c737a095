// The engine as the service uses it: limits, deadlines, error lines, host registrations, the
// cache, threads, and values that survive a round trip through their printed form.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/deadline.h"
#include "base/error.h"
#include "base/literal.h"
#include "jinja/jinja.h"
#include "support/threads.h"

BRIMOR_CONCURRENT_TESTS("Threads.");

namespace {

using base::List;
using base::Map;
using base::Value;

// The error that rendering `source` throws.
base::Error failure_of(const jinja::Environment& environment, std::string_view source,
                       const Map& context = {}, jinja::RenderOptions options = {}) {
  try {
    environment.render(source, context, options);
  } catch (const base::Error& failure) {
    return failure;
  }
  ADD_FAILURE() << "no error from " << source;
  return {"none", "none"};
}

TEST(Limits, StopRunawayTemplatesWithAnError) {
  const jinja::Environment environment;
  struct Runaway {
    std::string source;
    std::string kind;
  };
  const std::vector<Runaway> cases = {
      {"{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "RecursionError"},
      {"{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}", "RecursionError"},
      {"{% macro f(n) %}{{ f(n + 1) if n" +
           [] {
             std::string sum;
             for (int i = 0; i < 900; ++i) sum += " + 0";
             return sum;
           }() +
           " < 1000 }}{% endmacro %}{{ f(0) }}",
       "RecursionError"},
      {"{{ range(100001)|length }}", "OverflowError"},
      {"{% set a = [1] %}{% do a.append(a) %}", "ValueError"},
      {"{% set a = [1] %}{% set b = [a] %}{% do a.insert(0, b) %}", "ValueError"},
      {"{% set d = {} %}{% do d.update(x=[d]) %}", "ValueError"},
      {"{% set d = {} %}{% do d.setdefault('x', {'y': d}) %}", "ValueError"},
      {"{% set ns = namespace() %}{% set ns.me = [ns] %}", "ValueError"},
      {"{% set l = [] %}{% set ns = namespace(l=l) %}{% do l.append(ns) %}", "ValueError"},
      {"{% set l = [] %}{% set c = cycler(1, l) %}{% do l.append(c) %}", "ValueError"},
      {"{% set l = [] %}{% set j = joiner(l) %}{% do l.append(j) %}", "ValueError"},
      {"{{ 9223372036854775807 + 1 }}", "OverflowError"},
      {"{{ 3037000500 * 3037000500 }}", "OverflowError"},
      {"{{ 2 ** 64 }}", "OverflowError"},
      {"{{ -(-9223372036854775807 - 1) }}", "OverflowError"},
      {"{{ 'x' * 20000000 }}", "MemoryError"},
      {"{{ 'x'|center(20000000) }}", "MemoryError"},
      {"{% for i in range(100000) %}{{ 'abcdefghijklmnopqrstuvwxyz' * 10 }}{% endfor %}",
       "MemoryError"},
      {"{{ '%99999999d' % 1 }}", "ValueError"},
      {"{{ ('a' * 1000)|replace('a', 'b' * 100000) }}", "MemoryError"},
      {"{{ [1]|tojson(indent=9223372036854775807) }}", "MemoryError"},
      {"{{ ('a ' * 1000)|wordwrap(1, wrapstring='x' * 100000) }}", "MemoryError"},
      {"{{ [1]|batch(1000000000, 'x')|list }}", "MemoryError"},
      {"{{ [1]|slice(1000000000)|list }}", "MemoryError"},
      {"{% set l = [] %}{% for i in range(100000) %}{% do l.append('x' * 10000) %}{% endfor %}",
       "MemoryError"},
      {"{% macro m() %}{{ 'y' * 5000000 }}{% endmacro %}{% set l = [] %}"
       "{% for i in range(100) %}{% do l.append(m()) %}{% endfor %}",
       "MemoryError"},
      {"{{ " + std::string(500, '(') + "1" + std::string(500, ')') + " }}", "TemplateSyntaxError"},
      {"{{ " + std::string(300, '[') + std::string(300, ']') + " }}", "TemplateSyntaxError"},
      {"{{ x" +
           [] {
             std::string s;
             for (int i = 0; i < 3000; ++i) s += "|e";
             return s;
           }() +
           " }}",
       "TemplateSyntaxError"},
      {"{{ x" +
           [] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += ".a";
             return s;
           }() +
           " }}",
       "TemplateSyntaxError"},
      {"{{ 1" + std::string(5000, '+') + "1 }}", "TemplateSyntaxError"},
  };
  for (const auto& [source, kind] : cases) {
    SCOPED_TRACE(source.substr(0, 80));
    EXPECT_EQ(failure_of(environment, "{{ '' }}" + source).kind(), kind);
  }
}

// Whatever makes them, the values that a rendering holds count against its memory, and the
// rendering fails before the process grows past it.
TEST(Limits, EveryValueThatARenderingHoldsCountsAgainstItsMemory) {
  const jinja::Environment environment(jinja::Limits{.max_memory = 32 * 1024 * 1024});
  const std::string big = "{% set big = 'a' * 2000000 %}{% set l = [] %}";
  const auto two_hundred = [&](std::string_view made) {
    return big + "{% for i in range(200) %}{% do l.append(" + std::string(made) +
           ") %}{% endfor %}{{ l|length }}";
  };
  const std::vector<std::string> cases = {
      two_hundred("big|tojson"),
      two_hundred("big"),
      two_hundred("big * 1"),
      two_hundred("big ~ 'x'"),
      two_hundred("[big]|join"),
      two_hundred("big|replace('a', 'b')"),
      two_hundred("'%s' % big"),
      two_hundred("'{}'.format(big)"),
      two_hundred("big|upper"),
      two_hundred("{'k': big}|dictsort"),
      big + "{{ (big|list)|length }}",
      big + "{{ ([big] * 200)|length }}",
      std::string("{% set l = [] %}{% for i in range(200) %}{% for j in range(1000) %}") +
          "{% do l.append([j, j, j, j, j, j, j, j]) %}{% endfor %}{% endfor %}",
      std::string("{% set d = {} %}{% for i in range(200) %}{% for j in range(1000) %}") +
          "{% do d.update({i ~ '-' ~ j: {'a': j, 'b': j}}) %}{% endfor %}{% endfor %}",
      std::string("{% set rows = range(100000)|map('string')|list %}{% set l = [] %}") +
          "{% for i in range(200) %}{% do l.append(rows|map('upper')|select|list) %}{% endfor %}",
  };
  for (const std::string& source : cases) {
    SCOPED_TRACE(source.substr(0, 160));
    const base::Error failure = failure_of(environment, source);
    EXPECT_EQ(failure.kind(), "MemoryError");
    EXPECT_THAT(failure.message(), testing::HasSubstr("bytes of values"));
  }
  // What a rendering makes and frees again does not count: only what it holds at once.
  EXPECT_EQ(environment.render(big + "{% for i in range(100) %}{% set s = big ~ i %}{% endfor %}"
                                     "{{ (big|tojson)|length }}",
                               {}),
            "2000002");
}

// A value that a rendering grows from the top down never learns its depth, so nothing refuses
// it while it grows; freeing it must not take a frame per level.
TEST(Limits, AValueNestedAMillionDeepIsFreedWithTheRendering) {
  const jinja::Environment environment;
  EXPECT_EQ(environment.render(
                "{% set ns = namespace(cur=[]) %}{% set root = ns.cur %}"
                "{% for j in range(10) %}{% for i in range(100000) %}{% set n = [] %}"
                "{% do ns.cur.append(n) %}{% set ns.cur = n %}{% endfor %}{% endfor %}{{ 1 }}",
                {}),
            "1");
  // Built from the bottom up, where each step sees the depth of what it nests, it stops at the
  // limit of every walk.
  for (const std::string_view source :
       {"{% set ns = namespace(t=none) %}{% for i in range(1000) %}{% set ns.t = (ns.t,) %}"
        "{% endfor %}",
        "{% set ns = namespace(l=[]) %}{% for i in range(1000) %}"
        "{% set n = [ns.l] %}{% set ns.l = n %}{% endfor %}"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(failure_of(environment, source).kind(), "RecursionError");
  }
}

// Their texts are the engine's own, so only the kinds are those of the reference engine.
TEST(Globals, CyclerAndJoinerRefuseArgumentsTheyDoNotTake) {
  const jinja::Environment environment;
  for (const std::string_view source :
       {"{{ cycler(x=1) }}", "{{ cycler('a').next(1) }}", "{{ cycler('a').reset(x=1) }}",
        "{% set n = cycler('a').next %}{{ n(1) }}", "{{ joiner(',', 2) }}", "{{ joiner(foo=1) }}",
        "{{ joiner()(1) }}", "{{ cycler('a')() }}"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(failure_of(environment, source).kind(), "TypeError");
  }
}

TEST(Limits, PathologicalTextsTakeLinearTime) {
  const jinja::Environment environment;
  const auto started = std::chrono::steady_clock::now();
  const Map context{{"t", std::string(2'000'000, '<')}, {"w", "www." + std::string(100'000, 'a')}};
  EXPECT_EQ(environment.render("{{ t|striptags|length }}", context), "2000000");
  EXPECT_EQ(environment.render("{{ (w ~ '!')|urlize|length }}", context), "100005");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Limits, DeepBlockNestingIsASyntaxError) {
  std::string source;
  for (int i = 0; i < 200; ++i) source += "{% if true %}";
  for (int i = 0; i < 200; ++i) source += "{% endif %}";
  EXPECT_EQ(failure_of(jinja::Environment(), source).kind(), "TemplateSyntaxError");
}

TEST(Limits, LoopsStopAtTheDeadline) {
  const jinja::Environment environment;
  const auto started = std::chrono::steady_clock::now();
  const auto failure =
      failure_of(environment,
                 "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
                 {}, {.deadline = base::Deadline::after(std::chrono::milliseconds(50))});
  EXPECT_EQ(failure.kind(), "SoftTimeLimitExceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Limits, LoopsStopAfterTheIterationLimit) {
  const jinja::Environment environment(jinja::Limits{.max_iterations = 1000});
  EXPECT_EQ(environment.render("{% for i in range(999) %}{% endfor %}ok", {}), "ok");
  EXPECT_EQ(failure_of(environment,
                       "{% for i in range(10) %}{% for j in range(100) %}{% endfor %}{% endfor %}")
                .kind(),
            "RuntimeError");
}

TEST(Errors, CarryTheLineWhereTheyHappened) {
  const jinja::Environment environment;
  struct Located {
    std::string_view source;
    std::string_view kind;
    std::string_view message;
    int line;
  };
  const std::vector<Located> cases = {
      {"line1\n{{ foo + }}", "TemplateSyntaxError", "unexpected 'end of print statement'", 2},
      {"a\n\n{% for x in l %}\n{% endif %}", "TemplateSyntaxError",
       "Encountered unknown tag 'endif'. Jinja was looking for the following tags: 'endfor' or "
       "'else'. The innermost block that needs to be closed is 'for'.",
       4},
      {"a\nb\n{{ x.y }}", "UndefinedError", "'x' is undefined", 3},
      {"{% for i in [1, 0] %}\n\n{{ 1 / i }}{% endfor %}", "ZeroDivisionError", "division by zero",
       3},
      {"{% macro m() %}\n{{ {}.a.b }}\n{% endmacro %}\n\n{{ m() }}", "UndefinedError",
       "'dict object' has no attribute 'a'", 2},
  };
  for (const auto& [source, kind, message, line] : cases) {
    SCOPED_TRACE(source);
    const auto failure = failure_of(environment, source);
    EXPECT_EQ(failure.kind(), kind);
    EXPECT_EQ(failure.message(), message);
    EXPECT_EQ(failure.payload()["line"], Value(line));
  }
}

TEST(Host, RegistersFunctionsFiltersAndGlobals) {
  jinja::Environment environment;
  environment.add_function("picklist", [](const jinja::Args& args) {
    const Value* item = args.keyword("item");
    return Value("list " + args.positional.at(0).as_text() + (item ? " item " + item->text() : ""));
  });
  environment.add_filter(
      "twice",
      [](const Value& value, const jinja::Args& args) {
        const Value* sep = args.keyword("sep");
        return Value(value.text() + (sep ? sep->as_text() : "") + value.text());
      },
      true);
  environment.add_global("site", Map{{"name", "north"}});
  EXPECT_EQ(environment.render("{{ picklist('Severity', item='High') }}", {}),
            "list Severity item High");
  EXPECT_EQ(environment.render("{{ 'ab'|twice }} {{ 'x'|twice(sep='-') }} {{ twice('y') }}", {}),
            "abab x-x yy");
  EXPECT_EQ(environment.render("{{ ['a', 'b']|map('twice')|join(',') }}", {}), "aa,bb");
  EXPECT_EQ(environment.render("{{ site.name }}", {}), "north");
  EXPECT_EQ(environment.render("{{ site }}", {{"site", "mine"}}), "mine");
}

TEST(Host, SeesChangesTemplatesMakeToSharedValues) {
  const jinja::Environment environment;
  const Map context{{"vars", Map{{"items", List{1}}}}};
  environment.render("{% do vars['items'].append(2) %}{% do vars.update(done=true) %}", context);
  EXPECT_EQ(context["vars"], Value(Map{{"items", List{1, 2}}, {"done", true}}));
}

TEST(Safety, TemplatesReachNothingBeyondTheirValues) {
  const jinja::Environment environment;
  const Map context{{"d", Map{{"_k", 1}}}};
  for (const auto* source :
       {"{{ ''.__class__ }}", "{{ range.__globals__ }}", "{{ d.__class__ }}",
        "{{ arrow.get(0)._zone }}",
        "{{ lipsum.__globals__ }}{{ self.__dict__ }}{{ self.nothing }}{{ config }}"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(environment.render(source, context), "");
  }
  EXPECT_EQ(environment.render("{{ d._k }}", context), "1");
  EXPECT_EQ(failure_of(environment, "{{ ''.__class__.__base__ }}").kind(), "UndefinedError");
}

TEST(Safety, MacrosThatOutliveTheirBlockKeepItsNamesAsTheyWere) {
  const jinja::Environment environment;
  EXPECT_EQ(environment.render("{% set ns = namespace() %}{% for i in [1, 2, 3] %}"
                               "{% macro m() %}{{ i }}{% endmacro %}{% set ns.m = m %}{% endfor %}"
                               "{{ ns.m() }}",
                               {}),
            "3");
  EXPECT_EQ(environment.render("{% set keep = [] %}{% with a = 5 %}{% macro m() %}{{ a }}"
                               "{% endmacro %}{% do keep.append(m) %}{% endwith %}"
                               "{% with b = 6 %}{{ keep[0]() }}{% endwith %}",
                               {}),
            "5");
}

TEST(Safety, MacrosThatOutliveTheirRenderingRefuseToRun) {
  const jinja::Environment environment;
  const Map context{{"kept", List{}}};
  environment.render("{% macro m() %}x{% endmacro %}{% do kept.append(m) %}", context);
  EXPECT_EQ(failure_of(environment, "{{ kept[0]() }}", context).kind(), "RuntimeError");
}

TEST(Cache, CompilesEachSourceOnceAndReadsPlainTextAsEveryTemplate) {
  const jinja::Environment environment(jinja::Limits{.cache_size = 2});
  const auto first = environment.compile("{{ a }}");
  EXPECT_EQ(environment.compile("{{ a }}"), first);
  environment.compile("{{ b }}");
  environment.compile("{{ c }}");
  EXPECT_NE(environment.compile("{{ a }}"), first);  // dropped, the least recently used
  EXPECT_EQ(environment.render(*environment.compile("{{ a }}"), {{"a", 1}}), "1");
  // A text without markup is never parsed, yet comes out as the same text with markup does:
  // line breaks read as "\n", one final line break dropped.
  EXPECT_EQ(environment.render("1\n2\r\n3\n4\n", {}), "1\n2\n3\n4");
  for (const std::string plain :
       {"1\n2\r\n3\n4\n", "{ not } a {template} %} }}\n", "a\rb\r\r", "\r\n", "\n\n", "as is"}) {
    SCOPED_TRACE(base::Value(plain).repr());
    const std::string marked = environment.render("{{ '' }}" + plain, {});
    EXPECT_EQ(environment.render(plain, {}), marked);
    EXPECT_EQ(environment.render(*environment.compile(plain), {}), marked);
  }
}

TEST(Threads, RenderOneTemplateAtOnce) {
  const jinja::Environment environment;
  const auto compiled =
      environment.compile("{% for i in range(n) %}{{ i }}{% endfor %}{{ 'x'|upper }}");
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::vector<std::string> outputs(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        outputs[t] = environment.render(*compiled, {{"n", t}});
        environment.render("{{ " + std::to_string(round % 7) + " }}", {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outputs[0], "X");
  EXPECT_EQ(outputs[3], "012X");
}

TEST(Values, PrintAsLiteralsThatReadBackEqual) {
  const jinja::Environment environment;
  const std::vector<Value> values = {
      Map{{"a", true}, {"b", nullptr}, {"c", List{1, 2.5, "x'y", Map{}}}, {"d", -0.1}},
      List{"quote\"d", "new\nline", "tab\t", "é", List{List{}}},
      Map{{"nested", Map{{"deeper", List{1e20, 1e-7, 3.0}}}}},
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.repr());
    const std::string printed = environment.render("{{ value }}", {{"value", value}});
    EXPECT_EQ(base::parse_literal(printed), value);
  }
  EXPECT_EQ(base::parse_literal(environment.render("{{ {1: (1, 2), none: [true]} }}", {})).repr(),
            "{1: [1, 2], None: [True]}");
}

}  // namespace
