#!/usr/bin/python3
"""Renders random templates with the engine and with python3-jinja2 and reports where they differ.

    fuzz/jinja_differential.py ENGINE [--seconds 60] [--seed N] [--out differences.json]

Run it with Debian's /usr/bin/python3, whose python3-jinja2 is the reference.
ENGINE is the jinja_render program of a build (build/dev/tests/jinja_render). The templates come
from a small grammar of the language: expressions with filters, tests and operators over a fixed
context, inside statements and whitespace control. Each difference is printed and, with --out,
written as a corpus case for tests/jinja/corpus. The exit status is 1 when any was found.
"""
import argparse
import json
import os
import random
import resource
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "jinja"))
import reference  # noqa: E402  (tests/jinja/reference.py)

CONTEXT = {
    "l": [3, 1, 2],
    "e": [],
    "s": "Héllo <b>World</b> & more",
    "w": "a-b c",
    "u": "ǅemo ﬁne ΟΔΟΣ straße\u00a0x\u3000y-zz wide-awake İ ½ ٣",
    "d": {"a": 1, "b": "x", "c": [1, 2]},
    "n": None,
    "f": 2.5,
    "i": 7,
    "z": 0,
    "t": True,
    "users": [{"name": "ann", "age": 31, "tags": ["x"]}, {"name": "Bob", "age": 25, "tags": []},
              {"name": "cy", "tags": ["y", "z"]}],
    "rows": [[1, 2], [3, 4]],
}
NAMES = list(CONTEXT) + ["missing"]
TEXTS = ["''", "'a'", "'Ab c'", "'<i>'", "'x,y'", "'%s'", "'{}'", "' pad '", "'é'", "'1'", "'2.5'"]
NUMBERS = ["0", "1", "2", "3", "-1", "1.5", "0.0", "10"]
CONSTANTS = ["true", "false", "none"]
# Filters with the arguments they may take (each a list of choices of argument texts).
FILTERS = {
    "abs": [], "attr": [["'name'", "'a'"]], "batch": [["2", "1"], ["none", "0"]],
    "capitalize": [], "center": [["9"]], "count": [], "default": [["'x'", "0"], ["true"]],
    "dictsort": [["true", "false"]], "escape": [], "filesizeformat": [["true"]], "first": [],
    "float": [["1.5"]], "forceescape": [], "format": [["1", "'a'"]], "indent": [["2"], ["true"]],
    "int": [["3"]], "items": [], "join": [["','", "'<'"]], "last": [], "length": [], "list": [],
    "lower": [], "map": [["'upper'", "'string'", "attribute='name'", "attribute='age'"]],
    "max": [], "min": [], "pprint": [], "reject": [["'odd'", "'none'", "'defined'"]],
    "rejectattr": [["'age'", "'tags'"]], "replace": [["'a'"], ["'<'"]], "reverse": [],
    "round": [["1", "0"], ["'floor'", "'ceil'"]], "safe": [],
    "select": [["'odd'", "'even'", "'string'", "'number'"]], "selectattr": [["'age'", "'tags'"]],
    "slice": [["2"]], "sort": [["true", "false"]], "string": [], "striptags": [], "sum": [],
    "title": [], "tojson": [], "trim": [], "truncate": [["5", "9"]], "unique": [], "upper": [],
    "urlencode": [], "urlize": [], "wordcount": [], "wordwrap": [["5"]], "xmlattr": [],
    "groupby": [["'name'", "'age'", "'tags'"]],
}
# Filters with keyword arguments, whole.
KEYWORD_FILTERS = [
    "join(', ', attribute='name')", "sort(attribute='age')", "sort(attribute='name', reverse=true)",
    "map(attribute='name', default='x')|list", "dictsort(by='value')", "groupby('age', default=0)|list",
    "truncate(length=5, killwords=true)", "truncate(3, end='~', leeway=0)",
    "wordwrap(width=5, break_long_words=false)", "wordwrap(3, wrapstring='|')",
    "indent(width=2, first=true, blank=true)", "urlize(target='_blank', rel='x')", "int(base=16)",
    "int(default=5)", "round(precision=1)", "round(1, method='ceil')", "default('d', boolean=true)",
    "filesizeformat(binary=true)", "tojson(indent=2)", "xmlattr(autospace=false)",
    "unique(attribute='name')|list", "unique(case_sensitive=true)|list", "max(attribute='age')",
    "min(case_sensitive=true)", "sum(attribute='age', start=1)", "center(width=5)", "format(a=1)",
    "replace('l', 'L', count=1)", "select('divisibleby', 3)|list", "reject('in', [1, 'a'])|list",
    "selectattr('age', 'gt', 26)|list", "rejectattr('tags', 'none')|list", "batch(2, fill_with='-')|list",
    "slice(2, fill_with=0)|list", "trim('x')", "join(d='-')", "urlencode", "attr('upper') is callable",
    "map('default', 'z')|list", "map('replace', 'a', 'b')|list", "float(default=0.5)",
]
# Filters that the reference makes lazy and the engine does not (docs/templates.md): a list is
# always taken of them, as templates do, so that the two are compared on what they yield.
LAZY = {"map", "select", "reject", "selectattr", "rejectattr", "unique", "batch", "slice", "items",
        "reverse"}
