#!/usr/bin/env python3
"""Runs many playbooks on the real service while its processes and servers fail, then checks
that every accepted start ran once, to the right result, and that only a step that was in flight
at a fault called out more than once.

Every step of every playbook calls a counting HTTP server of this script under a key of its own;
the script answers the manual inputs, kills `worker`, `web` and `beat` with SIGKILL and restarts
PostgreSQL, RabbitMQ and Redis. scripts/chaos starts it; see there for the arguments.
"""

import argparse
import hashlib
import hmac
import http.client
import http.server
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

ENDED = ("finished", "failed", "finished_with_error", "terminated", "skipped")
PUBLIC_KEY = "chaos-public-key"
PRIVATE_KEY = "chaos-private-key"


def now():
    return time.monotonic()


class Log:
    def __init__(self, quiet):
        self.quiet = quiet
        self.started = now()
        self.lock = threading.Lock()

    def say(self, text, always=False):
        if self.quiet and not always:
            return
        with self.lock:
            print(f"chaos: {now() - self.started:7.1f}s {text}", file=sys.stderr, flush=True)


# --- the counting server ------------------------------------------------------------------------

class Counter:
    """Counts the calls per path and answers {"key": path, "n": calls so far}. Paths under /slow/
    answer after a while, so that faults find steps in flight."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = {}
        counter = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                key = self.path.split("?", 1)[0]
                with counter.lock:
                    times = counter.calls.setdefault(key, [])
                    times.append(now())
                    n = len(times)
                if key.startswith("/slow/"):
                    time.sleep(0.4)
                body = json.dumps({"key": key, "n": n}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass  # the caller died meanwhile

            do_POST = do_GET

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a caller that a fault killed

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def snapshot(self):
        with self.lock:
            return {key: list(times) for key, times in self.calls.items()}


# --- the playbooks --------------------------------------------------------------------------

def iri(name):
    return "/api/3/workflow_steps/" + name


class Plan:
    """One playbook: a chain of steps from the trigger step to a final set_result, what each
    step's call keys are, and the result that the run must end with."""

    def __init__(self, name, rng, counter):
        self.name = name
        self.steps = []  # (name, arguments)
        self.keys = {}  # step name -> the keys that its calls use, in order
        self.loops = {}  # loop step name -> its keys in item order
        self.children = {}  # step name -> the keys of the child run
        self.answer = None
        self.kinds = []
        parts = [name]
        self.step("start", {"script": "no_op"})
        for at in range(rng.randint(1, 4)):
            kind = rng.choice(["call", "call", "slow", "loop", "child", "delay", "input"])
            self.kinds.append(kind)
            step = f"{kind}{at}"
            base = f"/{'slow' if kind == 'slow' else 'k'}/{name}/{step}"
            if kind in ("call", "slow"):
                self.step(step, {"script": "api_call", "url": counter.url(base)})
                self.keys[step] = [base]
                parts.append(f"{{{{ vars.steps.{step}.key }}}}")
            elif kind == "loop":
                count = rng.randint(1, 4)
                parallel = rng.random() < 0.5
                self.step(step, {"script": "api_call",
                                 "url": counter.url(base + "/{{ vars.item }}"),
                                 "for_each": {"item": json.dumps(list(range(count))),
                                              "parallel": parallel}})
                self.loops[step] = [f"{base}/{item}" for item in range(count)]
                parts.append(f"{{{{ vars.steps.{step} | map(attribute='key') | join(',') }}}}")
            elif kind == "child":
                child_keys = [f"{base}/c{i}" for i in range(rng.randint(1, 2))]
                child_steps = [{"@id": iri("cstart"), "name": "cstart",
                                "arguments": {"script": "no_op"}}]
                routes = []
                previous = "cstart"
                for i, key in enumerate(child_keys):
                    child_steps.append({"@id": iri(f"c{i}"), "name": f"c{i}",
                                        "arguments": {"script": "api_call",
                                                      "url": counter.url(key)}})
                    routes.append({"sourceStep": iri(previous), "targetStep": iri(f"c{i}")})
                    previous = f"c{i}"
                child = {"@id": f"/api/3/workflows/{name}-{step}", "name": f"{name}-{step}",
                         "isActive": True, "triggerStep": iri("cstart"), "steps": child_steps, "routes": routes}
                self.step(step, {"script": "call", "workflowReference": child})
                self.children[step] = child_keys
                parts.append(f"{{{{ vars.steps.{step}.key }}}}")
            elif kind == "delay":
                self.step(step, {"script": "delay", "delay": {"seconds": rng.randint(0, 2)}})
            else:
                self.step(step, {"script": "manual_input", "input": {"question": name}})
                self.answer = f"answer-{name}"
                parts.append(f"{{{{ vars.steps.{step}.input.answer }}}}")
        self.step("final", {"script": "set_result", "result": "|".join(parts)})
        self.expected = self.expected_result()

    def step(self, name, arguments):
        self.steps.append((name, arguments))

    def expected_result(self):
        parts = [self.name]
        for kind_step, _ in self.steps[1:-1]:
            if kind_step in self.keys:
                parts.append(self.keys[kind_step][0])
            elif kind_step in self.loops:
                parts.append(",".join(self.loops[kind_step]))
            elif kind_step in self.children:
                parts.append(self.children[kind_step][-1])
            elif kind_step.startswith("input"):
                parts.append(self.answer)
        return "|".join(parts)

    def all_keys(self):
        keys = []
        for group in (self.keys, self.loops, self.children):
            for each in group.values():
                keys.extend(each)
        return keys

    def definition(self):
        names = [name for name, _ in self.steps]
        return json.dumps({
            "@id": f"/api/3/workflows/{self.name}", "name": self.name,
            "triggerStep": iri("start"),
            "steps": [{"@id": iri(name), "name": name, "arguments": arguments}
                      for name, arguments in self.steps],
            "routes": [{"sourceStep": iri(a), "targetStep": iri(b)}
                       for a, b in zip(names, names[1:])]})


