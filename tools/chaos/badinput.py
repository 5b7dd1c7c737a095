#!/usr/bin/env python3
"""Sends mutated playbooks, manual-input answers, run queries and rule events to the real
service, best built with the sanitizers (preset debug), and checks that no process crashes or
leaks, that every request is answered, and that every queued task ends and leaves no run active.

The cases come from a fixed seed, so a round is the same every time; scripts/chaos --bad-input
starts it. Every request of the round is one that only a client can get wrong, so an answer of 500
or above (but 503, the answer of a run family that stays busy) fails the round; each such request
is written, whole, into the state folder's bad-input/ for a look afterwards. Then the hostile round
of hostile.py sends the playbooks and requests that were written to break the service.
"""

import argparse
import json
import os
import random
import sys
import time
import urllib.parse

import chaos
import hostile

# Texts that have broken parsers, templates or SQL before in some program or other.
NASTY_TEXTS = [
    "", " ", "null", "{{", "}}", "{%", "{{ vars }}", "{{ vars.steps.start }}", "{{ 1/0 }}",
    "{{ vars.x.y.z }}", "{% for i in range(100000) %}x{% endfor %}", "{{ '%s' % vars }}",
    "{{ vars.__class__ }}", "{{ 9999999999999999999 * 9999999999999999999 }}",
    "{# #}", "{% raw %}", "{{ vars | tojson }}", "' OR 1=1 --", "\"; DROP TABLE x; --",
    "%s%s%s%n", "\x00", "\x00\x01\x7f", "\u202e", "\U0001f600", "\ud800", "é" * 300,
    "x" * 70000, "../../../../etc/passwd", "/api/3/workflow_steps/", "/api/3/workflow_steps/x",
    "http://127.0.0.1:9/", "NaN", "Infinity", "-0", "1e999", "0x10", "True", "[1, 2",
    "{'a': 1}", "__bulk", "auth_info", "status", "id", "name__icontains", "parent_wf__name",
    "result__a__b__c", "env__auth_info", "2026-02-30T25:61:61", "*", "%", "_",
]
NASTY_NUMBERS = [0, -1, 1, 2**31, 2**63 - 1, 2**63, -(2**63) - 1, 2**64, 10**40, 1e308,
                 -1e308, 1e-320, 0.5, -0.0]


def nasty_scalar(rng):
    pick = rng.random()
    if pick < 0.45:
        return rng.choice(NASTY_TEXTS)
    if pick < 0.75:
        return rng.choice(NASTY_NUMBERS)
    return rng.choice([None, True, False])


def nasty_value(rng, depth=0):
    pick = rng.random()
    if depth > 2 or pick < 0.6:
        return nasty_scalar(rng)
    if pick < 0.7:
        # Deep nesting, one way or the other.
        value = rng.choice([[], {}])
        for _ in range(rng.choice([50, 300, 2000])):
            value = [value] if rng.random() < 0.5 else {"a": value}
        return value
    if pick < 0.85:
        return [nasty_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {str(nasty_scalar(rng)): nasty_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def nodes(value, path=()):
    yield path, value
    if isinstance(value, dict):
        for key, each in value.items():
            yield from nodes(each, path + (key,))
    elif isinstance(value, list):
        for index, each in enumerate(value):
            yield from nodes(each, path + (index,))


def replace(value, path, new):
    if not path:
        return new
    holder = value
    for step in path[:-1]:
        holder = holder[step]
    holder[path[-1]] = new
    return value


def mutate_value(value, rng):
    value = json.loads(json.dumps(value))
    for _ in range(rng.randint(1, 3)):
        path, node = rng.choice(list(nodes(value)))
        action = rng.random()
        if action < 0.4:
            value = replace(value, path, nasty_value(rng))
        elif action < 0.55 and isinstance(node, dict) and node:
            del node[rng.choice(list(node))]
        elif action < 0.65 and isinstance(node, list) and node:
            if rng.random() < 0.5:
                del node[rng.randrange(len(node))]
            else:
                node.extend([rng.choice(node)] * rng.randint(1, 20))
        elif action < 0.75 and isinstance(node, dict) and node:
            key = rng.choice(list(node))
            node[str(nasty_scalar(rng))] = node.pop(key)
        elif action < 0.85 and type(node) in (str, int, float, bool) and path:
            # Another type with the same look.
            flipped = [node] if isinstance(node, str) else str(node)
            value = replace(value, path, flipped if rng.random() < 0.5 else {"value": node})
        elif path:
            # One subtree where another was.
            _, other = rng.choice(list(nodes(value)))
            value = replace(value, path, json.loads(json.dumps(other)))
    return value


def mutate_text(text, rng):
    """The JSON text itself: cut, stray bytes, broken UTF-8."""
    data = bytearray(text.encode())
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data) + 1)
        action = rng.random()
        if action < 0.3:
            data = data[:at]
        elif action < 0.6:
            data[at:at] = bytes([rng.randrange(256)])
        elif action < 0.8 and at < len(data):
            data[at] ^= 1 << rng.randrange(8)
        else:
            data[at:at] = rng.choice([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\\u", b"\\ud800",
                                      b"\"", b"[", b"{", b"1e99999", b"\x00"])
    return bytes(data)


