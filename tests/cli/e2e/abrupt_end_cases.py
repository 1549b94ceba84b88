#!/usr/bin/env python3
"""Outside input and abrupt ends, on the built program: servers that silent clients cannot stall (the
project service, a run's viewer, a run's control socket), cancel of a run whose log is long, and a
node's child under an engine killed with SIGKILL. Whatever a case leaves running is killed at its end
and fails it.

usage: abrupt_end_cases.py BINARY CASE
"""

import contextlib
import hashlib
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from foreground import Served, owner_session
from processes import alive, gone

PATIENCE = 60  # seconds; only a failing case waits this long
IDLE_SOCKETS = 300  # more than the servers' cap on open connections
BIG_ARTIFACT = 48 << 20  # far more than a stalled reader's socket buffers hold

NODES = '''"""Nodes that tell the case what they did over ZU_TELL_SOCKET."""
import os, socket, subprocess, time
from velto import node


def tell(text):
    told = socket.socket(socket.AF_UNIX)
    told.connect(os.environ["ZU_TELL_SOCKET"])
    told.sendall(text.encode() + b"\\n")
    told.close()


@node(name="hold", inputs={}, outputs={"value": "json"}, params={})
def hold(ctx):
    tell("held")
    ctx.wait_cancelled()
    out = ctx.path("value.json")
    with open(out, "w") as f:
        f.write("{}")
    return {"value": out}


@node(name="big", inputs={}, outputs={"blob": "file"}, params={})
def big(ctx):
    out = ctx.path("blob.bin")
    with open(out, "wb") as f:
        f.truncate(int(os.environ["ZU_BIG_SIZE"]))
    return {"blob": out}


@node(name="spawn", inputs={}, outputs={"value": "json"}, params={})
def spawn(ctx):
    child = subprocess.Popen(["sleep", "302"])
    tell(f"started {os.getpid()} {child.pid}")
    while True:
        time.sleep(0.05)
'''


def expect(condition, what, *context):
    if not condition:
        raise AssertionError(what + "".join("\n" + str(c) for c in context))