# --- the servers and processes --------------------------------------------------------------

class Servers:
    def __init__(self, root, state, log):
        self.root, self.state, self.log = root, state, log

    def run(self, *functions):
        script = f"source {self.root}/scripts/lib/servers.sh && " + " && ".join(
            f"{function} {self.state}" for function in functions)
        with open(f"{self.state}/servers.log", "a") as out:
            subprocess.run(["bash", "-c", script], check=True, stdout=out, stderr=out)

    def env(self):
        found = {}
        with open(f"{self.state}/env") as env:
            for line in env:
                if line.startswith("export ") and "=" in line:
                    key, value = line[7:].strip().split("=", 1)
                    found[key] = value
        return found

    def restart(self, which):
        before = self.env()
        if which == "postgres":
            self.run("postgres_stop", "postgres_start", "servers_write_env")
        elif which == "rabbitmq":
            self.run("rabbitmq_stop", "rabbitmq_launch", "rabbitmq_wait", "servers_write_env")
        else:
            self.run("redis_stop", "redis_start", "servers_write_env")
        after = self.env()
        for key in ("BRIMOR_DATABASE_URL", "BRIMOR_BROKER_URL", "BRIMOR_CACHE_URL"):
            if before[key] != after[key]:
                raise RuntimeError(f"{which} came back on another port: {after[key]}")

    def psql(self, sql):
        env = dict(os.environ)
        url = self.env()["BRIMOR_DATABASE_URL"]
        result = subprocess.run(
            ["psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-F", "\t", url, "-c", sql],
            capture_output=True, text=True, env=env, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"psql failed: {result.stderr.strip()}")
        return [line.split("\t") for line in result.stdout.splitlines() if line]