def mutated(seed_value, rng):
    """A body: mostly a valid JSON text with odd content, sometimes a broken text."""
    if rng.random() < 0.2:
        return mutate_text(json.dumps(seed_value), rng)
    try:
        return json.dumps(mutate_value(seed_value, rng)).encode()
    except (RecursionError, ValueError):
        return json.dumps(seed_value).encode()


# --- the seeds ----------------------------------------------------------------------------

class Nowhere:
    """Where the seed playbooks' calls go: a fixed address, so that the cases do not depend on a
    port, and one where nothing listens."""

    @staticmethod
    def url(path):
        return "http://127.0.0.1:9" + path


def playbook_seeds():
    rng = random.Random(7)
    seeds = [json.loads(chaos.Plan(f"bad{i}", rng, Nowhere).definition()) for i in range(12)]
    iri = chaos.iri
    seeds.append({
        "@id": "/api/3/workflows/flow", "name": "flow", "triggerStep": iri("start"),
        "steps": [
            {"@id": iri("start"), "name": "start", "arguments": {"script": "no_op"}},
            {"@id": iri("set"), "name": "set",
             "arguments": {"script": "set_multiple", "x": "{{ [1, 2, 3] }}", "y": {"a": 1}}},
            {"@id": iri("if"), "name": "if",
             "arguments": {"script": "if", "condition": "{{ vars.x | length > 2 }}",
                           "true_step_iri": iri("yes"), "false_step_iri": iri("no")}},
            {"@id": iri("yes"), "name": "yes",
             "arguments": {"script": "add", "a": "{{ vars.x }}", "b": [4],
                           "do_until": {"condition": "{{ true }}", "retries": 2, "delay": 0}}},
            {"@id": iri("no"), "name": "no", "arguments": {"script": "panic", "reason": "no"}},
        ],
        "routes": [{"sourceStep": iri("start"), "targetStep": iri("set")},
                   {"sourceStep": iri("set"), "targetStep": iri("if")},
                   {"sourceStep": iri("if"), "targetStep": iri("yes")},
                   {"sourceStep": iri("if"), "targetStep": iri("no")}]})
    return seeds


