#!/usr/bin/env python3
"""Renders random templates with the engine and with python3-jinja2 and reports where they differ.

    fuzz/jinja_differential.py ENGINE [--seconds 60] [--seed N] [--out differences.json]

ENGINE is the jinja_render program of a build (build/dev/tests/jinja_render). The templates come
from a small grammar of the language: expressions with filters, tests and operators over a fixed
context, inside statements and whitespace control. Each difference is printed and, with --out,
written as a corpus case for tests/jinja/corpus. The exit status is 1 when any was found.
"""
import argparse
import json
import os
import random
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
}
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
        text = self.atom(depth)
        for _ in range(self.rng.choice([0, 0, 1, 1, 2])):
            r = self.rng.random()
            if r < 0.7:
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


def engine_results(engine, cases):
    run = subprocess.run([engine], input=json.dumps(cases), capture_output=True, text=True,
                         check=False)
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
    compared = 0
    differences = []
    seen = set()
    end = time.monotonic() + options.seconds
    while time.monotonic() < end:
        cases = [{"template": grammar.template(), "context": CONTEXT} for _ in range(options.batch)]
        ours = engine_results(options.engine, cases)
        for case, answer in zip(cases, ours):
            theirs = reference.render(env, case["template"], case["context"])
            compared += 1
            if answer != theirs and case["template"] not in seen:
                seen.add(case["template"])
                differences.append({"template": case["template"], "engine": answer,
                                    "reference": theirs})
                print(f"difference: {json.dumps(case['template'], ensure_ascii=False)}\n"
                      f"  engine:    {json.dumps(answer, ensure_ascii=False)}\n"
                      f"  reference: {json.dumps(theirs, ensure_ascii=False)}")
    print(f"seed {seed}: {compared} templates compared in {options.seconds:.0f} s, "
          f"{len(differences)} differences")
    if options.out:
        with open(options.out, "w", encoding="utf-8") as out:
            json.dump({"context": CONTEXT, "cases": [d["template"] for d in differences]}, out,
                      ensure_ascii=False, indent=1)
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