class Processes:
    def __init__(self, binary, standin, env, logs, workers, log):
        self.binary, self.env, self.logs, self.log = binary, env, logs, log
        self.children = {}
        self.lock = threading.Lock()
        self.kinds = ["web", "beat"] + [f"worker{i}" for i in range(workers)]
        self.spawn("standin", [standin, "--port", env["BRIMOR_GANTREL_URL"].rsplit(":", 1)[1]])

    def spawn(self, name, command):
        with open(f"{self.logs}/{name}.log", "a") as out:
            self.children[name] = subprocess.Popen(command, env=self.env, stdout=out,
                                                   stderr=subprocess.STDOUT, cwd=self.env["ROOT"])

    def start(self, kind):
        with self.lock:
            self.spawn(kind, [self.binary, "worker" if kind.startswith("worker") else kind])

    def kill(self, kind):
        with self.lock:
            child = self.children.get(kind)
            if child and child.poll() is None:
                child.send_signal(signal.SIGKILL)
                child.wait()

    def dead(self):
        return [kind for kind in self.kinds
                if kind in self.children and self.children[kind].poll() is not None]

    def stop_all(self):
        """Ends every process with SIGTERM (SIGKILL after 30 s); answers their exit codes, a
        negative one for a signal."""
        with self.lock:
            for child in self.children.values():
                if child.poll() is None:
                    child.send_signal(signal.SIGTERM)
            deadline = now() + 30
            codes = {}
            for name, child in self.children.items():
                try:
                    child.wait(max(0.1, deadline - now()))
                except subprocess.TimeoutExpired:
                    child.send_signal(signal.SIGKILL)
                    child.wait()
                codes[name] = child.returncode
            return codes


# --- the web API ----------------------------------------------------------------------------

class Api:
    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None, timeout=30):
        return self.call_bytes(method, path, None if body is None else body.encode(), timeout)

    def call_bytes(self, method, path, data, timeout=30):
        """A signed request; answers the status and the body's text."""
        ts = str(int(time.time()))
        message = "\n".join([method, path, ts, "", "", "", hashlib.sha256(data or b"").hexdigest()])
        sig = hmac.new(PRIVATE_KEY.encode(), message.encode(), hashlib.sha256).hexdigest()
        headers = {"Authorization": f"QK-HMAC key={PUBLIC_KEY},ts={ts},sig={sig}"}
        if data:
            headers["Content-Type"] = "application/json"
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=data or b"", headers=headers)
            response = connection.getresponse()
            return response.status, response.read().decode(errors="replace")
        finally:
            connection.close()

    def up(self):
        try:
            return self.call("GET", "/wf/workflow/healthcheck/", timeout=2)[0] == 200
        except OSError:
            return False


# --- the round ----------------------------------------------------------------------------------