QUERY_SEEDS = [
    {"filters": [], "limit": 0},
    {"filters": [{"field": "status", "operator": "eq", "value": "finished"}], "logic": "and"},
    {"filters": [{"logic": "OR", "filters": [
        {"field": "name", "operator": "like", "value": "bad%"},
        {"field": "parent_wf__name", "operator": "isnull", "value": True}]},
        {"field": "created", "operator": "gte", "value": "2020-01-01T00:00:00Z"}],
     "logic": "AND", "sort": [{"field": "name", "direction": "desc"}], "limit": 5},
    {"aggregates": [{"field": "status", "operator": "count"}],
     "sort": [{"field": "status", "direction": "asc"}]},
    {"filters": [{"field": "result__summary__count", "operator": "in", "value": [1, 2]}],
     "logic": "AND", "aggregates": [{"field": "created", "operator": "count"}], "limit": 1},
]

LIST_PARAMETERS = [
    {"status": "finished", "ordering": "-id", "limit": "5", "offset": "0"},
    {"search": "bad", "ordering": "name,-created", "page": "2"},
    {"name__icontains": "x", "created__gte": "2020-01-01", "parent_wf__isnull": "true"},
    {"task_id": "00000000-0000-0000-0000-000000000000", "tags": "a,b"},
]

RULE_SEED = {
    "name": "bad rule", "entity_type": "alerts", "event_type": "update",
    "event_source": "gantrel", "priority": 10,
    "trigger_condition": {"logic": "AND", "filters": [
        {"field": "severity", "operator": "eq", "value": "high", "type": "text"},
        {"logic": "OR", "filters": [
            {"field": "count", "operator": "gt", "value": 2, "type": "integer"},
            {"field": "name", "operator": "changed", "type": "text"}]}]},
    "actions": [{"type": "notification", "content": "{{ vars.input.record.name }} is high",
                 "owner_detail": {}}],
}


def event_seed(rng):
    return [{"entityType": "alerts", "entityUuid": f"a-{rng.randrange(5)}",
             "operation": rng.choice(["create", "update", "delete"]),
             "data": {"newData": {"name": "n", "severity": "high", "count": 3},
                      "oldData": {"name": "o", "severity": "low", "count": 1}}}
            for _ in range(rng.randint(1, 3))]


# --- the round ----------------------------------------------------------------------------------