TESTS = ["defined", "undefined", "none", "odd", "even", "string", "number", "integer", "float",
         "mapping", "sequence", "iterable", "callable", "lower", "upper", "escaped", "true",
         "false", "boolean", "divisibleby 2", "eq 1", "ne 'a'", "gt 1", "lt 2", "in l",
         "sameas none"]
OPERATORS = ["+", "-", "*", "/", "//", "%", "~", "==", "!=", "<", ">", "<=", ">=", "in",
             "not in", "and", "or"]
EXPRESSIONS = [
    "l.0.1", "rows.0.1", "rows.1.0 + rows.0.1", "users.1.tags.0", "d.c.0", "x.0", "rows.0.1.0",
    "'%s-%s' % (1, 'a')", "'%(a)s' % d", "'%05.1f|%x|%r' % (f, 255, 'q')", "'%d%%' % i",
    "'{} {x}'.format(1, x=2)", "'{:>4}|{:.2f}'.format('a', f)", "'{0}{0}'.format(s)",
    "s.center(11, '*')", "s.ljust(3)", "'7'.zfill(3)", "s.find('l')", "s.rsplit(' ', 1)",
    "s.partition(' ')", "'a\nb'.splitlines()", "s.endswith(('e', 'more'))", "s.swapcase()",
    "s[::-1]", "l[1:]", "l[:-1]", "s[-3:]", "l[::-1]", "rows[-1][0]", "s[2]",
    "2 ** 3", "2 ** -1", "3 ** 2", "7 // -2", "-7 % 3", "1_000 + 0x1f + 0o7 + 0b1", "1e2", "1.5e-1",
    "1 < i < 10", "1 == 1.0", "'a' in d", "'é' in s", "[1] in rows", "not i in l",
    "i if z else f if t else n", "(1, 2)", "(1,)", "()", "{'a': {'b': [1]}}['a']['b'][0]",
    "namespace(a=1, b=[]).b", "dict(d, e=5)", "dict(**d)", "range(5)[1:3]|list", "range(2, 9, 3)|list",
    "cycler('a', 'b').current", "users|map(attribute='tags')|map('length')|list", "föö", "ñ",
    "loop.index", "self|string", "caller", "varargs", "kwargs", "d.items()|list", "true + 1", "'a' ~ 1 ~ none",
    "l|join|int + 1", "[1, 2] + [3]", "'ab' * 2", "l * 2", "s|length is divisibleby(3)",
    "users|selectattr('age', 'defined')|map(attribute='age')|sum", "users|groupby('tags')|list",
    "missing.a", "missing[0]", "missing()", "n.a", "1 / 0", "1 // 0", "'a' + 1", "l[5]", "d[l]",
]
STATEMENTS = [
    "{% for v in l %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{% endfor %}",
    "{% for v in l %}{{ loop.cycle('a', 'b') }}{{ loop.previtem }}{{ loop.nextitem }}{{ loop.changed(v > 1) }}{% endfor %}",
    "{% for v in l %}{% if v == 1 %}{% break %}{% endif %}{{ v }}{% endfor %}",
    "{% for v in l %}{% if v == 1 %}{% continue %}{% endif %}{{ v }}{% else %}none{% endfor %}",
    "{% for v in e %}x{% else %}empty{% endfor %}",
    "{% for a, b in rows %}{{ a }}-{{ b }}{% endfor %}",
    "{% for k, v in d|dictsort %}{{ k }}={{ v }};{% endfor %}",
    "{% for u in users recursive %}{{ u.name }}{{ loop.depth }}{% endfor %}",
    "{% set ns = namespace(n=0) %}{% for v in l %}{% set ns.n = ns.n + v %}{% endfor %}{{ ns.n }}",
    "{% set a, b = 1, 2 %}{{ a }}{{ b }}", "{% set x = l|sum %}{{ x }}",
    "{% set x | upper %}a{{ s }}{% endset %}{{ x }}",
    "{% macro m(a, b=1) %}{{ a }}{{ b }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, c=4) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m() }}{{ m(a=2) }}{{ m.name }}{{ m.arguments }}",
    "{% macro m() %}{{ caller(1, 2) }}{% endmacro %}{% call(a, b) m() %}{{ a + b }}{% endcall %}",
    "{% macro m(x) %}<{{ caller(x) }}>{% endmacro %}{% call(y) m(s) %}{{ y|e }}{% endcall %}",
    "{% filter center(9) %}ab{% endfilter %}", "{% filter replace('a', 'b')|upper %}aa{% endfilter %}",
    "{% raw %}{{ s }}{% endraw %}", "{# comment #}x", "a {#- c -#} b", "a\n  {%- if t %} b {% endif -%}\n c",
    "  {%+ if t %}x{% endif +%}  ", "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}",
    "{% block b %}in{{ s|length }}{% endblock %}{{ self.b() }}", "{% do l.append(9) %}{{ l }}",
    "{% set c = cycler(1, 2) %}{{ c.next() }}{{ c.next() }}{{ c.next() }}",
    "{% set j = joiner('|') %}{% for v in l %}{{ j() }}{{ v }}{% endfor %}",
    "{% autoescape true %}{{ s }}{{ s|safe }}{{ s ~ '<' }}{{ [s]|join }}{% endautoescape %}",
]
METHODS = ["upper()", "lower()", "split()", "strip()", "startswith('a')", "replace('a', 'b')",
           "title()", "items()|list", "keys()|list", "values()|list", "get('a')", "count(1)", "index(1)",
           "format(1)", "join(['a', 'b'])"]