class Case:
    def __init__(self, binary, root):
        self.binary, self.root = binary, root
        self.project = os.path.join(root, "project")
        self.write("ve.veve", "zu: project/v1\n")
        self.write("nodes/tell.py", NODES)
        for name in ("hold", "spawn", "big"):
            self.write(f"workflows/{name}.yaml",
                       f"zu: workflow/v1\nid: {name}\ntitle: {name}\nsteps:\n  s:\n    uses: ./nodes/tell.py#{name}\n")
        self.write("workflows/free.yaml", "zu: workflow/v1\nid: free\ntitle: Free\nsteps:\n  a:\n"
                   "    uses: zu/select@1\n    with: {first_of: [[1, 2]]}\n")
        self.tell_path = os.path.join(root, "tell.sock")
        self.told = socket.socket(socket.AF_UNIX)
        self.told.bind(self.tell_path)
        self.told.listen(8)
        self.told.settimeout(PATIENCE)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "LANG": "C.UTF-8",
                    "VELTO_ZU_DISABLE_DOTENV": "1", "ZU_TELL_SOCKET": self.tell_path,
                    "ZU_BIG_SIZE": str(BIG_ARTIFACT)}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "VELTO_ZU_PYTHON"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.procs = []
        self.sockets = []
        self.pids = []  # processes of a step, ended at the case's end whatever happened

    def write(self, rel, text):
        path = os.path.join(self.project, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def start(self, *args):
        proc = subprocess.Popen([self.binary, *args], cwd=self.project, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(proc)
        return proc

    def zu(self, *args, timeout=PATIENCE):
        done = subprocess.run([self.binary, *args], cwd=self.project, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def heard(self):
        """The next line a node told."""
        conn, _ = self.told.accept()
        with conn:
            conn.settimeout(PATIENCE)
            return conn.makefile("rb").readline().decode().split()

    def idle_tcp(self, port, count=IDLE_SOCKETS):
        """COUNT connections to the port that send nothing."""
        opened = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
            opened.append(s)
        self.sockets += opened
        return opened

    def idle_unix(self, path, count):
        opened = []
        for _ in range(count):
            s = socket.socket(socket.AF_UNIX)
            s.connect(path)
            opened.append(s)
        self.sockets += opened
        return opened

    def close(self):
        for s in self.sockets:
            s.close()
        # First what a step left: it may hold the program's output pipes open.
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for pid in self.pids:
            gone(pid, PATIENCE)
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        self.told.close()


def closed_by_peer(s, within):
    """Whether the other end closed the socket within the time, sending nothing before."""
    s.settimeout(within)
    try:
        return s.recv(1) == b""
    except (socket.timeout, ConnectionResetError):
        return False


def get(url, timeout=2, opener=None):
    with (opener or urllib.request.build_opener()).open(url, timeout=timeout) as answer:
        return answer.status, answer.read()


def quiet_times(ask, paths, tries=3):
    """How long each request takes before the case adds its load, the slowest of a few tries: a busy
    machine slows every answer and some more than others, so the bound under load is a second more than
    three times this, not a second flat."""
    times = {}
    for path in paths:
        for _ in range(tries):
            asked = time.monotonic()
            status, _ = ask(path, PATIENCE)
            expect(status == 200, f"{path} is answered", status)
            times[path] = max(times.get(path, 0.0), time.monotonic() - asked)
    return times


def answered_promptly(ask, quiet, load):
    """Asks each path again under LOAD; each must be answered within its bound. Gives the slowest."""
    slowest = 0.0
    for path, alone in quiet.items():
        bound = 1.0 + 3 * alone
        asked = time.monotonic()
        try:
            status, body = ask(path, bound)
        except OSError as failure:
            raise AssertionError(f"{path} was not answered within {bound:.2f} s ({alone:.3f} s alone) "
                                 f"while {load}: {failure}")
        took = time.monotonic() - asked
        slowest = max(slowest, took)
        print(f"{path}: {took:.3f} s while {load}, {alone:.3f} s alone", file=sys.stderr)
        expect(status == 200, f"{path} is answered while {load}", status)
        expect(took <= bound, f"{path} within {bound:.2f} s while {load}", took, alone)
    return slowest


@contextlib.contextmanager
def service_stopped(c):
    """Gives the block its checked stop of the background service. A background service outlives its
    starter: a block that fails before its stop still stops it."""
    stopped = False
    with open(os.path.join(c.project, ".zu", "service", "instance.json")) as f:
        pid = json.load(f)["pid"]
    c.pids.append(pid)

    def stop():
        nonlocal stopped
        status, out, err = c.zu("stop")
        stopped = status == 0
        expect((status, out) == (0, "ZU service: stopped\n"), "stop stops it", status, out, err)
        # Stopped means the lock is free; the process may still be finishing what ran past the grace.
        expect(gone(pid, PATIENCE), "the stopped service's process ends", pid)

    try:
        yield stop
    finally:
        if not stopped:
            c.zu("stop")


def case_idle_service(c):
    """A few hundred silent connections to the project service: status, a new page and stop are served
    meanwhile, and the silent ones are closed within seconds."""
    for _ in range(5):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        status, out, err = c.zu("start", "--background", "--port", str(port))
        if status == 2 and "is in use" in err:
            continue
        break
    expect(status == 0, "the service starts", status, out, err)
    with service_stopped(c) as stop:
        silent = c.idle_tcp(port)
        # status and stop give the service about a second to answer, so their answers are the time bound;
        # the program's own start-up time under load is not.
        status, out, err = c.zu("status", "--json")
        expect(status == 0 and json.loads(out)["state"] == "running", "status finds the service running", status,
               out, err)
        with open(os.path.join(c.project, ".zu", "service", "page-secret.json")) as f:
            secret = json.load(f)["secret"]
        owner = owner_session(f"http://127.0.0.1:{port}/?token={secret}")
        page, _ = get(f"http://127.0.0.1:{port}/api/catalog", opener=owner)
        expect(page == 200, "a new page is served", page)
        expect(closed_by_peer(silent[-1], 15), "a silent client is closed within seconds, not after a minute")
        stop()


def case_idle_viewer(c):
    """A run's viewer with a few hundred silent connections: a new page and the API answer at once, and
    the silent ones are closed after a few seconds."""
    status, out, err = c.zu("run", "free", "--no-view", "--run", "r1")
    expect(status == 0, "a free run", status, out, err)
    served = Served(c.binary, ["view", "--run", "r1"], c.project, c.env)
    c.procs.append(served.process)
    port = int(served.url.rsplit(":", 1)[1].strip("/"))
    silent = c.idle_tcp(port)
    for path in ("", "api/run", ""):
        status, body = get(served.url + path, opener=served.session)
        expect(status == 200, f"/{path} is answered while silent clients wait", status)
    expect(json.loads(get(served.url + "api/run", opener=served.session)[1])["state"] == "succeeded", "the run document")
    expect(closed_by_peer(silent[-1], 15), "a silent client is closed within seconds, not after a minute")
    status, out, err = served.interrupt()
    expect(status == 130, "the viewer ends on Ctrl-C", status, out, err)


UNDER_NOFILE = ("import os, resource, sys; resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[1]),) * 2); "
                "os.execv(sys.argv[2], sys.argv[2:])")


def case_scarce_descriptors(c):
    """A viewer allowed 256 descriptors with 400 silent connections open: a new page and the API are
    answered within a second each (beyond three times what each takes alone), the silent ones giving way, and
    nothing ends the server."""
    status, out, err = c.zu("run", "free", "--no-view", "--run", "r1")
    expect(status == 0, "a free run", status, out, err)
    served = Served(sys.executable, ["-c", UNDER_NOFILE, "256", c.binary, "view", "--run", "r1"], c.project, c.env)
    c.procs.append(served.process)
    port = int(served.url.rsplit(":", 1)[1].strip("/"))
    ask = lambda path, within: get(served.url + path.lstrip("/"), timeout=within, opener=served.session)
    quiet = quiet_times(ask, ("/", "/api/run", "/api/view"))
    silent = c.idle_tcp(port, 400)
    answered_promptly(ask, quiet, "400 silent clients wait")
    answered_promptly(ask, {"/": quiet["/"]}, "400 silent clients wait")
    expect(served.process.poll() is None, "the viewer still serves")
    expect(closed_by_peer(silent[-1], 15), "a silent client is closed within seconds")
    status, out, err = served.interrupt()
    expect(status == 130, "the viewer ends on Ctrl-C", status, out, err)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


STALL_LIMIT = 8.0  # seconds a write to a reader may make no progress
STALL_SLACK = 4.0  # the sweep's own pace on a loaded machine


def case_stalled_readers(c):
    """A viewer allowed 256 descriptors with 50 readers that ask for a big artifact and never read: the
    run document and a new page are answered within a second each meanwhile (beyond three times what
    each takes alone), and the service closes the stalled readers within its stall limit, its
    descriptors coming back."""
    status, out, err = c.zu("run", "big", "--no-view", "--run", "r1")
    expect(status == 0, "the run makes its big artifact", status, out, err)
    digest = hashlib.sha256(bytes(BIG_ARTIFACT)).hexdigest()
    served = Served(sys.executable, ["-c", UNDER_NOFILE, "256", c.binary, "view", "--run", "r1"], c.project, c.env)
    c.procs.append(served.process)
    pid = served.process.pid  # the interpreter execs the program in place
    port = int(served.url.rsplit(":", 1)[1].strip("/"))
    status, body = get(served.url + "api/run", opener=served.session)
    expect(status == 200 and json.loads(body)["state"] == "succeeded", "the run document", status, body[:200])
    ask = lambda path, within: get(served.url + path.lstrip("/"), timeout=within, opener=served.session)
    quiet = quiet_times(ask, ("/api/run", "/", "/api/view"))
    before = open_descriptors(pid)

    readers = stalled_readers(c, port, f"/api/artifacts/{digest}", served.secret)
    # From here on no reader takes a byte more: every write to them stalls mid-body.
    stalled = time.monotonic()
    held = open_descriptors(pid)
    expect(held >= before + 50, "the stalled readers hold their connections", before, held)

    answered_promptly(ask, quiet, "50 readers stall")

    released_within(pid, before, stalled)
    cut_short(readers)
    expect(served.process.poll() is None, "the viewer still serves")
    status, out, err = served.interrupt()
    expect(status == 130, "the viewer ends on Ctrl-C", status, out, err)


def stalled_readers(c, port, path, secret, count=50):
    """COUNT connections that ask for the artifact at PATH and, once its answer has begun, never read a
    byte more; each with what it has taken."""
    readers = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        c.sockets.append(s)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(PATIENCE)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Authorization: Bearer {secret}\r\n\r\n".encode())
        readers.append(s)
    taken = []
    for s in readers:
        head = s.recv(4096)
        taken.append(len(head))
        expect(head.startswith(b"HTTP/1.1 200 "), "the artifact's answer starts", head[:200])
        expect(f"content-length: {BIG_ARTIFACT}\r\n".encode() in head.lower(), "with its whole length", head[:400])
    return list(zip(readers, taken))


def released_within(pid, before, stalled):
    """Waits for the process's descriptors to come down to BEFORE within the stall limit of STALLED."""
    deadline = stalled + STALL_LIMIT + STALL_SLACK
    now = open_descriptors(pid)
    while now > before and time.monotonic() < deadline:
        time.sleep(0.1)  # the descriptor count has no event to wait on; the deadline bounds the poll
        now = open_descriptors(pid)
    took = time.monotonic() - stalled
    print(f"the stalled readers' descriptors came back {took:.2f} s after they stalled", file=sys.stderr)
    expect(now <= before, "the stalled readers' connections are closed within the stall limit", before, now, took)


def cut_short(readers):
    for s, got in readers:
        s.settimeout(PATIENCE)
        try:
            while part := s.recv(1 << 16):
                got += len(part)
        except ConnectionResetError:
            pass
        expect(got < BIG_ARTIFACT, "a stalled reader is cut off short of the body", got)


def case_stalled_service_readers(c):
    """The project service allowed 256 descriptors with 50 readers that ask for a run's big artifact and
    never read: status and a new request are answered within a second each meanwhile (beyond three
    times what each takes alone), and the service closes the stalled readers within its stall limit,
    its descriptors coming back."""
    digest = hashlib.sha256(bytes(BIG_ARTIFACT)).hexdigest()
    for _ in range(5):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        # The background service inherits the launcher's limit.
        done = subprocess.run([sys.executable, "-c", UNDER_NOFILE, "256", c.binary, "start", "--background", "--port",
                               str(port)], cwd=c.project, env=c.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=PATIENCE)
        if done.returncode == 2 and "is in use" in done.stderr:
            continue
        break
    expect(done.returncode == 0, "the service starts", done.returncode, done.stdout, done.stderr)
    with service_stopped(c) as stop:
        with open(os.path.join(c.project, ".zu", "service", "instance.json")) as f:
            instance = json.load(f)
        pid = instance["pid"]
        with open(os.path.join(c.project, ".zu", "service", "page-secret.json")) as f:
            secret = json.load(f)["secret"]
        with open(f"/proc/{pid}/limits") as f:
            expect(any(line.startswith("Max open files") and line.split()[3:5] == ["256", "256"] for line in f),
                   "the service runs under the small limit")
        # The run registers with the running service and prints its address there.
        status, out, err = c.zu("run", "big", "--run", "r1")
        rows = [line.split()[1] for line in out.splitlines() if line.startswith("view ")]
        expect(status == 0 and len(rows) == 1, "the run makes its big artifact in the service's view", status, out,
               err)
        owner = owner_session(rows[0])
        entry = rows[0].split("?")[0][len(f"http://127.0.0.1:{port}"):]
        status, body = get(f"http://127.0.0.1:{port}{entry}api/run", opener=owner)
        expect(status == 200 and json.loads(body)["state"] == "succeeded", "the run document", status, body[:200])
        # The big run's own document re-hashes its 48 MiB at every ask, which on a busy machine times the
        # hashing, not the readers; a small run's document goes through the same pool and threads.
        status, out, err = c.zu("run", "free", "--run", "r2")
        small = [line.split()[1] for line in out.splitlines() if line.startswith("view ")]
        expect(status == 0 and len(small) == 1, "a small run in the service's view", status, out, err)
        small_entry = small[0].split("?")[0][len(f"http://127.0.0.1:{port}"):]
        ask = lambda path, within: get(f"http://127.0.0.1:{port}{path}", timeout=within, opener=owner)
        quiet = quiet_times(ask, (f"{small_entry}api/run", "/", "/api/catalog"))
        before = open_descriptors(pid)

        readers = stalled_readers(c, port, f"{entry}api/artifacts/{digest}", secret)
        # From here on no reader takes a byte more: every write to them stalls mid-body.
        stalled = time.monotonic()
        held = open_descriptors(pid)
        expect(held >= before + 50, "the stalled readers hold their connections", before, held)

        # status gives the service about a second to answer, so its answer is the time bound.
        status, out, err = c.zu("status", "--json")
        expect(status == 0 and json.loads(out)["state"] == "running", "status finds the service running", status,
               out, err)
        slowest = answered_promptly(ask, quiet, "50 readers stall")
        print(f"the slowest request while they stalled took {slowest:.3f} s", file=sys.stderr)

        released_within(pid, before, stalled)
        cut_short(readers)
        stop()


def control_socket(c, folder):
    """The control socket of the live run in FOLDER, from its owner file."""
    base = os.path.join(os.path.realpath("/tmp"), f"zezuv-ud-{os.getuid()}", "control-v1")
    digest = hashlib.sha256(os.path.realpath(os.path.join(c.project, folder)).encode()).hexdigest()
    with open(os.path.join(base, f"p-{digest}.json")) as f:
        return os.path.join(base, json.load(f)["socket"])


def held_run(c, folder):
    proc = c.start("run", "hold", "--no-view", "--run", folder)
    expect(c.heard() == ["held"], "the step holds")
    return proc


def cancelled_end(c, proc, folder):
    out, err = proc.communicate(timeout=PATIENCE)
    expect(proc.returncode == 130, "the cancelled run exits 130", proc.returncode, out, err)
    events = c.events(folder)
    expect(events[-1]["event"] == "run_cancelled", "the run ends cancelled", events[-1])


def events_of(c, folder):
    with open(os.path.join(c.project, folder, "events.jsonl"), "rb") as f:
        data = f.read()
    return [json.loads(line) for line in data.splitlines() if line.strip()]


Case.events = events_of


def case_idle_control(c):
    """Silent clients of a run's control socket: cancel gets its true answer meanwhile."""
    proc = held_run(c, "r1")
    c.idle_unix(control_socket(c, "r1"), 30)
    status, out, err = c.zu("cancel", "r1", "--json")
    result = json.loads(out)
    expect(status == 0 and result["outcome"] == "accepted" and result["request_status"] == "accepted",
           "cancel is accepted and says so", status, out, err)
    cancelled_end(c, proc, "r1")


def case_long_log_cancel(c):
    """cancel of a live run whose log holds 100 MiB of valid lines: accepted, and after the run's end
    verified through its receipt."""
    proc = held_run(c, "r1")
    started = c.events("r1")[0]
    # Lines as the run writes them (keys in order, compact), of an event that control does not read.
    line = json.dumps({"event": "node_progress", "id": "s#1", "invocation_id": started["invocation_id"],
                       "kind": "zu-run-events-v1", "offset_ms": 1, "plan": started["plan"],
                       "text": "x" * 160}, separators=(",", ":")).encode() + b"\n"
    block = line * ((1 << 20) // len(line) + 1)
    with open(os.path.join(c.project, "r1", "events.jsonl"), "ab") as f:
        while f.tell() < 100 << 20:
            f.write(block)
    status, out, err = c.zu("cancel", "r1", "--json")
    result = json.loads(out)
    expect(status == 0 and result["outcome"] == "accepted", "cancel is accepted", status, out, err)
    cancelled_end(c, proc, "r1")
    status, out, err = c.zu("cancel", "r1", "--wait", "--json")
    result = json.loads(out)
    expect(status == 0 and result["outcome"] == "completed" and result["recorded_state"] == "cancelled"
           and result["cleanup"] == "complete", "the ended run's cleanup is verified", status, out, err)


def case_killed_engine(c):
    """The program SIGKILLed while a project node's child runs: a second later nothing of the step is
    left, ended by the node host itself (this script neither reaps nor kills them)."""
    proc = c.start("run", "spawn", "--no-view", "--run", "r1")
    heard = c.heard()
    expect(heard[:1] == ["started"], "the step started its child", heard)
    host, child = int(heard[1]), int(heard[2])
    c.pids += [child, host]
    fds = [os.pidfd_open(pid) for pid in (host, child)]
    try:
        proc.kill()
        proc.wait()
        deadline = time.monotonic() + 1.0
        pending = set(fds)
        while pending and time.monotonic() < deadline:
            pending -= set(select.select(list(pending), [], [], max(0.0, deadline - time.monotonic()))[0])
        ended = not pending
    finally:
        for fd in fds:
            os.close(fd)
    expect(ended and not alive(host) and not alive(child), "the node host and its child ended with the engine",
           {"host": alive(host), "child": alive(child)})


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main(argv):
    if len(argv) != 3 or argv[2] not in CASES:
        print(__doc__ + "cases: " + ", ".join(CASES), file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="zu-abrupt-") as root:
        c = Case(argv[1], root)
        try:
            CASES[argv[2]](c)
        finally:
            c.close()
    print(f"{argv[2]}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
