// Each table's expected texts were produced once by python3-jinja2 3.1 from the same templates and
// context; the engine must give the same text, or an error of the same kind and text.

#include "jinja/jinja.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace {

using base::List;
using base::Map;

struct Case {
  std::string_view source;
  // The output, or "!" and the kind of the error.
  std::string_view expected;
  std::string_view message = {};
};

Map context() {
  return Map{
      {"d", Map{{"a", 1}, {"items", 5}}},
      {"l", List{1, 2, 3}},
      {"s", "héllo"},
      {"users", List{Map{{"name", "ann"}, {"age", 31}, {"admin", true}},
                     Map{{"name", "bob"}, {"age", 25}, {"admin", false}},
                     Map{{"name", "cy"}, {"age", 40}, {"admin", true}}}},
      {"n", nullptr},
      {"t", "text"},
      {"num", 7},
  };
}

void check(const std::vector<Case>& cases) {
  const jinja::Environment environment;
  for (const auto& [source, expected, message] : cases) {
    SCOPED_TRACE(source);
    // A fresh context each time, since templates may change it.
    const Map values = context();
    try {
      const std::string output = environment.render(source, values);
      EXPECT_EQ(output, expected);
    } catch (const base::Error& failure) {
      if (!expected.starts_with("!")) {
        ADD_FAILURE() << failure.kind() << ": " << failure.message();
        continue;
      }
      EXPECT_EQ(failure.kind(), expected.substr(1));
      EXPECT_EQ(failure.message(), message);
    }
  }
}

// Every statement, loop attribute, scoping rule and whitespace control.
TEST(Statements, RenderAsJinjaDoes) {
  check({
      {"{% for i in l %}{{ i }}{% endfor %}", "123"},
      {"{% for i in [1,2,3] %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ "
       "loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.cycle('a','b') "
       "}}{{ loop.depth }}{{ loop.depth0 }}{{ loop.previtem }}{{ loop.nextitem }} {% endfor %}",
       "1032TrueFalse3a102 2121FalseFalse3b1013 3210FalseTrue3a102 "},
      {"{% for i in [1,1,2] %}{{ loop.changed(i) }}{% endfor %}", "TrueFalseTrue"},
      {"{% for i in [1,2,3,4] if i is even %}{{ i }}/{{ loop.length }} {% else %}none{% endfor %}",
       "2/2 4/2 "},
      {"{% for i in [] %}x{% else %}empty{% endfor %}", "empty"},
      {"{% for i in [1, 3] if i > 5 %}x{% else %}filtered{% endfor %}", "filtered"},
      {"{% for i in l %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 3 %}{% break %}{% endif "
       "%}{{ i }}{% endfor %}",
       "1"},
      {"{% for a, b in [(1,2),(3,4)] %}{{ a }}{{ b }}{% endfor %}", "1234"},
      {"{% for k, v in {'a':1,'b':2}.items() %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;"},
      {"{% for k in {'a':1,'b':2} %}{{ k }}{% endfor %}", "ab"},
      {"{% for c in s %}{{ c }}.{% endfor %}", "h.é.l.l.o."},
      {"{% for i in n %}x{% endfor %}", "!TypeError", "'NoneType' object is not iterable"},
      {"{% for i in missing %}x{% else %}no items{% endfor %}", "no items"},
      {"{% for item in [{'n':'a','c':[{'n':'b','c':[{'n':'c','c':[]}]}]}] recursive %}{{ "
       "loop.depth }}{{ item.n }}[{{ loop(item.c) }}]{% endfor %}",
       "1a[2b[3c[]]]"},
      {"{% for row in [[1,2],[3]] %}{% for x in row %}{{ loop.index }}{% endfor %}|{{ loop.index "
       "}} {% endfor %}",
       "12|1 1|2 "},
      {"{% set x = 1 %}{% for i in l %}{{ x }}{% set x = i %}{{ x }}{% endfor %}{{ x }}",
       "1112131"},
      {"{% for i in l %}{% if loop.first %}{% set y = 5 %}{% endif %}{{ y }}{% endfor %}", "5"},
      {"{% if true %}{% set q = 1 %}{% endif %}{{ q }}", "1"},
      {"{% with %}{% set q = 1 %}{% endwith %}{{ q }}", ""},
      {"{% with a=1, b=2 %}{{ a }}{{ b }}{% endwith %}{{ a }}", "12"},
      {"{% set ns = namespace(c=0, found=false) %}{% for i in l %}{% set ns.c = ns.c + i %}{% if i "
       "== 2 %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.c }} {{ ns.found }}",
       "6 True"},
      {"{% set a = 1 %}{% set b, c = [2, 3] %}{% set d1, e = 'xy' %}{{ a }}{{ b }}{{ c }}{{ d1 "
       "}}{{ e }}",
       "123xy"},
      {"{% set x %}a{{ 1 }}b{% endset %}{{ x }}|{% set y | upper %}abc{% endset %}{{ y }}",
       "a1b|ABC"},
      {"{% if 0 %}a{% elif n %}b{% elif 'x' %}c{% else %}d{% endif %}", "c"},
      {"{% if [] %}a{% else %}b{% endif %}{% if {} %}c{% endif %}{% if 0.0 %}d{% endif %}{% if 'x' "
       "%}e{% endif %}",
       "be"},
      {"{% macro m(a, b=2) %}{{ a }}{{ b }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1) }}|{{ "
       "m(1, 3, 4, z=5) }}",
       "12(){}|13(4,){'z': 5}"},
      {"{% macro m(a) %}[{{ a }}]{% endmacro %}{{ m() }}{{ m.name }}{{ m(a=3) }}", "[]m[3]"},
      {"{% macro m(a, b=a) %}{{ b }}{% endmacro %}{{ m(4) }}", "4"},
      {"{% macro m() %}{{ z }}{% endmacro %}{% set z = 3 %}{{ m() }}", "3"},
      {"{% for i in l %}{% macro m() %}{{ i }}{% endmacro %}{{ m() }}{% endfor %}", "123"},
      {"{% macro f(n) %}{% if n > 0 %}{{ n }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(5) }}",
       "54321"},
      {"{% macro ul(items) %}<ul>{% for i in items %}<li>{{ caller(i) }}</li>{% endfor %}</ul>{% "
       "endmacro %}{% call(x) ul([1,2]) %}[{{ x }}]{% endcall %}",
       "<ul><li>[1]</li><li>[2]</li></ul>"},
      {"{% macro w(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call w('b') %}in "
       "{{ t }}{% endcall %}",
       "<b>in text</b>"},
      {"{% filter upper %}hello {{ 'x' }}{% endfilter %}|{% filter center(9)|upper %}ab{% "
       "endfilter %}|",
       "HELLO X|    AB   |"},
      {"{% filter upper %}{% set q = 1 %}{% endfilter %}{{ q }}", ""},
      {"{% set a = [3] %}{% do a.append(4) %}{% do a.extend([5]) %}{{ a }}", "[3, 4, 5]"},
      {"{% raw %}{{ x }}{% if %}{% endraw %}|{%- raw -%}  a  {%- endraw -%}  |",
       "{{ x }}{% if %}|a|"},
      {"a {# comment {{ x }} #}b{#- trimmed -#} c", "a bc"},
      {"a  {{- 1 -}}  b {%- if true -%}  c  {%- endif -%}  d", "a1bcd"},
      {"<ul>\n{% for i in l %}\n  <li>{{ i }}</li>\n{% endfor %}\n</ul>\n",
       "<ul>\n\n  <li>1</li>\n\n  <li>2</li>\n\n  <li>3</li>\n\n</ul>"},
      {"x", "x"},
      {"a{% block b %}in{% endblock %}z", "ainz"},
      {"{{ 'x' if t else 'y' }}{{ 'x' if n else 'y' }}|{{ 'x' if n }}|", "xy||"},
      {"{{ range(3)|list }} {{ range(1, 10, 3)|list }} {{ range(5, 0, -2)|list }} {{ dict(a=1, "
       "b=[2]) }} {{ namespace(a=1).a }}\n",
       "[0, 1, 2] [1, 4, 7] [5, 3, 1] {'a': 1, 'b': [2]} 1"},
      {"{% for i in l %}{% macro m() %}{{ x }}{% endmacro %}{% set x = i %}{{ m() }}{% endfor %}",
       "123"},
      {"{% with a = 1 %}{% macro m() %}{{ a }}{{ b }}{% endmacro %}{% set b = 2 %}{{ m() }}{% "
       "endwith %}",
       "12"},
      {"{% for i in l %}{% macro m() %}{{ m2() }}{% endmacro %}{% macro m2() %}{{ i }}{% endmacro "
       "%}{{ m() }}{% endfor %}",
       "123"},
      {"{% macro f(n) %}{% macro g() %}{{ n }}{% endmacro %}{% if n > 0 %}{{ g() }}{{ f(n - 1) "
       "}}{% endif %}{% endmacro %}{{ f(3) }}\n",
       "321"},
  });
}

