"""The hostile round of scripts/chaos --bad-input: playbooks and requests written to break the
service rather than mutated at random. Each case says how it must end: a run that fails with an
error holding a given text, or a request answered with a given status. Meanwhile a sampler reads
the resident memory of `web` and of each worker from /proc, and the round fails when one passes
MEMORY_BOUND, when a process dies, or when an innocent run started beside the cases does not
finish.
"""

import http.server
import json
import socket
import threading
import time

import chaos

MIB = 1024 * 1024

# What a process may hold at its peak during the round, on the sanitizer build (whose shadow
# memory and quarantine of freed blocks add some hundreds of megabytes to what a release build
# holds). Each case below that took a process past a few gigabytes stays far below it now.
MEMORY_BOUND = 1536 * MIB

# The idle connections of the round, against a cap that the round sets lower than the shipped
# one so that a few thousand sockets reach it.
CONNECTION_CAP = 600
IDLE_CONNECTIONS = 900

# The settings of the service for the round.
SETTINGS = {"BRIMOR_HTTP_MAX_CONNECTIONS": str(CONNECTION_CAP),
            "BRIMOR_HTTP_DOWNLOAD_LIMIT_MB": "64"}


def chain(name, *steps):
    """A playbook of steps that follow each other from a trigger step."""
    iri = chaos.iri
    names = ["start"] + [f"s{index}" for index in range(len(steps))]
    every = [{"script": "no_op"}] + list(steps)
    return {"@id": f"/api/3/workflows/{name}", "name": name, "triggerStep": iri("start"),
            "steps": [{"@id": iri(step), "name": step, "arguments": arguments}
                      for step, arguments in zip(names, every)],
            "routes": [{"sourceStep": iri(a), "targetStep": iri(b)}
                       for a, b in zip(names, names[1:])]}


DEEP_CHAIN = ("{% set ns = namespace(cur=[]) %}{% set root = ns.cur %}"
              "{% for j in range(10) %}{% for i in range(100000) %}{% set n = [] %}"
              "{% do ns.cur.append(n) %}{% set ns.cur = n %}{% endfor %}{% endfor %}{{ 1 }}")
BIG = "{% set big = 'a' * 16000000 %}"
NUL_PATH = "..\u0000/" * 5 + "etc/passwd"


