#!/usr/bin/python3
"""Times python3-jinja2 on the templates of jinja_bench.cpp and prints both side by side.

    bench/jinja_compare.py build/release/bench/jinja_bench

Needs Debian's python3-jinja2. Times are per rendering, in microseconds.
"""
import json
import subprocess
import sys
import timeit

import jinja2

TEMPLATES = {
    "variable": "Hello {{ name }}!",
    "condition": "{% if user.admin %}yes{% else %}no{% endif %}",
    "selectattr_map_join": "{{ records|selectattr('active')|map(attribute='name')|join(', ') }}",
    "loop_1000": "{% for i in items %}{{ i.id }}:{{ i.name }};{% endfor %}",
    "plain": "A text without markup, on one line as most texts of a playbook are.",
    "plain_crlf": "A text without markup,\r\nover lines that end in CRLF.\r\n",
}

CONTEXT = {
    "name": "World",
    "user": {"admin": True},
    "records": [{"name": f"record {i}", "active": i % 3 != 0} for i in range(20)],
    "items": [{"id": i, "name": "item"} for i in range(1000)],
}


def per_call(function):
    timer = timeit.Timer(function)
    count, _ = timer.autorange()
    best = min(timer.repeat(repeat=5, number=count))
    return best / count * 1e6


def python_times():
    env = jinja2.Environment()
    times = {}
    for name, source in TEMPLATES.items():
        template = env.from_string(source)
        times[f"render/{name}"] = per_call(lambda: template.render(CONTEXT))
        times[f"compile_render/{name}"] = per_call(lambda: env.from_string(source).render(CONTEXT))
    return times


def engine_times(binary):
    # The best of five runs, as for the reference engine: what the code costs on a quiet machine.
    output = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.2",
                             "--benchmark_repetitions=5"],
                            check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    best = {}
    for run in json.loads(output)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        name = run.get("run_name", run["name"])
        time = run["real_time"] * scale[run["time_unit"]]
        best[name] = min(best.get(name, time), time)
    return best


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ours = engine_times(sys.argv[1])
    theirs = python_times()
    print(f"{'benchmark':34} {'jinja2 µs':>12} {'engine µs':>12} {'ratio':>8}")
    for name, python in theirs.items():
        engine = ours.get(name)
        if engine is None:
            continue
        print(f"{name:34} {python:12.2f} {engine:12.2f} {python / engine:7.1f}x")


if __name__ == "__main__":
    main()