// A cycler and a joiner keep their place across loops, macros and scopes, as one object.
TEST(Globals, CyclerAndJoinerKeepTheirPlace) {
  check({
      {"{% set c = cycler('a','b','c') %}{{ c.current }}{{ c.next() }}{{ c.next() }}{{ c.current "
       "}}{{ c.next() }}{{ c.next() }}",
       "aabcca"},
      {"{% set c = cycler('a','b','c') %}{{ c.next() }}{{ c.next() }}{{ c.reset() }}{{ c.current "
       "}}{{ c.next() }}",
       "abNoneaa"},
      {"{% set c = cycler(1, [2], none) %}{% for i in range(5) %}{{ c.next() }};{% endfor %}",
       "1;[2];None;1;[2];"},
      {"{% set row = cycler('odd', 'even') %}{% for x in l %}{{ row.next() }} {% endfor %}{% for x "
       "in 'ab' %}{{ row.next() }} {% endfor %}",
       "odd even odd even odd "},
      {"{% macro m(c) %}{{ c.next() }}{% endmacro %}{% set c = cycler(1, 2) %}{{ m(c) }}{{ m(c) "
       "}}{{ m(c) }}{{ c.current }}",
       "1212"},
      {"{% set c = cycler(1, 2) %}{% set n = c.next %}{% set r = c.reset %}{{ n() }}{{ n() }}{{ "
       "n() }}{{ r() }}{{ n() }}",
       "121None1"},
      {"{{ cycler('x').items }} {{ cycler('x', 2).items }} {{ cycler('a') is callable }} {{ "
       "joiner() is callable }}",
       "('x',) ('x', 2) False True"},
      {"{% set c = cycler() %}", "!RuntimeError", "at least one item has to be provided"},
      {"{% set j = joiner() %}{% for x in l %}{{ j() }}{{ x }}{% endfor %}", "1, 2, 3"},
      {"{% set pipe = joiner(' | ') %}{% for x in l if x != 2 %}{% if true %}{{ pipe() }}{% endif "
       "%}{{ x }}{% endfor %}",
       "1 | 3"},
      {"{% set j = joiner(sep='-') %}{{ j() }}{{ j() }}{{ j() }}|{% set k = joiner(1) %}{{ k() "
       "}}{{ "
       "k() }}{{ k() + 1 }}",
       "--|12"},
      {"{{ joiner()() ~ joiner(none)() }}|{% set j = joiner(none) %}{{ j() }}{{ j() }}", "|None"},
      {"{% for x in l %}{% set j = joiner() %}{{ j() }}{{ j() }}{% endfor %}", ", , , "},
  });
}

// Operators, their precedence, literals, look-ups and undefined values.
TEST(Expressions, EvaluateAsJinjaDoes) {
  check({
      {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 7 // 2 }} {{ -7 // 2 "
       "}} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 10 / 2 }}",
       "7 9 64 4 3 -4 1 2 3.5 5.0"},
      {"{{ 'a' ~ 1 ~ none ~ missing ~ 1.5 ~ [1] }} {{ (1 ~ 2) }} {{ 2 * 3 ~ 4 }}",
       "a1None1.5[1] 12 64"},
      {"{{ not 1 == 2 }} {{ not 0 and 1 }} {{ 0 or 'x' }} {{ 1 and 'y' }} {{ '' or [] }} {{ 1 in "
       "[1, 2] and 'a' not in 'bcd' }}",
       "True 1 x y [] True"},
      {"{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 1 == 1.0 }} {{ 1 == True }} {{ 'a' < 'b' }} {{ [1,2] < "
       "[1,3] }} {{ (1,2) == [1,2] }} {{ none == none }} {{ 2 >= 2 > 1 }} {{ 1 != 2 }}",
       "True False True True True True False True True True"},
      {"{{ 1 + 1 is odd }} {{ 3 is odd and 2 is even }} {{ 6 is divisibleby 3 }} {{ 1 is not none "
       "}} {{ missing is defined }} {{ -1|abs }} {{ -(1|abs) }}",
       "2 True True True False 1 -1"},
      {"{{ 1.5 + 1 }} {{ True + 1 }} {{ 0.1 + 0.2 }} {{ 1e20 }} {{ 0.00001 }} {{ 1e16 }} {{ "
       "123456789012345678.0 }} {{ 2 ** -1 }} {{ 2 ** 0.5 }} {{ 2 ** 62 }} {{ -0.0 }}",
       "2.5 2 0.30000000000000004 1e+20 1e-05 1e+16 1.2345678901234568e+17 0.5 1.4142135623730951 "
       "4611686018427387904 -0.0"},
      {"{{ 'ab' * 3 }}|{{ 3 * 'ab' }}|{{ 'a' * -1 }}|{{ [1] * 2 }}|{{ (1,) * 2 }}|{{ [1] + [2] "
       "}}|{{ (1,) + (2,) }}|{{ 'a' + 'b' }}",
       "ababab|ababab||[1, 1]|(1, 1)|[1, 2]|(1, 2)|ab"},
      {"{{ 0x1F }} {{ 1_000 }} {{ 1e3 }} {{ 1.5e-3 }} {{ 0o17 }} {{ 0b101 }} {{ \"a\" 'b' }} {{ "
       "\"\\x41\\u00e9\\t|\\\\\" }} {{ 'it\\'s' }}",
       "31 1000 1000.0 0.0015 15 5 ab Aé\t|\\ it's"},
      {"{{ {1:2, 'a': (1,), none: true} }} {{ (1,2) }} {{ (1,) }} {{ () }} {{ [] }} {{ {} }} {{ 1, "
       "2 }} {{ [\"a'b\", 'a\"b', \"a'\\\"b\", '\\n'] }}",
       "{1: 2, 'a': (1,), None: True} (1, 2) (1,) () [] {} (1, 2) [\"a'b\", 'a\"b', 'a\\'\"b', "
       "'\\n']"},
      {"{{ l.0 }} {{ l[-1] }} {{ l[1:] }} {{ l[::-1] }} {{ l[:] }} {{ l[5] }} {{ s[1] }} {{ s[1:3] "
       "}} {{ s[::-1] }} {{ s[-2:] }} {{ s[10] }}",
       "1 3 [2, 3] [3, 2, 1] [1, 2, 3]  é él olléh lo "},
      {"{{ d.a }} {{ d['a'] }} {{ d['items'] }} {{ d.get('a') }} {{ d.missing }} {{ d['missing'] "
       "}} {{ d.a.b }} {{ n.x }}",
       "1 1 5 1    "},
      {"{{ users[0].name }} {{ users.0.age }} {{ users[-1]['name'] }} {{ (users|first).admin }}",
       "ann 31 cy True"},
      {"{{ missing }}|{{ missing is undefined }}|{{ missing|default('dflt') }}|{{ missing == 1 "
       "}}|{{ missing|length }}|{{ missing|upper }}|{{ 1 in missing }}|{{ missing|list }}",
       "|True|dflt|False|0||False|[]"},
      {"{{ {'a': {'b': [1, {'c': none}]}} }} {{ [1.0, 2.5, -0.5, true, none, 'x'] }}",
       "{'a': {'b': [1, {'c': None}]}} [1.0, 2.5, -0.5, True, None, 'x']"},
      {"{{ [1, 2, 3][1] }} {{ 'abc'[0] }} {{ {'k': 'v'}['k'] }} {{ [[1, 2], [3]][0][1] }} {{ (1, "
       "2, 3)[1:] }}",
       "2 a v 2 (2, 3)"},
      {"{{ 5 if 1 > 2 else 6 if 2 > 3 else 7 }} {{ [1, 2] if l else [] }}", "7 [1, 2]"},
      {"{{ 9223372036854775807 }} {{ -9223372036854775807 - 1 }} {{ 3037000499 * 3037000499 }}\n",
       "9223372036854775807 -9223372036854775808 9223372030926249001"},
  });
}