class Round:
    def __init__(self, options):
        self.options = options
        self.log = Log(options.quiet)
        self.rng = random.Random(options.seed)
        self.counter = Counter()
        self.servers = Servers(options.root, options.state, self.log)
        self.plans = {}
        self.accepted = {}  # name -> task id
        self.unanswered = set()  # starts whose answer was lost: the run may or may not exist
        self.refused = {}  # name -> status of a start that was refused
        self.faults = []  # (begin, end, what)
        self.faults_lock = threading.Lock()
        self.submitted = threading.Event()
        self.stop = threading.Event()
        self.answered = 0
        self.failures = []
        self.notes = []
        self.ticks = 0

    # Everything that ended in an exception in a thread of the round is a failure of the round.
    def guarded(self, function):
        def run():
            try:
                function()
            except Exception as error:  # noqa: BLE001
                self.failures.append(f"{function.__name__}: {error!r}")
                self.stop.set()
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def fault(self, what, action):
        begin = now()
        self.log.say(f"fault: {what}")
        try:
            action()
        finally:
            with self.faults_lock:
                self.faults.append((begin, now(), what))

    def submit(self):
        names = [f"chaos{index}" for index in range(self.options.playbooks)]
        for name in names:
            self.plans[name] = Plan(name, self.rng, self.counter)
        position = [0]
        lock = threading.Lock()

        def one():
            while not self.stop.is_set():
                with lock:
                    if position[0] >= len(names):
                        return
                    name = names[position[0]]
                    position[0] += 1
                    while len(self.accepted) - self.ended_count > self.options.in_flight:
                        lock.release()
                        time.sleep(0.05)
                        lock.acquire()
                self.start_one(name)

        threads = [threading.Thread(target=one, daemon=True) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.submitted.set()
        self.log.say(f"submitted {len(self.accepted)} accepted, {len(self.unanswered)} "
                     f"unanswered, {len(self.refused)} refused")

    ended_count = 0

    def start_one(self, name):
        plan = self.plans[name]
        for attempt in range(600):
            try:
                status, body = self.api.call("POST", "/wf/workflow/start/?force_debug=true",
                                             plan.definition())
            except ConnectionRefusedError:
                # Nothing was sent: web is down, and comes back.
                time.sleep(0.2)
                continue
            except (OSError, http.client.HTTPException):
                # Sent, perhaps taken, but never answered: this name is not started again.
                self.unanswered.add(name)
                return
            if status == 200:
                self.accepted[name] = json.loads(body)["task_id"]
                return
            if status in (502, 503):
                time.sleep(0.2)
                continue
            self.refused[name] = f"{status} {body[:200]}"
            return
        self.refused[name] = "no answer but 503 or a refused connection for two minutes"

    def answer(self):
        while not self.stop.is_set():
            try:
                rows = self.servers.psql(
                    "SELECT i.id, i.workflow_id, i.step_id, w.name, s.name "
                    "FROM workflow_workflowinput i JOIN workflow_workflow w ON w.id = i.workflow_id "
                    "JOIN workflow_step s ON s.id = i.step_id")
            except (RuntimeError, subprocess.TimeoutExpired):
                time.sleep(0.5)
                continue
            for input_id, run_id, step_id, name, step in rows:
                # The route to take is the one to the next step of the chain.
                names = [each for each, _ in self.plans[name].steps]
                body = json.dumps({"manual_input_id": int(input_id), "step_id": int(step_id),
                                   "step_iri": iri(names[names.index(step) + 1]),
                                   "input": {"answer": f"answer-{name}"}})
                try:
                    status, text = self.api.call(
                        "POST", f"/wf/api/workflows/{run_id}/wfinput_resume/", body)
                except (OSError, http.client.HTTPException):
                    continue
                if status == 200:
                    self.answered += 1
                elif status not in (400, 502, 503):
                    self.failures.append(f"resume of {name} answered {status}: {text[:200]}")
            time.sleep(0.3)

    def keep_alive(self):
        """Restarts what a fault killed, as a supervisor would, after a short while."""
        while not self.stop.is_set():
            for kind in self.processes.dead():
                time.sleep(self.rng.uniform(0, 0.5))
                self.processes.start(kind)
            time.sleep(0.1)

    def inject(self):
        # Every kind comes once before any comes again; a short round takes the first ones.
        kinds = []
        for index in range(self.options.faults):
            if self.stop.is_set():
                return
            if not kinds:
                kinds = ["postgres", "rabbitmq", "redis", "web", "beat", "worker", "worker"]
                self.rng.shuffle(kinds)
                if index == 0:
                    kinds = ["worker", "postgres", "rabbitmq"] + [
                        k for k in kinds if k not in ("postgres", "rabbitmq")][:-1]
            what = kinds.pop(0)
            time.sleep(self.options.fault_interval * self.rng.uniform(0.5, 1.5))
            if what == "worker":
                victim = self.rng.choice([k for k in self.processes.kinds if k.startswith("worker")])
                self.fault(f"kill -9 {victim}", lambda: self.processes.kill(victim))
            elif what in ("web", "beat"):
                self.fault(f"kill -9 {what}", lambda: self.processes.kill(what))
            else:
                self.fault(f"restart {what}", lambda: self.servers.restart(what))

    TICK = 2

    def schedule_ticks(self):
        """A schedule that starts the playbook "tick" every two seconds, for beat to fire."""
        tick = {"@id": "/api/3/workflows/tick", "name": "tick", "triggerStep": iri("start"),
                "steps": [{"@id": iri("start"), "name": "start",
                           "arguments": {"script": "no_op"}}], "routes": []}
        args = json.dumps([tick]).replace("'", "''")
        self.servers.psql(
            f"WITH i AS (INSERT INTO voskel_interval_schedule (every, period) "
            f"VALUES ({self.TICK}, 'seconds') RETURNING id) "
            f"INSERT INTO voskel_periodic_task (name, task, args, interval_id) "
            f"SELECT 'chaos tick', 'workflow.tasks.rep_task', '{args}', id FROM i")

    def check_ticks(self, elapsed):
        """Each due time that beat claimed fired once: one run per counted fire, all ended, and
        no more fires than due times."""
        self.servers.psql("UPDATE voskel_periodic_task SET enabled = false WHERE name = 'chaos tick'")
        fired = runs = []
        for _ in range(60):
            fired = int(self.servers.psql(
                "SELECT total_run_count FROM voskel_periodic_task WHERE name = 'chaos tick'")[0][0])
            runs = self.servers.psql(
                "SELECT status FROM workflow_workflow WHERE name = 'tick'")
            if len(runs) == fired and all(status in ENDED for status, in runs):
                break
            time.sleep(0.5)
        self.ticks = fired
        problems = []
        if len(runs) != fired:
            problems.append(f"beat counted {fired} fires, which made {len(runs)} runs")
        if fired > elapsed / self.TICK + 3 or fired == 0:
            problems.append(f"beat fired {fired} times in {elapsed:.0f}s, every {self.TICK}s")
        unended = [status for status, in runs if status not in ENDED]
        if unended:
            problems.append(f"{len(unended)} runs of the schedule did not end: {unended[:5]}")
        return problems

    def runs(self):
        rows = self.servers.psql(
            "SELECT w.name, w.id, w.status, w.result::text FROM workflow_workflow w "
            "WHERE w.parent_wf_id IS NULL AND w.name LIKE 'chaos%' AND w.name NOT LIKE '%-%'")
        found = {}
        for name, run_id, status, result in rows:
            found.setdefault(name, []).append((int(run_id), status, json.loads(result)))
        return found

    def wait_for_the_end(self):
        deadline = None
        while True:
            if self.stop.is_set():
                return
            if self.submitted.is_set() and self.faults_done.is_set() and deadline is None:
                deadline = now() + self.options.patience
            try:
                runs = self.runs()
            except (RuntimeError, subprocess.TimeoutExpired):
                time.sleep(1)
                continue
            ended = sum(1 for name in self.accepted
                        if any(status in ENDED for _, status, _ in runs.get(name, [])))
            self.ended_count = ended
            if self.submitted.is_set() and ended == len(self.accepted) and \
                    self.faults_done.is_set():
                return
            if deadline is not None and now() > deadline:
                self.log.say(f"{len(self.accepted) - ended} runs did not end in time", True)
                return
            time.sleep(1)

    def check(self):
        violations = []
        runs = self.runs()
        calls = self.counter.snapshot()
        faults = list(self.faults)
        steps = {}
        for run_name, step, status, result in self.servers.psql(
                "SELECT w.name, s.name, s.status, s.result::text FROM workflow_step s "
                "JOIN workflow_workflow w ON w.id = s.workflow_id "
                "WHERE w.parent_wf_id IS NULL AND w.name LIKE 'chaos%'"):
            steps[(run_name, step)] = (status, json.loads(result))

        # The child runs per calling step and status: one finished, and those that a fault
        # cut short terminated when their step ran again.
        children = {}
        for run_name, step, status, count in self.servers.psql(
                "SELECT p.name, s.name, c.status, count(*) FROM workflow_workflow c "
                "JOIN workflow_step s ON s.id = c.parent_id "
                "JOIN workflow_workflow p ON p.id = s.workflow_id "
                "WHERE c.parent_wf_id IS NOT NULL GROUP BY 1, 2, 3"):
            children.setdefault((run_name, step), {})[status] = int(count)

        def at_fault(before, after):
            return any(begin <= after and end + 0.5 >= before for begin, end, _ in faults)

        repeated = 0
        for name, plan in self.plans.items():
            found = runs.get(name, [])
            if name in self.accepted:
                if len(found) != 1:
                    violations.append(f"{name}: accepted once, {len(found)} runs")
                    continue
            elif name in self.unanswered:
                if len(found) > 1:
                    violations.append(f"{name}: started at most once, {len(found)} runs")
                if len(found) != 1:
                    continue
            else:
                if found:
                    violations.append(f"{name}: refused, yet {len(found)} runs")
                continue
            run_id, status, result = found[0]
            if status != "finished":
                violations.append(f"{name} (run {run_id}): {status}, {json.dumps(result)[:300]}")
                continue
            if result != plan.expected:
                violations.append(f"{name} (run {run_id}): result {json.dumps(result)[:200]}, "
                                  f"not {plan.expected!r}")
            for key in plan.all_keys():
                times = calls.get(key, [])
                if not times:
                    violations.append(f"{name}: {key} was never called")
                    continue
                for before, after in zip(times, times[1:]):
                    if not at_fault(before, after):
                        violations.append(f"{name}: {key} called again "
                                          f"{after - before:.2f}s later with no fault between")
                if len(times) > 1:
                    repeated += 1
            for step, _ in plan.steps:
                status = steps.get((name, step), (None, None))[0]
                if status != "finished":
                    violations.append(f"{name}: step {step} is {status}")
            for step in plan.children:
                ended = children.get((name, step), {})
                if not ended.get("finished") or set(ended) - {"finished", "terminated"}:
                    violations.append(f"{name}: step {step} has the child runs {ended}")
                elif ended["finished"] > 1:
                    # The calling step ran again after a fault (the key check above holds it to
                    # that) and called afresh; its first child had ended before the fault and
                    # was left as it was.
                    self.notes.append(f"{name}: step {step} has the child runs {ended}")
            # The committed result is that of the last call: no call came after the commit.
            for step, keys in plan.keys.items():
                record = steps.get((name, step), (None, None))[1]
                if not isinstance(record, dict) or record.get("n") != len(calls.get(keys[0], [])):
                    violations.append(f"{name}: step {step} kept {record}, "
                                      f"the server saw {len(calls.get(keys[0], []))} calls")
            for step, keys in plan.loops.items():
                record = steps.get((name, step), (None, None))[1]
                wanted = [len(calls.get(key, [])) for key in keys]
                got = [item.get("n") if isinstance(item, dict) else item
                       for item in record] if isinstance(record, list) else record
                if got != wanted:
                    violations.append(f"{name}: loop {step} kept {got}, the server saw {wanted}")
        known = set()
        for plan in self.plans.values():
            known.update(plan.all_keys())
        for key in calls:
            if key not in known:
                violations.append(f"the server saw a call to {key}, which no playbook makes")
        leftovers = self.servers.psql(
            "SELECT (SELECT count(*) FROM workflow_workflow WHERE status IN "
            "('incipient', 'active', 'awaiting')), (SELECT count(*) FROM workflow_workflowinput),"
            " (SELECT count(*) FROM voskel_outbox)")[0]
        if leftovers[0] != "0":
            violations.append(f"{leftovers[0]} runs are still running")
        if leftovers[1] != "0":
            violations.append(f"{leftovers[1]} manual inputs are still pending")
        return violations, repeated

    def run(self):
        options = self.options
        self.api, self.processes = start_service(options, self.servers, self.log)
        try:
            self.faults_done = threading.Event()
            self.schedule_ticks()
            began = now()
            self.guarded(self.keep_alive)
            self.guarded(self.answer)
            self.guarded(self.submit)

            def faults():
                self.inject()
                self.faults_done.set()
            self.guarded(faults)
            self.wait_for_the_end()
            took = now() - began
            self.stop.set()
            for _ in range(100):
                if self.api.up():
                    break
                time.sleep(0.1)
            violations, repeated = self.check()
            violations += self.check_ticks(now() - began)
        finally:
            self.stop.set()
            self.processes.stop_all()
        violations = self.failures + violations + sanitizer_reports(self.options.state)
        kinds = {}
        for plan in self.plans.values():
            for kind in plan.kinds:
                kinds[kind] = kinds.get(kind, 0) + 1
        print(f"chaos: {len(self.plans)} playbooks in {took:.0f}s (seed {options.seed}): "
              f"{len(self.accepted)} accepted, {len(self.unanswered)} unanswered, "
              f"{len(self.refused)} refused; {self.answered} inputs answered; steps "
              + ", ".join(f"{kind} {count}" for kind, count in sorted(kinds.items())))
        print(f"chaos: beat fired the schedule {self.ticks} times")
        print(f"chaos: {len(self.faults)} faults: " + ", ".join(
            what for _, _, what in self.faults))
        print(f"chaos: {repeated} calls repeated at a fault, {len(violations)} violations")
        for note in self.notes[:20]:
            print(f"chaos: note: {note}")
        for violation in violations[:50]:
            print(f"chaos: violation: {violation}")
        if len(violations) > 50:
            print(f"chaos: ... and {len(violations) - 50} more")
        return 1 if violations else 0


def start_service(options, servers, log, settings=None):
    """Starts the servers, migrates, and starts the stand-in of the platform, `web`, `beat` and
    the workers, with `settings` (a map of BRIMOR_ variables) beside the round's own; answers the
    web API and the processes."""
    os.makedirs(f"{options.state}/logs", exist_ok=True)
    os.chmod(options.state, 0o711)
    log.say(f"starting the servers in {options.state}")
    servers.run("servers_start")
    env = {key: value for key, value in os.environ.items()
           if key in ("PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                      "TSAN_OPTIONS")}
    for key, value in servers.env().items():
        if key.startswith("BRIMOR_"):
            env[key] = value
    web_port = free_port()
    env.update({
        "ROOT": options.root,
        "BRIMOR_CONFIG": f"{options.root}/config.ini",
        "BRIMOR_APPLIANCE_PUBLIC_KEY": PUBLIC_KEY,
        "BRIMOR_APPLIANCE_PRIVATE_KEY": PRIVATE_KEY,
        "BRIMOR_SECRET_KEY": "chaos-secret-key",
        "BRIMOR_GANTREL_URL": f"http://127.0.0.1:{free_port()}",
        "BRIMOR_HTTP_LISTEN": f"127.0.0.1:{web_port}",
        "BRIMOR_LOG_LEVEL": "warning",
        "BRIMOR_TMP_FILE_ROOT": f"{options.state}/tmp",
        "BRIMOR_WORKER_CONCURRENCY": str(options.concurrency),
    })
    env.update(settings or {})
    os.makedirs(f"{options.state}/tmp", exist_ok=True)
    with open(f"{options.state}/logs/migrate.log", "a") as out:
        subprocess.run([options.binary, "migrate"], env=env, check=True, cwd=options.root,
                       stdout=out, stderr=out)
    api = Api(web_port)
    processes = Processes(options.binary, options.standin, env, f"{options.state}/logs",
                          options.workers, log)
    for kind in processes.kinds:
        processes.start(kind)
    for _ in range(300):
        if api.up():
            return api, processes
        time.sleep(0.1)
    processes.stop_all()
    raise RuntimeError("brimor web did not come up")


def sanitizer_reports(state):
    """The first report of a sanitizer, or of a C++ runtime that gave up, in each process's log."""
    found = []
    folder = f"{state}/logs"
    for name in sorted(os.listdir(folder)):
        with open(f"{folder}/{name}", errors="replace") as log:
            text = log.read()
        for marker in ("Sanitizer", "runtime error:", "terminate called", "Assertion"):
            at = text.find(marker)
            if at >= 0:
                found.append(f"{name}: {text[max(0, at - 200):at + 1200]}")
                break
    return found


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--playbooks", type=int, default=3000)
    parser.add_argument("--faults", type=int, default=30)
    parser.add_argument("--fault-interval", type=float, default=6.0)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--in-flight", type=int, default=200)
    parser.add_argument("--patience", type=float, default=180.0)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--quiet", action="store_true")
    options = parser.parse_args()
    sys.exit(Round(options).run())


if __name__ == "__main__":
    main()