class BadInput:
    def __init__(self, options):
        self.options = options
        self.log = chaos.Log(options.quiet)
        self.rng = random.Random(options.seed)
        self.servers = chaos.Servers(options.root, options.state, self.log)
        self.violations = []
        self.errors = []  # answers of 500 and above
        self.tasks = []
        self.sent = {}
        self.statuses = {}  # surface -> status -> count
        self.kept = 0

    def send(self, surface, method, path, body):
        self.sent[surface] = self.sent.get(surface, 0) + 1
        try:
            status, text = self.api.call_bytes(method, path, body)
        except (OSError, chaos.http.client.HTTPException) as error:
            if not self.api.up():
                self.violations.append(f"{surface}: web stopped answering after {path}: {error}")
                raise
            status, text = 599, str(error)
        counts = self.statuses.setdefault(surface, {})
        counts[status] = counts.get(status, 0) + 1
        if status >= 500 and status != 503:
            self.keep(surface, method, path, body, status, text)
        elif status in (200, 202):
            try:
                answer = json.loads(text)
            except ValueError:
                answer = None
            if isinstance(answer, dict) and isinstance(answer.get("task_id"), str):
                self.tasks.append(answer["task_id"])
        return status, text

    def keep(self, surface, method, path, body, status, text):
        self.errors.append((surface, f"{method} {path[:80]} answered {status}: {text[:160]}"))
        folder = f"{self.options.state}/bad-input"
        os.makedirs(folder, exist_ok=True)
        with open(f"{folder}/{self.kept:04}-{surface}.txt", "wb") as out:
            out.write(f"{method} {path}\n{status} {text}\n\n".encode() + body)
        self.kept += 1

    def playbooks(self, cases):
        seeds = playbook_seeds()
        for _ in range(cases):
            body = mutated(self.rng.choice(seeds), self.rng)
            query = self.rng.choice(["?force_debug=true", "", "?force_debug=%ff"])
            self.send("playbook", "POST", "/wf/workflow/start/" + query, body)

    def waiting_inputs(self, count):
        """Runs that wait on a manual input, to answer wrongly."""
        iri = chaos.iri
        for index in range(count):
            definition = {
                "@id": f"/api/3/workflows/ask{index}", "name": f"ask{index}",
                "triggerStep": iri("start"),
                "steps": [{"@id": iri("start"), "name": "start", "arguments": {"script": "no_op"}},
                          {"@id": iri("ask"), "name": "ask",
                           "arguments": {"script": "manual_input",
                                         "input": {"schema": {"a": "text"}},
                                         "step_variables": {"got": "{{ vars.input.a }}"}}},
                          {"@id": iri("after"), "name": "after",
                           "arguments": {"script": "set_result", "result": "{{ vars.got }}"}}],
                "routes": [{"sourceStep": iri("start"), "targetStep": iri("ask")},
                           {"sourceStep": iri("ask"), "targetStep": iri("after")}]}
            self.send("setup", "POST", "/wf/workflow/start/", json.dumps(definition).encode())
        for _ in range(300):
            rows = self.servers.psql(
                "SELECT i.id, i.workflow_id, i.step_id FROM workflow_workflowinput i "
                "JOIN workflow_workflow w ON w.id = i.workflow_id WHERE w.name LIKE 'ask%' "
                "ORDER BY length(w.name), w.name")
            if len(rows) >= count:
                return [tuple(int(x) for x in row) for row in rows]
            time.sleep(0.1)
        raise RuntimeError("the runs that wait on an input did not park")

    def resumes(self, cases):
        inputs = self.waiting_inputs(20)
        for _ in range(cases):
            input_id, run_id, step_id = self.rng.choice(inputs)
            route = self.rng.choice(["wfinput_resume"] * 3 + ["resume", "approval"])
            if route == "resume":
                seed = self.rng.choice([
                    {"step_id": step_id, "tasktype": "decision_task",
                     "task_data": {"decision_taken": chaos.iri("after")}},
                    {"step_id": step_id, "remote_status": "finished",
                     "remote_result": {"a": 1}, "child_step_id": step_id}])
            else:
                seed = {"manual_input_id": input_id, "step_id": step_id,
                        "step_iri": chaos.iri("after"), "input": {"a": "answer"}}
                if route == "approval" or self.rng.random() < 0.3:
                    seed["approved"] = True
            run = run_id if self.rng.random() < 0.85 else self.rng.choice(
                ["0", "-1", "x", "99999999999999999999", "1.5", "%00", str(run_id) + "/.."])
            self.send("resume", "POST", f"/wf/api/workflows/{run}/{route}/",
                      mutated(seed, self.rng))

    def queries(self, cases):
        for _ in range(cases):
            pick = self.rng.random()
            if pick < 0.6:
                path = self.rng.choice(["/wf/api/query/workflow_logs/",
                                        "/wf/api/query/workflow_logs.json"])
                self.send("query", "POST", path, mutated(self.rng.choice(QUERY_SEEDS), self.rng))
            elif pick < 0.75:
                body = mutated({"teams": ["/api/3/teams/t-1"], "owners": []}, self.rng)
                self.send("query", "POST", "/wf/api/workflows/log_list/?limit=3", body)
            else:
                parameters = mutate_value(self.rng.choice(LIST_PARAMETERS), self.rng)
                if not isinstance(parameters, dict):
                    parameters = {"q": parameters}
                query = urllib.parse.urlencode(
                    {str(key).encode(errors="surrogatepass"):
                     (value if isinstance(value, str) else json.dumps(value)).encode(
                         errors="surrogatepass")
                     for key, value in parameters.items()})
                path = self.rng.choice(["/wf/api/workflows/", "/wf/api/steps/"])
                self.send("query", "GET", f"{path}?{query}", b"")

    def rules(self, cases):
        for index in range(4):
            rule = dict(RULE_SEED, name=f"bad rule {index}")
            self.send("setup", "POST", "/rule/api/rules/", json.dumps(rule).encode())
        for index in range(cases):
            if self.rng.random() < 0.2:
                rule = mutate_value(dict(RULE_SEED, name=f"mutated rule {index}"), self.rng)
                self.send("rule", "POST", "/rule/api/rules/", json.dumps(rule).encode())
            else:
                self.send("event", "POST", "/rule/api/rules/events/",
                          mutated(event_seed(self.rng), self.rng))

    def drain(self):
        """Waits until every queued task has come to an end."""
        deadline = chaos.now() + self.options.patience
        waiting = list(self.tasks)
        while waiting and chaos.now() < deadline:
            still = []
            for task in waiting:
                status, text = self.api.call("GET", f"/wf/workflow/healthcheck/job/{task}/")
                state = json.loads(text).get("status") if status == 200 else "unknown"
                if state in ("pending", "started", "retry", "unknown"):
                    still.append(task)
            waiting = still
            if waiting:
                time.sleep(1)
        if waiting:
            self.violations.append(f"{len(waiting)} tasks did not end, such as {waiting[0]}")

    def run(self):
        options = self.options
        self.api, self.processes = chaos.start_service(
            options, self.servers, self.log, hostile.SETTINGS)
        began = chaos.now()
        try:
            each = options.cases // 4
            for surface in (self.playbooks, self.resumes, self.queries, self.rules):
                self.log.say(f"sending {surface.__name__}")
                surface(each)
                dead = self.processes.dead()
                if dead:
                    self.violations.append(f"{', '.join(dead)} died during the {surface.__name__}")
                    break
            if not self.violations and options.hostile != "none":
                parts = hostile.Hostile.PARTS if options.hostile == "all" else options.hostile
                hostile.Hostile(self).run(parts.split(",") if isinstance(parts, str) else parts)
            self.drain()
            running = self.servers.psql(
                "SELECT id, name, status FROM workflow_workflow "
                "WHERE status IN ('incipient', 'active') ORDER BY id")
            for run_id, name, status in running[:20]:
                self.violations.append(f"run {run_id} ({name[:40]}) is left {status}")
            awaiting = self.servers.psql(
                "SELECT count(*) FROM workflow_workflow WHERE status = 'awaiting'")[0][0]
        finally:
            codes = self.processes.stop_all()
        took = chaos.now() - began
        for name, code in codes.items():
            if code != 0:
                self.violations.append(f"{name} ended with {code}")
        self.violations += chaos.sanitizer_reports(options.state)
        print(f"bad input: {sum(self.sent.values())} requests in {took:.0f}s (seed "
              f"{options.seed}): " + ", ".join(f"{k} {v}" for k, v in sorted(self.sent.items()))
              + f"; {len(self.tasks)} tasks, {awaiting} runs left awaiting an input or a delay")
        for surface, counts in sorted(self.statuses.items()):
            print(f"bad input: {surface} answered " + ", ".join(
                f"{status} {count}x" for status, count in sorted(counts.items())))
        by_surface = {}
        for surface, _ in self.errors:
            by_surface[surface] = by_surface.get(surface, 0) + 1
        print(f"bad input: {len(self.errors)} answers of 500 or above ("
              + ", ".join(f"{k} {v}" for k, v in sorted(by_surface.items()))
              + f"; in {options.state}/bad-input), {len(self.violations)} violations")
        for surface, error in self.errors[:10]:
            print(f"bad input: {surface}: {error}")
        for violation in self.violations:
            print(f"bad input: violation: {violation}")
        return 1 if self.violations or self.errors else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--cases", type=int, default=1200)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--patience", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--hostile", default="all",
                        help="the parts of the hostile round, by name, joined by commas; none")
    parser.add_argument("--quiet", action="store_true")
    options = parser.parse_args()
    sys.setrecursionlimit(20000)
    sys.exit(BadInput(options).run())


if __name__ == "__main__":
    main()