// Every built-in filter, with keyword arguments.
TEST(Filters, GiveWhatJinjaGives) {
  check({
      {"{{ [3,1,2]|batch(2)|list }} {{ [1,2,3]|batch(2, 'x')|list }} {{ [1,2,3,4,5]|slice(2)|list "
       "}} {{ [1,2,3,4,5]|slice(3, 0)|list }}",
       "[[3, 1], [2]] [[1, 2], [3, 'x']] [[1, 2, 3], [4, 5]] [[1, 2], [3, 4], [5, 0]]"},
      {"{{ 'ab'|center(6) }}|{{ 'ab'|center(7) }}|{{ 'aB cD'|capitalize }} {{ 'hello world-foo "
       "(bar'|title }} {{ 'Hi'|lower }} {{ 'hi'|upper }} {{ -3|abs }} {{ -2.5|abs }}",
       "  ab  |   ab  |Ab cd Hello World-Foo (Bar hi HI 3 2.5"},
      {"{{ {'b':1,'A':2}|dictsort }} {{ {'b':1,'A':2}|dictsort(case_sensitive=true) }} {{ "
       "{'a':2,'b':1}|dictsort(by='value') }} {{ {'a':1,'b':2}|dictsort(reverse=true) }}",
       "[('A', 2), ('b', 1)] [('A', 2), ('b', 1)] [('b', 1), ('a', 2)] [('b', 2), ('a', 1)]"},
      {"{{ 1500|filesizeformat }} {{ 1|filesizeformat }} {{ 300|filesizeformat }} {{ "
       "2048|filesizeformat(true) }} {{ 12345678901|filesizeformat }}",
       "1.5 kB 1 Byte 300 Bytes 2.0 KiB 12.3 GB"},
      {"{{ users|groupby('admin') }}",
       "[(False, [{'name': 'bob', 'age': 25, 'admin': False}]), (True, [{'name': 'ann', 'age': 31, "
       "'admin': True}, {'name': 'cy', 'age': 40, 'admin': True}])]"},
      {"{% for g in users|groupby('admin') %}{{ g.grouper }}:{{ "
       "g.list|map(attribute='name')|join(',') }} {% endfor %}{% for k, items in "
       "[{'a':'x','b':1},{'a':'X','b':2}]|groupby('a') %}{{ k }}{{ items|length }}{% endfor %}",
       "False:bob True:ann,cy x2"},
      {"{{ \"a\\nb\\n\\nc\"|indent(2) }}|{{ \"a\\nb\"|indent(2, true) }}|{{ \"a\\n\\nb\"|indent('> "
       "', blank=true) }}|{{ \"x\"|indent }}",
       "a\n  b\n\n  c|  a\n  b|a\n> \n> b|x"},
      {"{{ '12'|int }} {{ '0x1F'|int(base=16) }} {{ '1.9'|int }} {{ 'x'|int(5) }} {{ n|int }} {{ "
       "3.9|int }} {{ ' 7 '|int }} {{ true|int }} {{ '1_000'|int }} {{ '-4'|int }}",
       "12 31 1 5 0 3 7 1 1000 -4"},
      {"{{ 1.5|float }} {{ 'x'|float }} {{ '1e3'|float }} {{ 2|float }} {{ 'x'|float(-1.0) }} {{ ' "
       "2.5 '|float }}",
       "1.5 0.0 1000.0 2.0 -1.0 2.5"},
      {"{{ [1,'a']|join('-') }} {{ users|join(', ', attribute='name') }} {{ ['b','A','a']|max }} "
       "{{ ['b','A','a']|min }} {{ ['b','A','a']|max(case_sensitive=true) }} {{ "
       "users|max(attribute='age') }} {{ []|max }}|",
       "1-a ann, bob, cy b A b {'name': 'cy', 'age': 40, 'admin': True} |"},
      {"{{ 2.5|round }} {{ 3|round }} {{ 3.14159|round(2) }} {{ 2.675|round(2) }} {{ "
       "3.1|round(method='ceil') }} {{ 3.9|round(0,'floor') }} {{ -2.5|round }} {{ "
       "1234.5|round(-2) }} {{ 0.5|round }} {{ 1.5|round }}",
       "2.0 3 3.14 2.67 4.0 3.0 -2.0 1200.0 0.0 2.0"},
      {"{{ ['b','A','c']|sort }} {{ ['b', 'a', 'B']|sort(case_sensitive=true) }} {{ "
       "[3,1,2]|sort(reverse=true) }} {{ users|sort(attribute='age')|map(attribute='name')|list }} "
       "{{ [{'a':1,'b':2},{'a':1,'b':1}]|sort(attribute='a,b') }}",
       "['A', 'b', 'c'] ['B', 'a', 'b'] [3, 2, 1] ['bob', 'ann', 'cy'] [{'a': 1, 'b': 1}, {'a': 1, "
       "'b': 2}]"},
      {"{{ {'b':[1,'é<'],'a':none, 'c': 1.0, 'd': (1, 'x')}|tojson }} {{ {'a':1, 'b': [1, "
       "{}]}|tojson(indent=2) }} {{ \"'&>\"|tojson }} {{ 'x'|tojson }}",
       "{\"a\": null, \"b\": [1, \"\\u00e9\\u003c\"], \"c\": 1.0, \"d\": [1, \"x\"]} {\n  \"a\": "
       "1,\n  \"b\": [\n    1,\n    {}\n  ]\n} \"\\u0027\\u0026\\u003e\" \"x\""},
      {"{{ 'foo bar baz qux'|truncate(9) }}|{{ 'foo bar baz qux'|truncate(9, true) }}|{{ 'foo bar "
       "baz quxxxxxxxxxx'|truncate(11) }}|{{ 'foo bar baz qux'|truncate(11, leeway=0) }}|{{ 'foo "
       "bar'|truncate(5, end='!', leeway=0) }}|{{ 'short'|truncate(10) }}",
       "foo...|foo ba...|foo bar...|foo bar...|foo!|short"},
      {"{{ ['a','A','b']|unique|list }} {{ ['a','A','b']|unique(case_sensitive=true)|list }} {{ "
       "users|unique(attribute='admin')|map(attribute='name')|list }}",
       "['a', 'b'] ['a', 'A', 'b'] ['ann', 'bob']"},
      {"{{ 'a b/c&d'|urlencode }} {{ {'a b':'c&d', 'e': 1}|urlencode }} {{ [('k', 'v "
       "w')]|urlencode }} {{ 'é'|urlencode }}",
       "a%20b/c%26d a+b=c%26d&e=1 k=v+w %C3%A9"},
      {"{{ 'foo, bar baz'|wordcount }} {{ {'a':1,'b':none,'c':'<x>'}|xmlattr }} {{ "
       "{'a':1}|xmlattr(false) }}",
       "3  a=\"1\" c=\"&lt;x&gt;\" a=\"1\""},
      {"{{ 'go to http://x.com/a. or www.y.org, mail a@b.com (http://z.com/q) <b>'|urlize }}",
       "go to <a href=\"http://x.com/a\" rel=\"noopener\">http://x.com/a</a>. or <a "
       "href=\"https://www.y.org\" rel=\"noopener\">www.y.org</a>, mail <a "
       "href=\"mailto:a@b.com\">a@b.com</a> (<a href=\"http://z.com/q\" "
       "rel=\"noopener\">http://z.com/q</a>) &lt;b&gt;"},
      {"{{ 'see https://example.com/a/long/path'|urlize(10, true, target='_blank') }}",
       "see <a href=\"https://example.com/a/long/path\" rel=\"nofollow noopener\" "
       "target=\"_blank\">https://ex...</a>"},
      {"{{ \"The quick brown fox jumps over the lazy dog\"|wordwrap(10) }}|{{ \"loooooooooooong "
       "word here\"|wordwrap(6) }}|{{ \"a\\n\\nb c\"|wordwrap(3, wrapstring='<br>') }}|{{ "
       "\"loooooong\"|wordwrap(4, false) }}",
       "The quick\nbrown fox\njumps over\nthe lazy\ndog|looooo\noooooo\nong\nword\nhere|a<br><br>b "
       "c|loooooong"},
      {"{{ '<p>a  <b>b</b></p> &amp; c <!-- x -->'|striptags }} {{ '<a href=\"x\">'|e }} {{ "
       "\"it's\"|escape }} {{ '<'|forceescape }} {{ '<'|safe }}",
       "a b & c &lt;a href=&#34;x&#34;&gt; it&#39;s &lt; <"},
      {"{{ [1,2,3]|sum }} {{ users|sum(attribute='age') }} {{ [1,2]|sum(start=10) }} {{ [0.5, "
       "1]|sum }} {{ 'abc'|reverse }} {{ [1,2]|reverse|list }} {{ 'a-b-a'|replace('a','x',1) }} {{ "
       "'aaa'|replace('a', 'bb') }}",
       "6 96 13 1.5 cba [2, 1] x-b-a bbbbbb"},
      {"{{ [1,2,3,4]|select('odd')|list }} {{ [1,2,3,4]|reject('divisibleby', 2)|list }} {{ [0, 1, "
       "'', 'x']|select|list }} {{ users|selectattr('admin')|map(attribute='name')|list }} {{ "
       "users|rejectattr('age', 'gt', 30)|map(attribute='name')|list }} {{ "
       "users|selectattr('name', 'in', ['bob', 'cy'])|map(attribute='age')|list }}",
       "[1, 3] [1, 3] [1, 'x'] ['ann', 'cy'] ['bob'] [25, 40]"},
      {"{{ ['a','b']|map('upper')|list }} {{ [{'a':{'b':1}}]|map(attribute='a.b')|list }} {{ "
       "[{}]|map(attribute='z', default=5)|list }} {{ [[1,2],[3]]|map('length')|list }} {{ ['1', "
       "'2']|map('int')|sum }} {{ users|map(attribute='name')|map('truncate', 2, true, '')|list }}",
       "['A', 'B'] [1] [5] [2, 1] 3 ['ann', 'bob', 'cy']"},
      {"{{ '%s-%d'|format('a', 3) }} {{ '%(x)s'|format(x=1) }} {{ missing|default('d') }} {{ "
       "''|default('d', true) }} {{ n|d('none') }} {{ [1,2]|first }} {{ []|first }}|{{ 'ab'|last "
       "}} {{ missing|list }} {{ {'a':1}|items|list }} {{ 'abc'|list }}",
       "a-3 1 d d None 1 |b [] [('a', 1)] ['a', 'b', 'c']"},
      {"{{ {'a':1}|string }} {{ 1|string }} {{ ' x '|trim }}|{{ 'xxaxx'|trim('x') }} {{ 'a'|pprint "
       "}} {{ {'a':[1,2]}|pprint }} {{ l|length }} {{ s|length }} {{ d|count }} {{ 'héllo'|upper "
       "}}",
       "{'a': 1} 1 x|a 'a' {'a': [1, 2]} 3 5 2 HÉLLO"},
      {"{{ [1]|attr('append') is callable }} {{ {'a':1}|attr('a') }}| {{ users|random in users }} "
       "{{ users|first|attr('name') }}\n",
       "True | True "},
  });
}