class Peer:
    """The outside world of the cases, on loopback: a sink that keeps what is sent to it, an
    answer that never ends, and a service description nested far too deep."""

    def __init__(self):
        self.received = []
        self.lock = threading.Lock()
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path.startswith("/endless"):
                    self.endless()
                elif self.path.startswith("/deep.wsdl"):
                    self.answer(b'<definitions xmlns="http://schemas.xmlsoap.org/wsdl/">'
                                + b"<a>" * 300000 + b"</a>" * 300000 + b"</definitions>",
                                "text/xml")
                else:
                    self.answer(b"{}", "application/json")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(min(length, 64 * MIB))
                with peer.lock:
                    peer.received.append(body)
                self.answer(b"{}", "application/json")

            do_PUT = do_POST

            def answer(self, body, kind):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def endless(self):
                # Sixty seconds of 1 MiB pieces at most: the caller is to give up long before.
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(8 * 1024 * MIB))
                self.end_headers()
                piece = b"[" + b"1," * (MIB // 2 - 1)
                until = chaos.now() + 60
                try:
                    while chaos.now() < until:
                        self.wfile.write(piece)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self.server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def leaked(self):
        with self.lock:
            return [body for body in self.received if b"root:" in body]


def playbook_cases(peer):
    """Each: a name, a playbook and a text that its failed run's error must hold, or None for a
    run that is to finish."""
    upload = {"script": "upload_to_url", "url": peer.url("/sink"), "multipart": False}
    shift = "{{ arrow.utcnow().shift(%s) }}"
    return [
        ("a NUL byte in a path", chain("nul", dict(upload, file_path=NUL_PATH)), "file_path"),
        ("a NUL byte in a path that a template makes",
         chain("nul-template", dict(upload, file_path="{{ '..\\x00/' * 8 }}etc/passwd")),
         "file_path"),
        ("a path that climbs out", chain("climb", dict(upload, file_path="../" * 12 + "etc/passwd")),
         "file_path"),
        ("an absolute path", chain("absolute", dict(upload, file_path="/etc/passwd")), "file_path"),
        ("a value nested a million deep", chain("deep", {"script": "set", "name": "deep",
                                                       "value": DEEP_CHAIN}), None),
        ("a value nested a million deep, kept in the run's variables",
         chain("deep-kept", {"script": "set", "name": "deep", "value": DEEP_CHAIN.replace(
             "{{ 1 }}", "{% do vars.update({'deep': root}) %}{{ 1 }}")}), "nest"),
        ("200 copies of 16 MB as JSON",
         chain("tojson", {"script": "set", "name": "x", "value": BIG + (
             "{% set l = [] %}{% for i in range(200) %}{% do l.append(big|tojson) %}"
             "{% endfor %}{{ l|length }}")}), "TEMPLATE_MEMORY_LIMIT"),
        ("16 MB as a list of characters",
         chain("list", {"script": "set", "name": "x", "value": BIG + "{{ (big|list)|length }}"}),
         "TEMPLATE_MEMORY_LIMIT"),
        ("an answer without end",
         chain("endless", {"script": "api_call", "url": peer.url("/endless"), "timeout": 120}),
         "limit"),
        ("a download without end",
         chain("download", {"script": "download_file_from_url", "url": peer.url("/endless"),
                            "timeout": 120}), "limit"),
        ("a service description 300,000 deep",
         chain("wsdl", {"script": "soap_connector", "wsdl": peer.url("/deep.wsdl")}), "deep"),
        ("a shift by the largest integer of years",
         chain("years", {"script": "set", "name": "x", "value": shift % "years=9223372036854775807"}),
         "out of range"),
        ("a shift by 9.9e307 days",
         chain("days", {"script": "set", "name": "x", "value": shift % "days=9.9e307"}),
         "out of range"),
        ("an offset of +99:99",
         chain("offset", {"script": "set", "name": "x",
                          "value": "{{ arrow.get('2020-01-01T00:00:00+99:99') }}"}), "offset"),
        ("the service's own database through its socket",
         chain("socket", {"script": "database_connector", "host": "/var/run/postgresql",
                          "database": "brimor", "user": "postgres"}), "socket"),
    ]


def big_definition(name, size):
    """A playbook of some hundreds of steps whose arguments make it `size` bytes long, and whose
    run fails at its first step after the trigger."""
    steps = [{"script": "set", "name": f"v{index}", "value": "x" * (64 * 1024)}
             for index in range(max(1, size // (64 * 1024 + 200)))]
    return chain(name, {"script": "no_such_function"}, *steps)


class Memory:
    """Samples the resident memory of the named processes until stopped; keeps each peak."""

    def __init__(self, processes, kinds):
        self.pids = {kind: processes.children[kind].pid for kind in kinds}
        self.peaks = dict.fromkeys(kinds, 0)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.stopped.wait(0.05):
            for kind, pid in self.pids.items():
                try:
                    with open(f"/proc/{pid}/status") as status:
                        for line in status:
                            if line.startswith("VmRSS:"):
                                self.peaks[kind] = max(self.peaks[kind], int(line.split()[1]) * 1024)
                except OSError:
                    pass

    def stop(self):
        self.stopped.set()
        self.thread.join()


class Hostile:
    def __init__(self, round_):
        self.round = round_
        self.api = round_.api
        self.log = round_.log
        self.violations = round_.violations
        self.peer = Peer()

    def start(self, surface, definition, query="?force_debug=true"):
        status, text = self.round.send(surface, "POST", "/wf/workflow/start/" + query,
                                       json.dumps(definition).encode())
        if status != 200:
            return status, None
        return status, json.loads(text)["task_id"]

    def ended_run(self, task, patience):
        """The status and the error texts of a task's top run once it has ended."""
        until = chaos.now() + patience
        while chaos.now() < until:
            rows = self.round.servers.psql(
                "SELECT w.status, w.result::text || ' ' || coalesce(string_agg(s.result::text, ' '),"
                " '') FROM workflow_workflow w LEFT JOIN workflow_step s ON s.workflow_id = w.id "
                f"WHERE w.task_id = '{task}' AND w.parent_wf_id IS NULL GROUP BY w.id")
            if rows and rows[0][0] in chaos.ENDED:
                return rows[0][0], rows[0][1]
            time.sleep(0.5)
        return None, ""

    def innocent(self, name):
        definition = chain(name, {"script": "set", "name": "x", "value": "{{ 40 + 2 }}"},
                           {"script": "api_call", "url": self.peer.url("/ok")})
        return self.start("hostile", definition)[1]

    def playbooks(self):
        cases = playbook_cases(self.peer)
        started = [(name, self.start("hostile", definition)[1], want)
                   for name, definition, want in cases]
        neighbours = [self.innocent(f"innocent-{index}") for index in range(3)]
        for name, task, want in started:
            if task is None:
                self.violations.append(f"hostile: {name}: the start was refused")
                continue
            status, errors = self.ended_run(task, 240)
            if want is None:
                if status != "finished":
                    self.violations.append(f"hostile: {name}: the run ended {status}: "
                                           f"{errors[:300]}")
            elif status != "failed":
                self.violations.append(f"hostile: {name}: the run ended {status}, not failed")
            elif want.lower() not in errors.lower():
                self.violations.append(
                    f"hostile: {name}: the run's error does not speak of '{want}': {errors[:300]}")
        for task in neighbours:
            status, _ = self.ended_run(task, 120)
            if status != "finished":
                self.violations.append(f"hostile: an innocent run beside them ended {status}")
        if self.peer.leaked():
            self.violations.append("hostile: a file outside the run files reached the sink")

    def input_answer(self):
        """A manual input whose variables nest a million deep, answered through web."""
        iri = chaos.iri
        definition = chain("ask-deep", {"script": "manual_input",
                                        "input": {"schema": {"a": "text"}},
                                        "step_variables": {"deep": DEEP_CHAIN}})
        status, task = self.start("hostile", definition)
        rows = []
        until = chaos.now() + 60
        while task and not rows and chaos.now() < until:
            rows = self.round.servers.psql(
                "SELECT i.id, i.workflow_id, i.step_id FROM workflow_workflowinput i "
                f"JOIN workflow_workflow w ON w.id = i.workflow_id WHERE w.task_id = '{task}'")
            time.sleep(0.2)
        if not rows:
            self.violations.append("hostile: the deep input did not wait")
            return
        input_id, run_id, step_id = rows[0]
        body = {"manual_input_id": int(input_id), "step_id": int(step_id), "input": {"a": "b"},
                "step_iri": iri("none")}
        # A million steps of a template take web a while on the sanitizer build: the answer is
        # given the time that the rendering's own deadline would give it.
        for _ in range(2):
            status, text = self.api.call_bytes("POST", f"/wf/api/workflows/{run_id}/wfinput_resume/",
                                               json.dumps(body).encode(), timeout=300)
            if status >= 500:
                self.violations.append(f"hostile: the deep input's answer got {status}: {text[:200]}")
            if not self.api.up():
                self.violations.append("hostile: web stopped answering after the deep input")
                return

    def requests(self):
        """Requests of a client that gets things wrong on purpose."""
        cases = [
            ("GET", "/wf/api/workflows/?status=%ff", None, 400),
            ("GET", "/wf/api/workflows/?search=%c0%af", None, 400),
            ("POST", "/wf/api/crontab-schedule/", {"minute": "0", "hour": "0",
                                                    "day_of_week": "*", "day_of_month": "31",
                                                    "month_of_year": "2"}, 400),
        ]
        for method, path, body, want in cases:
            data = b"" if body is None else json.dumps(body).encode()
            status, text = self.round.send("hostile", method, path, data)
            if status != want:
                self.violations.append(f"hostile: {method} {path} got {status}, not {want}: "
                                       f"{text[:200]}")
        for path in ("/wf/workflow/healthcheck/", "/wf/api/workflows/"):
            status, text = self.round.send("hostile", "HEAD", path, b"")
            if status != 200 or text:
                self.violations.append(f"hostile: HEAD {path} got {status} with {len(text)} bytes")

    def large_definitions(self):
        """A 10 MiB playbook runs into the refusal of its unknown step, a 60 MiB one into the
        size limit of a request; neither may cost a process tens of times its size."""
        status, task = self.start("hostile", big_definition("big-10", 10 * MIB))
        if task is not None:
            ended, _ = self.ended_run(task, 120)
            if ended not in (None, "failed"):
                self.violations.append(f"hostile: the 10 MiB playbook's run ended {ended}")
        elif status >= 500:
            self.violations.append(f"hostile: the 10 MiB playbook got {status}")
        status, _ = self.start("hostile", big_definition("big-60", 60 * MIB))
        if status >= 500:
            self.violations.append(f"hostile: the 60 MiB playbook got {status}")

    def unsigned(self):
        """Eight unsigned posts of 63 MiB: refused before their bodies are read."""
        def post(results):
            with socket.create_connection(("127.0.0.1", self.api.port), timeout=30) as sock:
                sock.sendall(b"POST /wf/workflow/start/ HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Type: application/json\r\n"
                             + f"Content-Length: {63 * MIB}\r\n\r\n".encode())
                try:
                    sock.sendall(b"[" + b" " * 65536)
                    results.append(sock.recv(200))
                except OSError as error:
                    results.append(str(error).encode())
        results = []
        threads = [threading.Thread(target=post, args=(results,)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        refused = sum(1 for answer in results if b" 401 " in answer)
        if refused != 8:
            self.violations.append(f"hostile: {refused} of 8 unsigned large posts got 401: "
                                   f"{results[:1]}")

    def idle_connections(self):
        """More idle connections than the cap: the liveness check and a signed caller are still
        answered, and a connection that sends no request head is closed within seconds."""
        sockets = []
        try:
            for _ in range(IDLE_CONNECTIONS):
                try:
                    sockets.append(socket.create_connection(("127.0.0.1", self.api.port), timeout=5))
                except OSError:
                    break
            time.sleep(0.5)
            for method, path in (("GET", "/wf/workflow/healthcheck/"), ("GET", "/wf/api/workflows/")):
                try:
                    status, _ = self.api.call(method, path, timeout=5)
                except OSError as error:
                    status = str(error)
                if status != 200:
                    self.violations.append(f"hostile: {path} beside {len(sockets)} idle "
                                           f"connections got {status}")
            first = sockets[0]
            first.settimeout(30)
            try:
                closed = first.recv(1) == b""
            except OSError:
                closed = True
            if not closed:
                self.violations.append("hostile: an idle connection stayed open for 30 s")
        finally:
            for each in sockets:
                each.close()

    def rules(self):
        """A rule whose condition ORs 300 catastrophic patterns, and one with 10,000 values (the
        cap) in an `in` against records of 20,000: their events take no worker for long, and runs
        beside them finish; a rule past the caps is refused."""
        like = {"logic": "OR", "filters": [
            {"field": "name", "operator": "like", "value": "(a+)+" + "%" * (index % 2),
             "type": "text"} for index in range(300)]}
        many = {"logic": "AND", "filters": [
            {"field": "tags", "operator": "in", "value": [f"t{index}" for index in range(10000)],
             "type": "text"}]}
        for name, condition in (("patterns", like), ("values", many)):
            rule = {"name": f"hostile {name}", "entity_type": "alerts", "event_type": "update",
                    "event_source": "gantrel", "priority": 1, "trigger_condition": condition,
                    "actions": [{"type": "notification", "content": "x", "owner_detail": {}}]}
            status, text = self.round.send("hostile", "POST", "/rule/api/rules/",
                                           json.dumps(rule).encode())
            if status >= 500:
                self.violations.append(f"hostile: the {name} rule got {status}: {text[:200]}")
        over = {"logic": "AND", "filters": [
            {"field": "tags", "operator": "in", "value": list(range(10001)), "type": "text"}]}
        rule = {"name": "hostile over the cap", "entity_type": "alerts", "event_type": "update",
                "event_source": "gantrel", "priority": 1, "trigger_condition": over,
                "actions": [{"type": "notification", "content": "x", "owner_detail": {}}]}
        status, text = self.round.send("hostile", "POST", "/rule/api/rules/",
                                       json.dumps(rule).encode())
        if status != 400:
            self.violations.append(f"hostile: a rule past the caps got {status}: {text[:200]}")
        events = [{"entityType": "alerts", "entityUuid": f"h-{index}", "operation": "update",
                   "data": {"newData": {"name": "aaaaaaaaaaaaaaaaa!",
                                        "tags": [f"u{n}" for n in range(20000)]},
                            "oldData": {"name": "b"}}} for index in range(20)]
        self.round.send("hostile", "POST", "/rule/api/rules/events/", json.dumps(events).encode())
        task = self.innocent("innocent-after-rules")
        status, _ = self.ended_run(task, 120)
        if status != "finished":
            self.violations.append(f"hostile: a run after the rule events ended {status}")

    PARTS = ("requests", "playbooks", "input_answer", "rules", "large_definitions", "unsigned",
             "idle_connections")

    def run(self, parts=PARTS):
        memory = Memory(self.round.processes,
                        [kind for kind in self.round.processes.kinds if kind != "beat"])
        try:
            for part in (getattr(self, name) for name in parts):
                self.log.say(f"hostile: {part.__name__}")
                part()
                dead = self.round.processes.dead()
                if dead:
                    self.violations.append(f"hostile: {', '.join(dead)} died in {part.__name__}")
                    break
        finally:
            memory.stop()
        for kind, peak in sorted(memory.peaks.items()):
            print(f"bad input: hostile round: {kind} peaked at {peak // MIB} MiB "
                  f"(bound {MEMORY_BOUND // MIB} MiB)")
            if peak > MEMORY_BOUND:
                self.violations.append(f"hostile: {kind} held {peak // MIB} MiB, past the bound")