class Grammar:
    def __init__(self, rng):
        self.rng = rng

    def pick(self, items):
        return self.rng.choice(items)

    def atom(self, depth):
        r = self.rng.random()
        if r < 0.35:
            return self.pick(NAMES)
        if r < 0.5:
            return self.pick(TEXTS)
        if r < 0.62:
            return self.pick(NUMBERS)
        if r < 0.67:
            return self.pick(CONSTANTS)
        if r < 0.77 and depth > 0:
            return "[" + ", ".join(self.expr(depth - 1) for _ in range(self.rng.randint(0, 3))) + "]"
        if r < 0.82 and depth > 0:
            return "{" + ", ".join(f"{self.pick(TEXTS)}: {self.expr(depth - 1)}"
                                   for _ in range(self.rng.randint(0, 2))) + "}"
        if r < 0.87 and depth > 0:
            return "(" + self.expr(depth - 1) + ")"
        if r < 0.92:
            return self.pick(["range(3)|list", "range(1, 4)|list", "dict(a=1)", "namespace(a=1).a",
                              "cycler(1, 2).next()", "joiner()()"])
        return self.pick(["l.0", "rows.1.0", "d.c.1", "users.0.name", "d['b']", "l[-1]", "s[1:4]",
                          "users[1].tags", "l[::2]", "d.missing", "rows.0.5"])

    def postfix(self, depth):
        text = self.atom(depth) if self.rng.random() < 0.85 else self.pick(EXPRESSIONS)
        for _ in range(self.rng.choice([0, 0, 1, 1, 2])):
            r = self.rng.random()
            if r < 0.15:
                text += "|" + self.pick(KEYWORD_FILTERS)
            elif r < 0.7:
                name = self.pick(list(FILTERS))
                arguments = [self.pick(choice) for choice in FILTERS[name]
                             if self.rng.random() < 0.6]
                text += f"|{name}" + (f"({', '.join(arguments)})" if arguments else "")
                if name in LAZY:
                    text += "|list"
            elif r < 0.85:
                text = f"({text}).{self.pick(METHODS)}"
            else:
                text = f"{text} is {self.pick(['', 'not '])}{self.pick(TESTS)}"
        return text

    def expr(self, depth=2):
        r = self.rng.random()
        if r < 0.6 or depth == 0:
            return self.postfix(depth)
        if r < 0.85:
            return f"{self.postfix(depth - 1)} {self.pick(OPERATORS)} {self.postfix(depth - 1)}"
        if r < 0.93:
            return f"{self.postfix(depth - 1)} if {self.expr(depth - 1)} else {self.postfix(depth - 1)}"
        return f"not {self.postfix(depth - 1)}"

    def output(self):
        left = self.pick(["{{ ", "{{ ", "{{- "])
        right = self.pick([" }}", " }}", " -}}"])
        return left + self.expr() + right

    def block(self, depth):
        r = self.rng.random()
        if depth == 0 or r < 0.35:
            return self.pick(["", " ", "x", "\n", " <p> "]) + self.output()
        if r < 0.42:
            return self.pick(STATEMENTS)
        body = lambda: "".join(self.block(depth - 1) for _ in range(self.rng.randint(1, 3)))
        if r < 0.5:
            return f"{{% for v in {self.expr(1)} %}}{{{{ loop.index }}}}{body()}{{% endfor %}}"
        if r < 0.62:
            other = f"{{% else %}}{body()}" if self.rng.random() < 0.5 else ""
            return f"{{% if {self.expr(1)} %}}{body()}{other}{{% endif %}}"
        if r < 0.72:
            return f"{{% set v = {self.expr(1)} %}}{body()}"
        if r < 0.78:
            return f"{{% with v = {self.expr(1)} %}}{body()}{{% endwith %}}"
        if r < 0.84:
            return (f"{{% macro m(a, b=2) %}}{body()}{{{{ a }}}}{{% endmacro %}}"
                    f"{{{{ m({self.expr(1)}) }}}}")
        if r < 0.88:
            return (f"{{% macro m() %}}[{{{{ caller(1) }}}}]{{% endmacro %}}"
                    f"{{% call(v) m() %}}{body()}{{% endcall %}}")
        if r < 0.92:
            return f"{{% filter {self.pick(['upper', 'e', 'trim', 'title'])} %}}{body()}{{% endfilter %}}"
        if r < 0.96:
            return f"{{% autoescape {self.pick(['true', 'false'])} %}}{body()}{{% endautoescape %}}"
        return f"{{% set v %}}{body()}{{% endset %}}{{{{ v }}}}"

    def template(self):
        return "".join(self.block(2) for _ in range(self.rng.randint(1, 3)))