// pprint breaks long values over lines as Python's pretty printer does.
TEST(Filters, PrettyPrintAsPythonDoes) {
  check({
      {"{{ {'b':1,'a':2}|pprint }}", "{'a': 2, 'b': 1}"},
      {"{{ range(40)|list|pprint }}",
       "[0,\n 1,\n 2,\n 3,\n 4,\n 5,\n 6,\n 7,\n 8,\n 9,\n 10,\n 11,\n 12,\n 13,\n 14,\n 15,\n "
       "16,\n 17,\n 18,\n 19,\n 20,\n 21,\n 22,\n 23,\n 24,\n 25,\n 26,\n 27,\n 28,\n 29,\n 30,\n "
       "31,\n 32,\n 33,\n 34,\n 35,\n 36,\n 37,\n 38,\n 39]"},
      {"===\n{{ [{'name': 'alpha', 'values': [1, 2, 3, 4, 5, 6]}, {'name': 'beta', 'values': [7, "
       "8, 9, 10, 11, 12]}]|pprint }}",
       "===\n[{'name': 'alpha', 'values': [1, 2, 3, 4, 5, 6]},\n {'name': 'beta', 'values': [7, 8, "
       "9, 10, 11, 12]}]"},
      {"{{ ('x' * 100)|pprint }}",
       "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxx'"},
      {"{{ ['a' * 50, 'b' * 50]|pprint }}",
       "['aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',\n "
       "'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb']"},
      {"{{ {'a': {'nested': ['x' * 30, 'y' * 30]}, 'b': (1, 2)}|pprint }}",
       "{'a': {'nested': ['xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx',\n                  "
       "'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy']},\n 'b': (1, 2)}"},
      {"{{ \"The quick brown fox jumps over the lazy dog, again and again and again, until it is "
       "tired of it.\"|pprint }}",
       "('The quick brown fox jumps over the lazy dog, again and again and again, '\n 'until it is "
       "tired of it.')"},
      {"{{ {'text': \"The quick brown fox jumps over the lazy dog, again and again and again, "
       "until it is tired.\"}|pprint }}",
       "{'text': 'The quick brown fox jumps over the lazy dog, again and again and '\n         "
       "'again, until it is tired.'}"},
      {"{{ [\"line one\\nline two\\n\", \"x\"]|pprint }}", "['line one\\nline two\\n', 'x']"},
      {"{{ [(1, 'a' * 80)]|pprint }}",
       "[(1,\n  "
       "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa')]"},
      {"{{ {2: 'b', 1: 'a', 'z': [none, true, 1.5]}|pprint }}",
       "{1: 'a', 2: 'b', 'z': [None, True, 1.5]}"},
      {"{{ users|pprint }}\n\n",
       "[{'admin': True, 'age': 31, 'name': 'ann'},\n {'admin': False, 'age': 25, 'name': "
       "'bob'},\n {'admin': True, 'age': 40, 'name': 'cy'}]\n"},
  });
}

