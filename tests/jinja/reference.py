#!/usr/bin/python3
"""Renders template cases with python3-jinja2, the engine our templates must agree with.

    reference.py < cases.json > results.json
    reference.py --names

The input is a JSON list of {"template": text, "context": map}; the output is a JSON list with,
for each case in order, {"text": output} or {"error": kind name}. --names prints the filters,
tests and globals of the default environment, one JSON map of three lists.
"""
import copy
import json
import sys

try:
    import jinja2
except ImportError:
    sys.exit("reference.py: python3-jinja2 is not installed (Debian package python3-jinja2)")


def environment():
    return jinja2.Environment(extensions=["jinja2.ext.loopcontrols", "jinja2.ext.do"])


def render(env, template, context):
    # A copy, since a template may change what it is given.
    context = copy.deepcopy(context)
    try:
        return {"text": env.from_string(template).render(context)}
    except RecursionError:
        return {"error": "RecursionError"}
    except Exception as failure:  # every error is an answer to compare
        return {"error": type(failure).__name__}


def main():
    env = environment()
    if sys.argv[1:] == ["--names"]:
        json.dump({"filters": sorted(env.filters), "tests": sorted(env.tests),
                   "globals": sorted(env.globals)}, sys.stdout)
        return
    cases = json.load(sys.stdin)
    json.dump([render(env, case["template"], case.get("context", {})) for case in cases],
              sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