# The reference has no bounds: a loop over a list that its body appends to never ends, and a
# product of texts can take all memory. Its renderings get a time and this process a memory
# bound, and what runs into them is not compared (the engine stops such templates with an error).
REFERENCE_SECONDS = 2.0
REFERENCE_MEMORY = 3 << 30


class Runaway(BaseException):
    pass


def stop_runaway(_signal, _frame):
    raise Runaway()


def bound_reference():
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY or soft > REFERENCE_MEMORY:
        resource.setrlimit(resource.RLIMIT_AS, (REFERENCE_MEMORY, hard))
    signal.signal(signal.SIGALRM, stop_runaway)


def reference_result(env, case):
    signal.setitimer(signal.ITIMER_REAL, REFERENCE_SECONDS)
    try:
        return reference.render(env, case["template"], case["context"])
    except Runaway:
        return None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


def unbounded():
    # The engine runs with its own limits, and a sanitizer build needs its address space.
    _soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))


def engine_results(engine, cases):
    run = subprocess.run([engine], input=json.dumps(cases), capture_output=True, text=True,
                         check=False, preexec_fn=unbounded)
    if run.returncode != 0:
        sys.exit(f"jinja_differential.py: {engine} failed: {run.stderr.strip()}")
    return json.loads(run.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("engine")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--batch", type=int, default=200)
    parser.add_argument("--out")
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    grammar = Grammar(random.Random(seed))
    env = reference.environment()
    bound_reference()
    compared = 0
    skipped = 0
    differences = []
    seen = set()
    end = time.monotonic() + options.seconds
    while time.monotonic() < end:
        cases = [{"template": grammar.template(), "context": CONTEXT} for _ in range(options.batch)]
        ours = engine_results(options.engine, cases)
        for case, answer in zip(cases, ours):
            theirs = reference_result(env, case)
            if theirs is None or theirs.get("error") == "MemoryError":
                skipped += 1
                continue
            compared += 1
            if answer != theirs and case["template"] not in seen:
                seen.add(case["template"])
                differences.append({"template": case["template"], "engine": answer,
                                    "reference": theirs})
                print(f"difference: {json.dumps(case['template'], ensure_ascii=False)}\n"
                      f"  engine:    {json.dumps(answer, ensure_ascii=False)}\n"
                      f"  reference: {json.dumps(theirs, ensure_ascii=False)}", flush=True)
    print(f"seed {seed}: {compared} templates compared in {options.seconds:.0f} s, "
          f"{len(differences)} differences, {skipped} that ran away in the reference skipped")
    if options.out:
        with open(options.out, "w", encoding="utf-8") as out:
            json.dump({"context": CONTEXT, "cases": [d["template"] for d in differences]}, out,
                      ensure_ascii=False, indent=1)
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