// Every built-in test.
TEST(Tests, AnswerAsJinjaDoes) {
  check({
      {"{{ 1 is odd }}{{ 2 is even }}{{ 3 is divisibleby 3 }}{{ 3 is divisibleby(2) }}{{ missing "
       "is defined }}{{ missing is undefined }}{{ n is none }}{{ 0 is none }}",
       "TrueTrueTrueFalseFalseTrueTrueFalse"},
      {"{{ true is boolean }}{{ 1 is boolean }}{{ true is true }}{{ 1 is true }}{{ false is false "
       "}}{{ 0 is false }}{{ 1 is integer }}{{ true is integer }}{{ 1.0 is float }}{{ 1 is float "
       "}}",
       "TrueFalseTrueFalseTrueFalseTrueFalseTrueFalse"},
      {"{{ 1 is number }}{{ 1.5 is number }}{{ true is number }}{{ '1' is number }}{{ 'a' is "
       "string }}{{ 1 is string }}{{ d is mapping }}{{ l is mapping }}",
       "TrueTrueTrueFalseTrueFalseTrueFalse"},
      {"{{ l is iterable }}{{ 'a' is iterable }}{{ d is iterable }}{{ 1 is iterable }}{{ missing "
       "is iterable }}{{ l is sequence }}{{ d is sequence }}{{ 1 is sequence }}",
       "TrueTrueTrueFalseTrueTrueTrueFalse"},
      {"{{ 'abc' is lower }}{{ 'Abc' is lower }}{{ 'ABC' is upper }}{{ '1' is upper }}{{ 1 is eq 1 "
       "}}{{ 1 is ne 2 }}{{ 1 is lt 2 }}{{ 2 is le 2 }}{{ 3 is gt 2 }}{{ 2 is ge 3 }}{{ 1 is "
       "equalto 1 }}{{ 2 is greaterthan 1 }}{{ 1 is lessthan 2 }}",
       "TrueFalseTrueFalseTrueTrueTrueTrueTrueFalseTrueTrueTrue"},
      {"{{ 1 is in [1, 2] }}{{ 'a' is in 'bc' }}{{ l is sameas l }}{{ l is sameas [1,2,3] }}{{ n "
       "is sameas none }}{{ 'upper' is filter }}{{ 'nope' is filter }}{{ 'odd' is test }}{{ 'nope' "
       "is test }}",
       "TrueFalseTrueFalseTrueTrueFalseTrueFalse"},
      {"{{ range is callable }}{{ l.append is callable }}{{ 1 is callable }}{{ 'x' is escaped }}{{ "
       "2 is not odd }}{{ users|selectattr('age', 'odd')|map(attribute='name')|list }}\n",
       "TrueTrueFalseFalseTrue['ann', 'bob']"},
  });
}

// Methods of texts, lists and maps, the mutating ones included, and formatting.
TEST(Methods, ActAsPythonDoes) {
  check({
      {"{{ 'a b  c'.split() }} {{ 'a,b,,c'.split(',') }} {{ 'a,b,,c'.split(',', 2) }} {{ 'a b "
       "c'.rsplit(None, 1) }} {{ 'a,b,c'.rsplit(',', 1) }} {{ ' x '.split(' ') }}",
       "['a', 'b', 'c'] ['a', 'b', '', 'c'] ['a', 'b', ',c'] ['a b', 'c'] ['a,b', 'c'] ['', 'x', "
       "'']"},
      {"{{ 'x'.zfill(4) }} {{ '-5'.zfill(4) }} {{ 'ab'.ljust(4, '*') }}|{{ 'ab'.rjust(4) }}|{{ "
       "'abc'.center(7, '-') }} {{ 'a.b.c'.partition('.') }} {{ 'a.b.c'.rpartition('.') }} {{ "
       "'abc'.rpartition('x') }}",
       "000x -005 ab**|  ab|--abc-- ('a', '.', 'b.c') ('a.b', '.', 'c') ('', '', 'abc')"},
      {"{{ 'Hi'.swapcase() }} {{ 'hello wORLD'.title() }} {{ 'hello World'.capitalize() }} {{ "
       "'Héllo'.upper() }} {{ 'ÀB'.lower() }} {{ 'ab'.casefold() }}",
       "hI Hello World Hello world HÉLLO àb ab"},
      {"{{ 'abc'.find('c') }} {{ 'abc'.find('z') }} {{ 'abcabc'.rfind('b') }} {{ 'abc'.index('c') "
       "}} {{ 'aaa'.count('a') }} {{ 'héllo'.find('l') }} {{ 'abcabc'.find('b', 2) }} {{ "
       "'abc'.count('') }}",
       "2 -1 4 2 3 2 4 4"},
      {"{{ '12'.isdigit() }} {{ 'ab'.isalpha() }} {{ 'x y'.isalpha() }} {{ ' '.isspace() }} {{ 'Ab "
       "Cd'.istitle() }} {{ 'ab1'.isalnum() }} {{ 'ab'.islower() }} {{ 'AB'.isupper() }} {{ "
       "''.isdigit() }} {{ 'abc'.isascii() }}",
       "True True False True True True True True False True"},
      {"{{ 'ab'.startswith(('x','a')) }} {{ 'ab'.startswith('b') }} {{ 'ab'.endswith('b') }} {{ "
       "'abc'.startswith('b', 1) }} {{ 'ab'.removeprefix('a') }} {{ 'ab'.removesuffix('b') }}",
       "True False True True b a"},
      {"{{ '  x  '.strip() }}|{{ '  x  '.lstrip() }}|{{ '  x  '.rstrip() }}|{{ 'xyaxy'.strip('xy') "
       "}}|{{ 'a-b'.replace('-', '+') }}|{{ 'aaa'.replace('a', 'b', 2) }}|{{ ','.join(['a','b']) "
       "}}|{{ 'a\\nb\\r\\nc'.splitlines() }}|{{ 'a\\tb'.expandtabs(4) }}",
       "x|x  |  x|a|a+b|bba|a,b|['a', 'b', 'c']|a   b"},
      {"{% set l2 = [3,1,2] %}{{ l2.sort() }}{{ l2 }}{{ l2.pop() }}{{ l2.pop(0) }}{{ l2 }}{% do "
       "l2.extend([5,6]) %}{{ l2 }}{{ l2.index(5) }}{% do l2.insert(0, 9) %}{{ l2 }}{% do "
       "l2.remove(9) %}{{ l2 }}{{ l2.copy() }}{% do l2.reverse() %}{{ l2 }}{{ l2.count(5) }}{% do "
       "l2.clear() %}{{ l2 }}",
       "None[1, 2, 3]31[2][2, 5, 6]1[9, 2, 5, 6][2, 5, 6][2, 5, 6][6, 5, 2]1[]"},
      {"{% set m = {'a':1} %}{{ m.get('a') }}{{ m.get('b') }}{{ m.get('b', 2) }}{{ m.keys() }}{{ "
       "m.values() }}{{ m.items() }}{% do m.update({'b': 2}) %}{% do m.update(c=3) %}{{ m }}{{ "
       "m.pop('a') }}{{ m.setdefault('e', 5) }}{{ m.setdefault('b', 0) }}{{ m }}{{ m.pop('z', 0) "
       "}}{{ m.copy() }}{% do m.clear() %}{{ m }}",
       "1None2dict_keys(['a'])dict_values([1])dict_items([('a', 1)]){'a': 1, 'b': 2, 'c': "
       "3}152{'b': 2, 'c': 3, 'e': 5}0{'b': 2, 'c': 3, 'e': 5}{}"},
      {"{% for k in d.keys() %}{{ k }}{% endfor %}{{ d.values()|list }}{{ d.keys()|length }}{{ 'a' "
       "in d.keys() }}",
       "aitems[1, 5]2True"},
      {"{{ '{} and {name}'.format(1, name='x') }} {{ '{0:>5}|{1:.2f}|{2:,}'.format('a', 3.14159, "
       "1234567) }} {{ '{:d}'.format(3) }} {{ '{:08.3f}'.format(-3.14159) }} {{ '{:x}'.format(255) "
       "}} {{ '{!r}'.format('a') }} {{ '{:^7}'.format('ab') }}|",
       "1 and x     a|3.14|1,234,567 3 -003.142 ff 'a'   ab   |"},
      {"{{ '{:e}'.format(1234.5) }} {{ '{}'.format(1.0) }} {{ '{:%}'.format(0.25) }} {{ "
       "'{:g}'.format(1e20) }} {{ '{0[a]}'.format({'a': 5}) }} {{ '{{}}'.format() }} {{ "
       "'{:+d}'.format(5) }} {{ '{:*<6}'.format('x') }} {{ '{:#x}'.format(255) }} {{ "
       "'{:.3}'.format('abcdef') }}",
       "1.234500e+03 1.0 25.000000% 1e+20 5 {} +5 x***** 0xff abc"},
      {"{{ '%5.1f|%-4d|%x|%s|%r|%05d|%+d|%e|%%'|format(3.14159, 42, 255, none, 'a', 42, 3, "
       "12345.678) }} {{ \"%s\" % [1,2] }} {{ \"%(a)s\" % {'a': 1} }} {{ '%.3s' % 'abcdef' }} {{ "
       "'%c' % 65 }} {{ '%i' % 3.7 }} {{ '%g' % 0.00001 }} {{ '%g' % 123456789 }} {{ '%10.4g|' % "
       "3.14159 }} {{ '%s and %s' % ('a', 'b') }}",
       "  3.1|42  |ff|None|'a'|00042|+3|1.234568e+04|% [1, 2] 1 abc A 3 1e-05 1.23457e+08      "
       "3.142| a and b"},
      {"{{ 'a' in 'cat' }} {{ 'é' in s }} {{ s|length }} {{ s[1:2] }} {{ s|reverse }} {{ s.upper() "
       "}}\n",
       "True True 5 é olléh HÉLLO"},
  });
}

// Runtime and syntax errors.
TEST(Errors, HaveJinjaKindsAndTexts) {
  check({
      {"{{ missing.y }}", "!UndefinedError", "'missing' is undefined"},
      {"{{ d.y.z }}", "!UndefinedError", "'dict object' has no attribute 'y'"},
      {"{{ d['y'].z }}", "!UndefinedError", "'dict object' has no attribute 'y'"},
      {"{{ l[5].z }}", "!UndefinedError", "list object has no element 5"},
      {"{{ n.x.y }}", "!UndefinedError", "'None' has no attribute 'x'"},
      {"{{ missing|int }}", "!UndefinedError", "'missing' is undefined"},
      {"{{ missing + 1 }}", "!UndefinedError", "'missing' is undefined"},
      {"{{ missing() }}", "!UndefinedError", "'missing' is undefined"},
      {"{{ 1//0 }}", "!ZeroDivisionError", "integer division or modulo by zero"},
      {"{{ 1%0 }}", "!ZeroDivisionError", "integer modulo by zero"},
      {"{{ 1.0//0 }}", "!ZeroDivisionError", "float floor division by zero"},
      {"{{ 1/0 }}", "!ZeroDivisionError", "division by zero"},
      {"{{ 0.0 ** -1 }}", "!ZeroDivisionError", "0.0 cannot be raised to a negative power"},
      {"{{ 1 < 'a' }}", "!TypeError", "'<' not supported between instances of 'int' and 'str'"},
      {"{{ n < n }}", "!TypeError",
       "'<' not supported between instances of 'NoneType' and 'NoneType'"},
      {"{{ 1 in 'abc' }}", "!TypeError", "'in <string>' requires string as left operand, not int"},
      {"{{ 1 in 5 }}", "!TypeError", "argument of type 'int' is not iterable"},
      {"{{ 'x' + 1 }}", "!TypeError", "can only concatenate str (not \"int\") to str"},
      {"{{ [1] + (2,) }}", "!TypeError", "can only concatenate list (not \"tuple\") to list"},
      {"{{ 1 - 'a' }}", "!TypeError", "unsupported operand type(s) for -: 'int' and 'str'"},
      {"{{ -'a' }}", "!TypeError", "bad operand type for unary -: 'str'"},
      {"{{ d() }}", "!TypeError", "'dict' object is not callable"},
      {"{{ 'abc'.index('z') }}", "!ValueError", "substring not found"},
      {"{{ d.pop('zz') }}", "!KeyError", "'zz'"},
      {"{{ [].pop() }}", "!IndexError", "pop from empty list"},
      {"{{ \"%s\" % (1,2) }}", "!TypeError",
       "not all arguments converted during string formatting"},
      {"{{ \"%s %s\" % (1,) }}", "!TypeError", "not enough arguments for format string"},
      {"{{ \"%d\" % 'x' }}", "!TypeError", "%d format: a real number is required, not str"},
      {"{{ [[1],[1]]|unique|list }}", "!TypeError", "unhashable type: 'list'"},
      {"{{ 'a b'|truncate(2) }}", "!AssertionError", "expected length >= 3, got 2"},
      {"{{ 1|wordwrap }}", "!AttributeError", "'int' object has no attribute 'splitlines'"},
      {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}", "!TypeError",
       "macro 'm' takes not more than 1 argument(s)"},
      {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(b=2) }}", "!TypeError",
       "macro 'm' takes no keyword argument 'b'"},
      {"{% set a, b = [1, 2, 3] %}", "!ValueError", "too many values to unpack (expected 2)"},
      {"{% set x.y = 1 %}", "!TemplateRuntimeError",
       "cannot assign attribute on non-namespace object"},
      {"{{ foo(", "!TemplateSyntaxError", "unexpected 'end of template'"},
      {"line1\n{{ foo + }}", "!TemplateSyntaxError", "unexpected 'end of print statement'"},
      {"{% for %}", "!TemplateSyntaxError", "Expected an expression, got 'end of statement block'"},
      {"{{ 1 @ 2 }}", "!TemplateSyntaxError", "unexpected char '@' at 5"},
      {"{{ 'abc }}", "!TemplateSyntaxError", "unexpected char \"'\" at 3"},
      {"{# abc", "!TemplateSyntaxError", "Missing end of comment tag"},
      {"{% foo %}", "!TemplateSyntaxError", "Encountered unknown tag 'foo'."},
      {"{% for i in l %}{% endif %}", "!TemplateSyntaxError",
       "Encountered unknown tag 'endif'. Jinja was looking for the following tags: 'endfor' or "
       "'else'. The innermost block that needs to be closed is 'for'."},
      {"{% for i in l %}", "!TemplateSyntaxError",
       "Unexpected end of template. Jinja was looking for the following tags: 'endfor' or 'else'. "
       "The innermost block that needs to be closed is 'for'."},
      {"{% if x %}a{% else %}b", "!TemplateSyntaxError",
       "Unexpected end of template. Jinja was looking for the following tags: 'endif'. The "
       "innermost block that needs to be closed is 'if'."},
      {"{{ x|nofilter }}", "!TemplateAssertionError", "No filter named 'nofilter'."},
      {"{{ x is nothing }}", "!TemplateAssertionError", "No test named 'nothing'."},
      // A `caller` parameter without a default, when the body reads caller: found at the macro,
      // before the faults of its signature and of the rest of the template.
      {"{% macro m(caller, a=1|nofilter) %}{{ caller() }}{% endmacro %}{{ x|nofilter }}",
       "!TemplateAssertionError",
       "When defining macros or call blocks the special \"caller\" argument must be omitted or "
       "be given a default."},
      {"{% call(caller) m(x|nofilter) %}{{ caller }}{% endcall %}", "!TemplateAssertionError",
       "When defining macros or call blocks the special \"caller\" argument must be omitted or "
       "be given a default."},
      {"{% for loop in l %}{% endfor %}{% block b %}{% endblock %}{% block b %}{% endblock %}",
       "!TemplateAssertionError", "block 'b' defined twice"},
      {"{{ }}", "!TemplateSyntaxError", "Expected an expression, got 'end of print statement'"},
      {"{{ ) }}", "!TemplateSyntaxError", "unexpected ')'"},
      {"{% set true = 1 %}", "!TemplateSyntaxError", "can't assign to 'const'"},
      {"{{ 1. }}\n", "!TemplateSyntaxError", "expected name or number"},
  });
}

// The global `arrow`: parsing, fields, shifting, zones, formats and differences.
TEST(Dates, BehaveAsArrowDoes) {
  check({
      {"{% set a = arrow.get(1577873045.25) %}{{ a }}|{{ [a] }}|{{ a.int_timestamp }} {{ "
       "a.timestamp() }} {{ a.year }} {{ a.month }} {{ a.day }} {{ a.hour }} {{ a.minute }} {{ "
       "a.second }} {{ a.microsecond }} {{ a.weekday() }} {{ a.isoformat() }}",
       "2020-01-01T10:04:05.250000+00:00|[<Arrow [2020-01-01T10:04:05.250000+00:00]>]|1577873045 "
       "1577873045.25 2020 1 1 10 4 5 250000 2 2020-01-01T10:04:05.250000+00:00"},
      {"{% set a = arrow.get('2020-01-31T10:00:00+02:00') %}{{ a }} {{ a.to('UTC') }} {{ "
       "a.shift(months=1) }} {{ a.shift(days=-1, hours=3) }} {{ a.shift(weeks=1) }} {{ "
       "a.replace(hour=1, minute=2) }} {{ a.floor('month') }} {{ a.ceil('day') }} {{ "
       "a.floor('week') }} {{ a.floor('quarter') }}",
       "2020-01-31T10:00:00+02:00 2020-01-31T08:00:00+00:00 2020-02-29T10:00:00+02:00 "
       "2020-01-30T13:00:00+02:00 2020-02-07T10:00:00+02:00 2020-01-31T01:02:00+02:00 "
       "2020-01-01T00:00:00+02:00 2020-01-31T23:59:59.999999+02:00 2020-01-27T00:00:00+02:00 "
       "2020-01-01T00:00:00+02:00"},
      {"{% set a = arrow.get('2020-03-05 14:07:09', 'YYYY-MM-DD HH:mm:ss') %}{{ a }} {{ "
       "a.format('YYYY/MM/DD HH:mm:ss ZZ Z') }} {{ a.format() }} {{ a.format('MMMM MMM dddd ddd Do "
       "D DDDD hh h A a YY X') }} {{ a.strftime('%Y-%m-%d %H:%M %A %b %j') }}",
       "2020-03-05T14:07:09+00:00 2020/03/05 14:07:09 +00:00 +0000 2020-03-05 14:07:09+00:00 March "
       "Mar Thursday Thu 5th 5 065 02 2 PM pm 20 1583417229.0 2020-03-05 14:07 Thursday Mar 065"},
      {"{% set a = arrow.get('2020-01-01') %}{% set b = arrow.get('2020-01-02T01:02:03.5') %}{{ b "
       "- a }} {{ (b - a).total_seconds() }} {{ (b - a).days }} {{ (b - a).seconds }} {{ a - b }} "
       "{{ a < b }} {{ a == arrow.get(1577836800) }} {{ a.to('US/Pacific') }} {{ a.to('+05:30') }}",
       "1 day, 1:02:03.500000 90123.5 1 3723 -2 days, 22:57:56.500000 True True "
       "2019-12-31T16:00:00-08:00 2020-01-01T05:30:00+05:30"},
      {"{{ arrow.get(1565358758000) }} {{ arrow.get('2020-01-01T00:00:00Z') }} {{ "
       "arrow.get('2020-01-01T00:00:00.123456-05:00') }} {{ arrow.get(0).ceil('hour') }}",
       "2019-08-09T13:52:38+00:00 2020-01-01T00:00:00+00:00 2020-01-01T00:00:00.123456-05:00 "
       "1970-01-01T00:59:59.999999+00:00"},
      {"{{ arrow.utcnow() > arrow.get(0) }}", "True"},
      {"{{ arrow.get('2020-01-01').shift(years=1, months=-13) }} {{ "
       "arrow.get('2020-02-29').shift(years=1) }} {{ "
       "arrow.get(1577836800).to('Europe/Paris').format('YYYY-MM-DD HH:mm ZZ ZZZ') }}",
       "2019-12-01T00:00:00+00:00 2021-02-28T00:00:00+00:00 2020-01-01 01:00 +01:00 CET"},
      {"{{ arrow.get('15/03/2021 9:05 PM', 'DD/MM/YYYY h:mm A') }} {{ arrow.get('March 3, 2021', "
       "'MMMM D, YYYY') }} {{ (arrow.get(100) - arrow.get(40)).seconds }} {{ arrow.get(86400 * 3 + "
       "5).shift(seconds=-10).format('YYYY-MM-DD HH:mm:ss') }}",
       "2021-03-15T21:05:00+00:00 2021-03-03T00:00:00+00:00 60 1970-01-03 23:59:55"},
      {"{{ arrow.get('2021-06-01T12:00:00', tzinfo='Asia/Tokyo') }} {{ arrow.get(0).shift(days=1) "
       "- arrow.get(0) }} {{ arrow.get(0).to('US/Eastern').hour }}\n",
       "2021-06-01T12:00:00+09:00 1 day, 0:00:00 19"},
  });
}

// Amounts and offsets past what a date can hold fail as arrow fails, with the kind that it
// raises, however large they are.
TEST(Dates, RefuseShiftsAndOffsetsOutOfRange) {
  constexpr std::string_view kOverflow = "date value out of range";
  constexpr std::string_view kOffset =
      "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24).";
  const std::string a = "{% set a = arrow.get('2020-01-01') %}";
  check({
      {a + "{{ a.shift(years=9223372036854775807) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(years=-9223372036854775807) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(months=9223372036854775807) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(quarters=2305843009213693952) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(weeks=4611686018427387904) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(days=9.9e307) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(days=10000000000.0) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(hours=1e300) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(minutes=-1e18) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(seconds=1e20) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(days=4000001) }}", "!OverflowError", kOverflow},
      {a + "{{ a.shift(days=1, hours=-24, seconds=86400, microseconds=-86400000000) }}",
       "2020-01-01T00:00:00+00:00"},
      {a + "{{ a.to('+99:99') }}", "!ValueError", kOffset},
      {a + "{{ a.to('+24:00') }}", "!ValueError", kOffset},
      {a + "{{ a.to('-25') }}", "!ValueError", kOffset},
      {a + "{{ a.replace(tzinfo='+2400') }}", "!ValueError", kOffset},
      {"{{ arrow.get('2020-01-01T00:00:00+99:99') }}", "!ValueError", kOffset},
      {"{{ arrow.get('2020-01-01 00:00 +24:00', 'YYYY-MM-DD HH:mm ZZ') }}", "!ValueError", kOffset},
      {a + "{{ a.to('+23:59') }} {{ a.to('-23:59') }} {{ a.to('+12:60') }} {{ a.to('-00:00') }}",
       "2020-01-01T23:59:00+23:59 2019-12-31T00:01:00-23:59 2020-01-01T13:00:00+13:00 "
       "2020-01-01T00:00:00+00:00"},
  });
}

// A difference of dates doubled until it no longer fits fails rather than wraps.
TEST(Dates, DurationsThatOverflowFail) {
  std::string doubled = "{% set d = arrow.get('9999-12-31') - arrow.get('0001-01-01') %}";
  for (int i = 0; i < 6; ++i) doubled += "{% set d = d + d %}";
  check({{doubled + "{{ d }}", "!OverflowError", "date value out of range"},
         {doubled.substr(0, doubled.find("{% set d = d")) + "{{ arrow.get(0) - d - d }}",
          "!ValueError", "year is out of range"}});
}

// The usual mistakes, each with the text that authors know.
TEST(Errors, InSyntaxHaveJinjaTexts) {
  check({
      {"{{ x }", "!TemplateSyntaxError", "unexpected '}'"},
      {"{{ x", "!TemplateSyntaxError",
       "unexpected end of template, expected 'end of print statement'."},
      {"{% if x %}", "!TemplateSyntaxError",
       "Unexpected end of template. Jinja was looking for the following tags: 'elif' or 'else' or "
       "'endif'. The innermost block that needs to be closed is 'if'."},
      {"{% if x %}{% endfor %}", "!TemplateSyntaxError",
       "Encountered unknown tag 'endfor'. Jinja was looking for the following tags: 'elif' or "
       "'else' or 'endif'. The innermost block that needs to be closed is 'if'."},
      {"{% endif %}", "!TemplateSyntaxError", "Encountered unknown tag 'endif'."},
      {"{% for x in %}{% endfor %}", "!TemplateSyntaxError",
       "Expected an expression, got 'end of statement block'"},
      {"{% for x y %}{% endfor %}", "!TemplateSyntaxError", "expected token 'in', got 'y'"},
      {"{% set x = %}", "!TemplateSyntaxError",
       "Expected an expression, got 'end of statement block'"},
      {"{{ x | }}", "!TemplateSyntaxError", "expected token 'name', got 'end of print statement'"},
      {"{{ x.| }}", "!TemplateSyntaxError", "expected name or number"},
      {"{{ [1, 2 }}", "!TemplateSyntaxError", "unexpected '}', expected ']'"},
      {"{{ {'a' 1} }}", "!TemplateSyntaxError", "expected token ':', got 'integer'"},
      {"{{ x(1, }}", "!TemplateSyntaxError", "unexpected '}', expected ')'"},
      {"{{ 'a' 'b }}", "!TemplateSyntaxError", "unexpected char \"'\" at 7"},
      {"{% macro %}{% endmacro %}", "!TemplateSyntaxError",
       "expected token 'name', got 'end of statement block'"},
      {"{% macro m( %}{% endmacro %}", "!TemplateSyntaxError", "expected token 'name', got '%'"},
      {"{% macro m(a=1, b) %}{% endmacro %}", "!TemplateSyntaxError",
       "non-default argument follows default argument"},
      {"{% call %}{% endcall %}", "!TemplateSyntaxError", "unexpected 'end of statement block'"},
      {"{% with x %}{% endwith %}", "!TemplateSyntaxError",
       "expected token '=', got 'end of statement block'"},
      {"{% filter %}{% endfilter %}", "!TemplateSyntaxError",
       "expected token 'name', got 'end of statement block'"},
      {"{% else %}", "!TemplateSyntaxError", "Encountered unknown tag 'else'."},
      {"{% elif x %}", "!TemplateSyntaxError", "Encountered unknown tag 'elif'."},
      {"{% if x %}{% else %}{% else %}{% endif %}", "!TemplateSyntaxError",
       "Encountered unknown tag 'else'. Jinja was looking for the following tags: 'endif'. The "
       "innermost block that needs to be closed is 'if'."},
      {"{{ x if }}", "!TemplateSyntaxError", "unexpected 'end of print statement'"},
      {"{{ 1 2 }}", "!TemplateSyntaxError",
       "expected token 'end of print statement', got 'integer'"},
      {"{% for i in l %}{% endfor x %}", "!TemplateSyntaxError",
       "expected token 'end of statement block', got 'x'"},
      {"{% raw %}abc", "!TemplateSyntaxError", "Missing end of raw directive"},
      {"{% set x.y.z = 1 %}", "!TemplateSyntaxError",
       "expected token 'end of statement block', got '.'"},
      {"{{ x[] }}", "!UndefinedError", "'x' is undefined"},
      {"{{ x is }}", "!TemplateSyntaxError", "expected token 'name', got 'end of print statement'"},
      {"{{ not }}", "!TemplateSyntaxError", "unexpected 'end of print statement'"},
      {"{{ x ** }}", "!TemplateSyntaxError", "unexpected 'end of print statement'"},
      {"{% do %}", "!TemplateSyntaxError", "Expected an expression, got 'end of statement block'"},
      {"===\n{{ x|default(1 }}", "!TemplateSyntaxError", "unexpected '}', expected ')'"},
      {"{{ (1, 2 }}", "!TemplateSyntaxError", "unexpected '}', expected ')'"},
      {"{{ a.b.c( }}", "!TemplateSyntaxError", "unexpected '}', expected ')'"},
      {"{% if %}{% endif %}\n\n", "!TemplateSyntaxError",
       "Expected an expression, got 'end of statement block'"},
  });
}

// Corners where the reference engine surprises, kept because templates may rely on them: unknown
// filters in branches fail only when they run, `is odd` formats a text, undefined values in
// containment and formatting.
TEST(Corners, MatchTheReferenceEngine) {
  check({
      {"{% if false %}{{ x|nofilter }}{{ x is notest }}{% endif %}{{ x|nofilter if false else 1 "
       "}}ok",
       "1ok"},
      {"{% if x|nofilter %}{% endif %}", "!TemplateRuntimeError",
       "No filter named 'nofilter' found."},
      {"{{ 1 if false else x|nofilter }}", "!TemplateRuntimeError",
       "No filter named 'nofilter' found."},
      {"{{ 2.5 is odd }} {{ 3.0 is odd }} {{ true is odd }} {{ missing is sequence }}",
       "False True True True"},
      {"{{ 1 / 0.0 }}", "!ZeroDivisionError", "float division by zero"},
      {"{{ missing in d }} {{ missing in l }} {{ 'x' % missing }}|{{ '%s' % missing }}|",
       "False False x||"},
      {"{{ missing in 'abc' }}", "!TypeError",
       "'in <string>' requires string as left operand, not Undefined"},
      {"{{ missing|round }}", "!TypeError", "type Undefined doesn't define __round__ method"},
      {"{{ 5|indent }}", "!TypeError", "unsupported operand type(s) for +=: 'int' and 'str'"},
      {"{{ 1|truncate(5) }}", "!TypeError", "object of type 'int' has no len()"},
      {"{{ [1, 2]|truncate(5) }}", "[1, 2]"},
      {"{{ 5|reverse }}", "!FilterArgumentError", "argument must be iterable"},
      {"{{ ().index(1) }}", "!ValueError", "tuple.index(x): x not in tuple"},
      {"{{ 'abc'.find(1) }}", "!TypeError", "must be str, not int"},
      {"{{ \"ab\" is odd }}\n", "!TypeError",
       "not all arguments converted during string formatting"},
  });
}

}  // namespace
