#!/usr/bin/env python3
"""The run verb as other processes see it: a second SIGINT that forces the exit, a second process that
observes a run while it runs, --yes-up-to against a loopback provider that counts what reaches it, and
a stand-in file as the demo uses it. This script is a child subreaper, so whatever the program leaves
running comes back to it and fails the case.

usage: run_process_cases.py BINARY CASE
"""

import base64
import ctypes
import fcntl
import hashlib
import http.server
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

from run_verb_cases import Case, expect, rows
from stand_in_peer import picture as small_picture

INTERRUPTED_AGAIN = "interrupted again: forcing exit; run completion and cleanup are unverified"
PATIENCE = 60  # seconds; only a failing case waits this long


def become_subreaper():
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children():
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found.update(int(pid) for pid in f.read().split())
        except OSError:
            pass
    return found


def wait_exited(pids, patience=PATIENCE):
    """Waits on pidfds until every process has ended; gives the ones still running after PATIENCE."""
    fds = {}
    for pid in pids:
        try:
            fds[os.pidfd_open(pid)] = pid
        except ProcessLookupError:
            pass
    try:
        pending = set(fds)
        while pending:
            ready, _, _ = select.select(list(pending), [], [], patience)
            if not ready:
                break
            pending -= set(ready)
        return sorted(fds[fd] for fd in pending)
    finally:
        for fd in fds:
            os.close(fd)


def expect_no_leftovers(mine=()):
    """Every process the program started has ended: orphans came back to this subreaper, were killed
    by the program already (so they end at once) and are reaped here. Any that keeps running fails."""
    left = children() - set(mine)
    running = wait_exited(left, patience=10) if left else []
    for pid in running:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for pid in left:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    expect(not running, "no process the program started outlives it", running)


def kill_what_is_left():
    """A failed case leaves nothing running either."""
    for pid in children():
        for kill in (os.killpg, os.kill):
            try:
                kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


def lock_is_free(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def observe(c, *args):
    done = subprocess.run([c.binary, "observe", *args], cwd=c.project, env=c.env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=PATIENCE)
    return done.returncode, json.loads(done.stdout)


def recorded(c, folder):
    """The complete lines of the event log, as observation must return them."""
    with open(os.path.join(c.project, folder, "events.jsonl"), "rb") as f:
        data = f.read()
    return [json.loads(line) for line in data[:data.rfind(b"\n") + 1].splitlines()]


def walk(c, folder, cursor=None, limit=3):
    """Every event after CURSOR in batches of LIMIT, and the cursor after the last one."""
    events = []
    while True:
        status, batch = observe(c, folder, "--limit", str(limit), *(["--after", cursor] if cursor else []))
        expect(status == 0 and batch["kind"] == "zu-run-event-batch-v1", "a batch", status, batch)
        expect(len(batch["events"]) <= limit, "a batch keeps to its limit", batch)
        events += batch["events"]
        cursor = batch["cursor"]
        if not batch["has_more"]:
            return events, cursor
        expect(batch["events"], "a batch with more to come is not empty", batch)


HOLD_NODE = '''"""Holds its step until the run is cancelled, then never returns; without ZU_HOLD_SOCKET it answers."""
import json, os, socket, subprocess, threading
from velto import node

@node(name="hold", inputs={}, outputs={"value": "json"}, params={})
def hold(ctx):
    path = os.environ.get("ZU_HOLD_SOCKET")
    if path:
        told = socket.socket(socket.AF_UNIX)
        told.connect(path)
        grandchild = subprocess.Popen(["sleep", "600"])
        told.sendall(b"started %d %d\\n" % (os.getpid(), grandchild.pid))
        ctx.wait_cancelled()
        told.sendall(b"cancelled\\n")
        threading.Event().wait()
    out = ctx.path("value.json")
    with open(out, "w") as f:
        json.dump({"held": False}, f)
    return {"value": out}
'''


def listen(c, name):
    """A Unix socket in the case's folder that a process of the run reports to."""
    path = os.path.join(c.root, name)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(1)
    listener.settimeout(PATIENCE)
    return path, listener


def held_step(c, args, signal_started, at_plan=False):
    """Starts the program with ARGS on the hold workflow (its step `at: plan` when AT_PLAN) and, once
    the step holds, calls SIGNAL_STARTED(process, lines the step tells); gives the process, its output,
    and whether the node host and its own child have ended."""
    c.write("nodes/hold.py", HOLD_NODE)
    c.write("workflows/hold.yaml", "zu: workflow/v1\nid: hold\ntitle: Hold\nsteps:\n  s:\n    uses: ./nodes/hold.py#hold\n"
            + ("    at: plan\n" if at_plan else ""))
    told_path, listener = listen(c, "told-%d.sock" % len(os.listdir(c.root)))
    c.env["ZU_HOLD_SOCKET"] = told_path
    proc, _ = c.start(*args)
    fds = []
    try:
        told, _ = listener.accept()
        told.settimeout(PATIENCE)
        lines = told.makefile("rb")
        started = lines.readline().split()
        expect(started[:1] == [b"started"], "the step started in its node host", started)
        fds = [os.pidfd_open(int(pid)) for pid in started[1:3]]
        signal_started(proc, lines)
        out, err = proc.communicate(timeout=PATIENCE)
        gone = select.select(fds, [], [], PATIENCE)[0]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        del c.env["ZU_HOLD_SOCKET"]
        listener.close()
    ended = sorted(gone) == sorted(fds)
    for fd in fds:
        os.close(fd)
    return proc, out.decode(), err.decode(), ended


def signal_held_step(c, first, second):
    """Runs the hold workflow, sends FIRST once its step holds and SECOND once the step has heard the
    cancel; gives the process, its output, and whether the node host and its own child have ended."""

    def signals(proc, lines):
        proc.send_signal(first)
        # The host hears the run's $/cancel only after the first signal was taken.
        expect(lines.readline() == b"cancelled\n", "the first signal cancels the step")
        proc.send_signal(second)

    return held_step(c, ("run", "hold", "--no-view", "--run", "r1"), signals)


def case_second_interrupt(c):
    """A first SIGINT cancels; a second one, while a step ignores the cancel, forces the exit."""
    proc, out, err, ended = signal_held_step(c, signal.SIGINT, signal.SIGINT)
    expect(proc.returncode == 130, "a second SIGINT exits 130", proc.returncode, out, err)
    expect(err.splitlines()[-1:] == [INTERRUPTED_AGAIN], "it says the exit was forced", err)
    expect(rows(out, "result") == [], "no outcome lines after a forced exit", out)
    expect(ended, "the node host and its child were killed")
    expect_no_leftovers()

    events = c.events("r1")
    kinds = [e["event"] for e in events]
    expect(kinds[-1] == "cancel_requested" and events[-1]["source"] == "signal", "the cancel is the last record",
           kinds)
    expect(kinds.count("cancel_requested") == 1, "one cancel for two signals", kinds)
    expect(not {"run_finished", "run_cancelled"} & set(kinds), "a forced exit commits no terminal event", kinds)
    expect(lock_is_free(os.path.join(c.project, "r1", "run.lock")), "run.lock is free after the forced exit")
    # Its control owner died with it: nothing claims the run can still be cancelled.
    control = lambda *args: json.loads(subprocess.run(
        [c.binary, *args, "--json"], cwd=c.project, env=c.env, stdin=subprocess.DEVNULL, capture_output=True,
        timeout=PATIENCE).stdout)
    seen = control("inspect", "r1", "--control")
    expect(seen["outcome"] == "inspected" and seen["recorded_state"] == "unfinished"
           and seen["availability"] == "unavailable" and seen["can_cancel"] is False
           and seen["invocation_id"] == events[0]["invocation_id"], "inspect --control sees an unfinished run", seen)
    refused = control("cancel", "r1")
    expect(refused["outcome"] == "error" and refused["code"] == "unavailable", "cancel finds no owner", refused)

    # The folder resumes: the step runs again (this time it answers) and the run ends ok.
    status, out, err, _ = c.run("run", "hold", "--no-view", "--run", "r1")
    expect(status == 0, "the resumed run ends ok", status, out, err)
    later = c.events("r1")[len(events):]
    expect(later[0]["event"] == "run_started" and later[0]["resumed"] is True, "the resume says so", later[0])
    expect([e["id"] for e in later if e["event"] == "node_finished"] == ["s#1"], "the held step ran again", later)
    expect(later[-1]["event"] == "run_finished" and later[-1]["ok"] is True, "ends ok", later[-1])
    expect_no_leftovers()


def case_observe_live(c):
    """A second process follows a run while it runs: batches and a snapshot agree with the log, a cursor
    carries on across the run's end and its resume, and the end is seen."""
    c.write("workflows/steps.yaml", """zu: workflow/v1
id: steps
title: Free steps, then a sheet
steps:
  a:
    uses: zu/select@1
    with: {first_of: ["./ref.png"]}
  b:
    uses: zu/select@1
    with: {first_of: ["${{ steps.a.outputs.value }}"]}
  sheet:
    uses: zu/image.generate@1
    needs: [b]
    with: {prompt: "a plain sheet"}
outputs:
  image: ${{ steps.sheet.outputs.image }}
""")
    proc, peer = c.start("run", "steps", "--stand-in", "-", "--no-view", "--run", "r1", peer="hold")
    try:
        expect(peer.held.wait(PATIENCE), "the peer was asked")
        # While the run waits for its call: a walk in batches of three, and a snapshot.
        early, cursor = walk(c, "r1")
        status, snapshot = observe(c, "r1", "--snapshot")
        expect(status == 0 and snapshot["kind"] == "zu-run-snapshot-v1", "a snapshot", status, snapshot)
        with open(os.path.join(c.project, "r1", "plan.json"), encoding="utf-8") as f:
            expect(snapshot["plan"] == json.load(f), "the snapshot holds the plan")
        so_far = recorded(c, "r1")
        expect(early == so_far[:len(early)] and snapshot["events"] == so_far[:len(snapshot["events"])],
               "what was observed is the log's prefix, in order", early, so_far)
        kinds = [e["event"] for e in early]
        expect(kinds[0] == "run_started" and "run_finished" not in kinds, "the run is under way", kinds)
        expect([e["id"] for e in early if e["event"] == "node_finished"] == ["a#1", "b#1"],
               "the free steps finished, in order", kinds)
        expect(any(e["event"] == "node_started" and e["id"] == "sheet#1" for e in early), "the sheet started", kinds)
        peer.release()
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    expect(proc.returncode == 0, "the run ends ok", proc.returncode, out, err)

    everything = recorded(c, "r1")
    rest, end = walk(c, "r1", cursor)
    expect(early + rest == everything, "the cursor carries on where the walk stopped", early, rest)
    expect(rest[-1]["event"] == "run_finished" and rest[-1]["ok"] is True, "the end is seen", rest[-1:])
    status, batch = observe(c, "r1", "--after", end)
    expect(status == 0 and batch["events"] == [] and batch["has_more"] is False and batch["cursor"] == end,
           "after the end nothing more comes and the cursor stays", batch)
    after_snapshot, _ = walk(c, "r1", snapshot["cursor"], limit=1024)
    expect(snapshot["events"] + after_snapshot == everything, "the snapshot's cursor attaches after its events")

    # A resume appends: the old cursor stays valid and returns only the resume's events.
    status, out, err, _ = c.run("run", "steps", "--stand-in", "-", "--no-view", "--run", "r1", peer="answer")
    expect(status == 0, "the resume ends ok", status, out, err)
    resumed, _ = walk(c, "r1", end)
    expect(resumed == recorded(c, "r1")[len(everything):] and resumed[0]["event"] == "run_started"
           and resumed[0]["resumed"] is True, "the cursor continues into the resume", resumed[:1])

    # A cursor names its run: another folder, or a log cut below it, is a changed run.
    status, out, err, _ = c.run("run", "free", "--no-view", "--run", "r2")
    expect(status == 0, "a second run", status, out, err)
    status, error = observe(c, "r2", "--after", end)
    expect(status == 2 and error["kind"] == "zu-run-observation-error-v1" and error["code"] == "run_changed",
           "another run's cursor", status, error)
    status, error = observe(c, "r1", "--after", end.replace("zu1.", "zu2."))
    expect(status == 2 and error["code"] == "unsupported_version", "a cursor of another version", error)


class CountingProvider(http.server.ThreadingHTTPServer):
    """A loopback stand-in for OpenAI's API: it refuses every request, and keeps what reached it."""

    daemon_threads = True

    def __init__(self):
        self.seen = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                try:
                    parsed = json.loads(body)
                except ValueError:
                    parsed = None
                server.seen.append((self.path, parsed))
                answer = json.dumps({"error": {"message": "this test server takes no orders",
                                               "type": "invalid_request_error"}}).encode()
                self.send_response(400)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_GET = do_POST

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def case_yes_up_to(c):
    """A later phase is approved up to the --yes-up-to amount: above it the run stops before sending
    anything; at it the run goes on and its calls reach the provider."""
    c.write("workflows/fan.yaml", """zu: workflow/v1
id: fan
title: A list, then a picture per item
steps:
  list:
    uses: zu/select@1
    with: {first_of: [["fox", "owl"]]}
  each:
    uses: zu/image.generate@1
    route: gpt-image-2.5-sunburst@openai
    for_each: "${{ steps.list.outputs.value }}"
    key: "${{ item }}"
    max: 3
    with: {prompt: "${{ item }}", size: 1024x1024}
""")
    provider = CountingProvider()
    c.env["OPENAI_API_KEY"] = "sk-test-" + "0" * 24
    c.env["OPENAI_BASE_URL"] = f"http://127.0.0.1:{provider.server_address[1]}/v1"
    try:
        # Two pictures at $0.29 at most: phase 2 may cost $0.58.
        status, out, err, _ = c.run("run", "fan", "--live", "--max-usd", "5", "--yes-up-to", "0.5", "--no-view",
                                    "--run", "r1")
        expect(status == 1, "a phase past the approval stops the run", status, out, err)
        expect(rows(out, "result") == ["incomplete   spent $0.00"], "the run is incomplete", out)
        stop = ("phase 2 may cost up to $0.58, which takes the run past --yes-up-to 0.5; approve it with a higher "
                "--yes-up-to")
        expect(rows(out, "stopped") == [stop], "the stopped row says why and how to go on", out)
        expect(provider.seen == [], "nothing reached the provider", provider.seen)
        events = c.events("r1")
        expect([e["id"] for e in events if e["event"] == "node_started"] == ["list#1"],
               "only the free phase ran", events)
        phases = [(e["phase"], e["high_usd"]) for e in events if e["event"] == "phase_planned"]
        expect(phases == [(1, 0), (2, 0.58)], "both phases were announced", phases)
        expect(events[-1]["event"] == "run_finished" and events[-1]["incomplete"] is True
               and events[-1]["stopped"] == stop, "the run ends incomplete with the reason", events[-1])

        # Approving exactly the phase's price lets it start: both calls go out.
        status, out, err, _ = c.run("run", "fan", "--live", "--max-usd", "5", "--yes-up-to", "0.58", "--no-view",
                                    "--run", "r1")
        expect(status == 1, "the refused calls fail the run", status, out, err)
        expect(rows(out, "stopped") == [], "nothing stops it this time", out)
        prompts = sorted(body.get("prompt") for path, body in provider.seen if isinstance(body, dict))
        expect(prompts[:1] == ["fox"] and prompts[-1:] == ["owl"] and set(prompts) == {"fox", "owl"},
               "each item's call reached the provider", provider.seen)
        expect(all(path.startswith("/v1/") for path, _ in provider.seen), "under the base URL", provider.seen)
        failed = rows(out, "failed")
        expect(sorted(f.split(":")[0] for f in failed) == ["each['fox']#1", "each['owl']#1"], "both items failed",
               out)
    finally:
        provider.shutdown()
        del c.env["OPENAI_API_KEY"], c.env["OPENAI_BASE_URL"]
    expect_no_leftovers()


STAND_IN_FILE = '''"""Pictures of the asked size, as PNG from the standard library; it keeps a line per call."""
import os, struct, zlib

def _png(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\\x00" + b"\\x20\\x90\\xe0" * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")

def answer(call):
    with open(os.path.join(os.path.dirname(__file__), "calls.log"), "a") as log:
        log.write(call.capability + "\\n")
    if call.capability != "image.generate":
        return None
    width, _, height = str((call.request or {}).get("size") or "8x8").partition("x")
    return {"files": {"image": (_png(int(width), int(height)), "image/png")}, "data": None}
'''


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    expect(head[:8] == b"\x89PNG\r\n\x1a\n", "a PNG", head)
    return struct.unpack(">II", head[16:24])


def case_stand_in_file(c):
    """--stand-in FILE.py#FUNCTION, as the demo runs it: a Python answerer process that the program
    starts and stops, a default run folder, delivery, inspect and a resume that asks nothing."""
    c.write("stand_ins/pictures.py", STAND_IN_FILE)
    c.write("workflows/sketch.yaml", """zu: workflow/v1
id: sketch
title: A sketch
steps:
  draw:
    uses: zu/image.generate@1
    with: {prompt: "a pencil sketch", size: 24x16}
  pick:
    uses: zu/select@1
    with: {first_of: ["${{ steps.draw.outputs.image }}", "./ref.png"]}
outputs:
  sketch: ${{ steps.pick.outputs.value }}
""")
    calls = os.path.join(c.project, "stand_ins", "calls.log")
    status, out, err, _ = c.run("run", "sketch", "--stand-in", "stand_ins/pictures.py#answer", "--no-view",
                                "--deliver", "sketch=out/sketch.png")
    expect(status == 0, "a file stand-in run exits 0", status, out, err)
    expect_no_leftovers()
    folders = os.listdir(os.path.join(c.project, "runs", "sketch"))
    expect(len(folders) == 1, "one dated run folder", folders)
    folder = "runs/sketch/" + folders[0]
    expect(rows(out, "run") == [folder, folder], "the run rows name the folder", out)
    expect(rows(out, "stand-in") == ["stand_ins/pictures.py#answer"], "the stand-in row, as given", out)
    expect(rows(out, "result") == ["ok   spent $0.00"], "ok for nothing", out)
    expect(rows(out, "delivered") == ["out/sketch.png"], "the delivered row", out)
    expect(png_size(os.path.join(c.project, "out", "sketch.png")) == (24, 16), "the stand-in's picture, as asked")
    with open(calls, encoding="utf-8") as f:
        expect(f.read().splitlines() == ["image.generate"], "the function answered one call")
    events = c.events(folder)
    expect(events[0]["stand_in"] is True and events[-1]["event"] == "run_finished" and events[-1]["ok"] is True,
           "a stand-in run that ended ok", events[0], events[-1])
    done = subprocess.run([c.binary, "inspect", folder], cwd=c.project, env=c.env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=PATIENCE)
    expect(done.returncode == 0 and "stand-in" in done.stdout.decode().splitlines()[0]
           and rows(done.stdout.decode(), "state")[:1] == ["succeeded   2 steps: 2 succeeded"],
           "inspect shows a succeeded stand-in run", done.returncode, done.stdout, done.stderr)

    # Into the same folder again: every step is done, so the stand-in is started but asked nothing.
    status, out, err, _ = c.run("run", "sketch", "--stand-in", "stand_ins/pictures.py#answer", "--no-view",
                                "--run", folder)
    expect(status == 0 and rows(out, "result") == ["ok   spent $0.00"], "the resume ends ok", status, out, err)
    with open(calls, encoding="utf-8") as f:
        expect(f.read().splitlines() == ["image.generate"], "the resume asked nothing")
    expect_no_leftovers()

    # A stand-in that cannot start is one error, status 2, before any run folder or answer.
    c.write("stand_ins/broken.py", "def answer(call:\n")
    os.makedirs(os.path.join(c.project, "folder.py"))
    cases = [
        ("stand_ins/pictures.py#nothing", "zezuv-ud: the stand-in stand_ins/pictures.py#nothing could not be "
                                          f"loaded: {c.project}/stand_ins/pictures.py has no function nothing"),
        ("stand_ins/broken.py#answer", "zezuv-ud: the stand-in stand_ins/broken.py#answer could not be loaded: "
                                       f"cannot import {c.project}/stand_ins/broken.py: SyntaxError: "),
        ("folder.py#answer", "zezuv-ud: no stand-in file folder.py"),
        ("stand_ins/pictures#answer", "zezuv-ud: --stand-in takes <file>.py#<function>, or -"),
    ]
    for value, message in cases:
        status, out, err, _ = c.run("run", "sketch", "--stand-in", value, "--no-view", "--name", "never")
        last = err.splitlines()[-1:] if err else []
        expect(status == 2 and out == "" and last and last[0].startswith(message), f"--stand-in {value}",
               status, out, err)
        expect_no_leftovers()
    named = os.listdir(os.path.join(c.project, "runs", "sketch"))
    expect(named == folders, "no folder was made for a stand-in that did not start", named)
    status, out, err, _ = c.run("run", "sketch", "--stand-in", "stand_ins/pictures.py#answer", "--yes-up-to", "1")
    expect(status == 2 and err == "zezuv-ud: --stand-in cannot be used with --yes-up-to\n", "never with --yes-up-to",
           status, err)
    with open(calls, encoding="utf-8") as f:
        expect(f.read().splitlines() == ["image.generate"], "no failed start asked anything")


def case_cancel_wait(c):
    """cancel --wait on a named run: it returns once the run has ended and cleaned up, and says so."""
    proc, peer = c.start("run", "sheet", "--stand-in", "-", "--no-view", "--name", "waited", peer="hold")
    try:
        expect(peer.held.wait(PATIENCE), "the peer was asked")
        done = subprocess.run([c.binary, "cancel", "sheet/waited", "--wait", "--timeout", "2m"], cwd=c.project,
                              env=c.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=PATIENCE * 3)
        # When the wait ends the run's record is already whole.
        logs = [os.path.relpath(where, c.project) for where, _, files in os.walk(os.path.join(c.project, "runs"))
                if "events.jsonl" in files]
        expect(len(logs) == 1, "one named run folder", logs)
        at_return = c.events(logs[0])
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = done.stdout.decode().splitlines()
    expect(done.returncode == 0 and len(lines) == 1 and lines[0].startswith("completed  invocation ")
           and lines[0].endswith("; state cancelled; cleanup complete"), "cancel --wait reports the verified end",
           done.returncode, done.stdout, done.stderr)
    expect(at_return[-1]["event"] == "run_cancelled"
           and lines[0].split()[2].rstrip(";") == at_return[-1]["invocation_id"],
           "the waited-for invocation had ended when the wait returned", lines, at_return[-1])
    cancels = [e for e in at_return if e["event"] == "cancel_requested"]
    expect(len(cancels) == 1 and cancels[0]["source"] == "cli", "one cancel from the cli", cancels)
    expect(proc.returncode == 130 and rows(out.decode(), "result") == [], "the run exits 130", proc.returncode, out,
           err)
    expect(peer.finish() and peer.cancelled, "the held call was cancelled at the peer")
    expect_no_leftovers()


def case_second_term(c):
    """A second SIGTERM does not force the exit: the run stops its step itself and ends cancelled."""
    proc, out, err, ended = signal_held_step(c, signal.SIGTERM, signal.SIGTERM)
    expect(proc.returncode == 130, "a cancelled run exits 130", proc.returncode, out, err)
    expect(INTERRUPTED_AGAIN not in err, "no forced exit", err)
    expect(ended, "the run stopped the node host that ignored the cancel")
    expect_no_leftovers()
    events = c.events("r1")
    cancels = [e for e in events if e["event"] == "cancel_requested"]
    expect(len(cancels) == 1 and cancels[0]["source"] == "signal", "one cancel for two signals", cancels)
    expect(events[-1]["event"] == "run_cancelled", "the run commits its end", events[-1])


LOADING_STAND_IN = '''"""Never finishes loading: it reports its process and waits."""
import os, socket, threading
told = socket.socket(socket.AF_UNIX)
told.connect(os.environ["ZU_LOADING_SOCKET"])
told.sendall(b"loading %d\\n" % os.getpid())
threading.Event().wait()

def answer(call):
    return None
'''


def case_interrupt_while_loading(c):
    """Before the run is armed a SIGINT ends the program at once: the stand-in answerer still loading
    its file is killed, and no run folder is made."""
    c.write("stand_ins/loading.py", LOADING_STAND_IN)
    path, listener = listen(c, "loading.sock")
    c.env["ZU_LOADING_SOCKET"] = path
    proc, _ = c.start("run", "sheet", "--stand-in", "stand_ins/loading.py#answer", "--no-view", "--name", "early")
    fd = None
    try:
        told, _ = listener.accept()
        told.settimeout(PATIENCE)
        loading = told.makefile("rb").readline().split()
        expect(loading[:1] == [b"loading"], "the answerer is loading the file", loading)
        fd = os.pidfd_open(int(loading[1]))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=PATIENCE)
        gone = select.select([fd], [], [], PATIENCE)[0]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        del c.env["ZU_LOADING_SOCKET"]
        if fd is not None:
            os.close(fd)
    expect(proc.returncode == 130, "a SIGINT before the run exits 130", proc.returncode, out, err)
    expect(out == b"" and INTERRUPTED_AGAIN.encode() not in err, "nothing of a run was printed", out, err)
    expect(gone, "the loading answerer was killed")
    expect_no_leftovers()
    expect(not os.path.exists(os.path.join(c.project, "runs")), "no run folder was made")


def big_png(side):
    """A valid PNG of random pixels, stored uncompressed: SIDE*SIDE*3 bytes and more."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    noise = os.urandom(side * 3)
    raw = b"".join(b"\x00" + noise[i:] + noise[:i] for i in range(side))
    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b"")


def take_held(peer, count):
    """The ids of the first COUNT held calls, once they are held."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        with peer.lock:
            if len(peer.held_ids) >= count:
                taken, peer.held_ids = peer.held_ids[:count], peer.held_ids[count:]
                return taken
        time.sleep(0.02)
    raise AssertionError(f"the run never held {count} calls")


def http_get(authority, path, secret, timeout=PATIENCE):
    """Status and body of one GET with the viewer's secret on a fresh connection."""
    with socket.create_connection(authority, timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {authority[0]}:{authority[1]}\r\nAuthorization: Bearer {secret}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(1 << 16):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


STALL_GRACE = 2.0  # seconds the run's viewer gives answers in flight once stopped
# The program's own end after its viewer's, on a loaded machine. A viewer that waited for the stalled
# client would end only when the 8 s write-stall limit drops it, a whole limit after the release.
STALL_SLACK = 2.5


def idle_until_stop(authority, secret):
    """A kept-alive connection that has had its answer and waits: the viewer closes it at once when it
    stops, so the time its end is seen marks the stop. Returns a thread whose `stopped` holds that time."""
    idle = socket.create_connection(authority, timeout=PATIENCE)
    idle.sendall(f"GET / HTTP/1.1\r\nHost: {authority[0]}:{authority[1]}\r\nAuthorization: Bearer {secret}\r\n\r\n"
                 .encode())
    got = b""
    while b"\r\n\r\n" not in got:
        part = idle.recv(1 << 16)
        expect(part, "the idle connection's answer comes", got[:200])
        got += part
    head, _, body = got.partition(b"\r\n\r\n")
    expect(head.startswith(b"HTTP/1.1 200 ") and b"connection: close" not in head.lower(),
           "the idle connection is kept alive", head)
    length = int(next(line.split(b":", 1)[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")))
    while len(body) < length:
        part = idle.recv(1 << 16)
        expect(part, "the idle connection's body comes whole", len(body), length)
        body += part

    def watch():
        try:
            while idle.recv(1 << 16):
                pass
        except OSError:
            pass
        watcher.stopped = time.monotonic()
        idle.close()

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.stopped = None
    watcher.start()
    return watcher


def case_stalled_viewer_client(c):
    """A client of the run's own viewer that stops reading in the middle of an artifact holds nothing
    up: other clients are answered meanwhile, the run ends when its last call is answered and the
    program exits within the viewer's stop grace, dropping the stalled client and leaving no process."""
    c.write("workflows/pair.yaml", """zu: workflow/v1
id: pair
title: A big picture, then a small one
steps:
  big:
    uses: zu/image.generate@1
    with: {prompt: "a big picture"}
  small:
    uses: zu/image.generate@1
    needs: [big]
    with: {prompt: "a small picture"}
""")
    picture = big_png(2400)  # about 17 MB, more than both ends' socket buffers hold
    digest = hashlib.sha256(picture).hexdigest()
    proc, peer = c.start("run", "pair", "--stand-in", "-", "--run", "r1", peer="hold")
    stalled = None
    try:
        view = proc.stdout.readline().decode()
        while view and not view.startswith("view "):
            view = proc.stdout.readline().decode()
        url = view[10:].strip()
        expect(view[:10].rstrip() == "view" and url.startswith("http://127.0.0.1:"), "the run serves its viewer", view)
        host, port = urllib.parse.urlsplit(url).netloc.split(":")
        authority = (host, int(port))
        secret = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["token"][0]
        (big,) = take_held(peer, 1)
        peer.send({"jsonrpc": "2.0", "id": big, "result": {
            "files": {"image": {"base64": base64.b64encode(picture).decode(), "kind": "image/png"}}, "data": None}})
        (small,) = take_held(peer, 1)  # asked only once the big picture is stored

        stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.settimeout(PATIENCE)
        stalled.connect(authority)
        stalled.sendall(f"GET /api/artifacts/{digest} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                        f"Authorization: Bearer {secret}\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got or len(got) < 64 * 1024:
            part = stalled.recv(4096)
            expect(part, "the artifact's answer starts", got[:200])
            got += part
        expect(got.startswith(b"HTTP/1.1 200 "), "the artifact is answered", got[:200])
        expect(f"content-length: {len(picture)}\r\n".encode() in got.lower(), "with its whole length", got[:400])
        # From here on the client reads nothing: the viewer's write to it stalls mid-body.

        status, body = http_get(authority, "/api/run", secret)
        expect(status == 200 and json.loads(body)["kind"] == "zu-viewer-run-v1", "another client gets the run",
               status, body[:200])
        status, body = http_get(authority, f"/api/artifacts/{digest}", secret)
        expect(status == 200 and body == picture, "another client gets the whole artifact", status, len(body))

        stop_seen = idle_until_stop(authority, secret)
        # A few megabytes more let the stalled write move once, so the write-stall limit cannot have
        # dropped the client before the viewer stops; what is timed is the program's end from its viewer's
        # stop, which the run's own end and the viewer's linger on a loaded machine do not lengthen.
        more = len(got) + (4 << 20)
        while len(got) < more:
            part = stalled.recv(1 << 16)
            expect(part, "the stalled client reads a little more", len(got))
            got += part
        released = time.monotonic()
        peer.send({"jsonrpc": "2.0", "id": small, "result": small_picture()})
        out, err = proc.communicate(timeout=PATIENCE)
        exited = time.monotonic()
        stop_seen.join(PATIENCE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    expect(proc.returncode == 0, "the run ends ok", proc.returncode, out, err)
    expect(rows(out.decode(), "result") == ["ok   spent $0.00"], "and says so", out)
    expect(b"viewer stopped" not in err, "the viewer was stopped, it did not fail", err)
    expect(stop_seen.stopped is not None, "the viewer closed the idle connection when it stopped")
    stopped = stop_seen.stopped - released
    print(f"released the last call; the viewer stopped {stopped:.2f} s and the program exited "
          f"{exited - released:.2f} s later", file=sys.stderr)
    expect(exited - stop_seen.stopped <= STALL_GRACE + STALL_SLACK, "the program does not wait for the stalled client",
           exited - stop_seen.stopped)
    # Dropped: what the kernel still holds drains, then the connection ends short of the body.
    stalled.settimeout(PATIENCE)
    try:
        while part := stalled.recv(1 << 16):
            got += part
    except ConnectionResetError:
        pass
    stalled.close()
    expect(len(got) < len(picture), "the stalled client got only part of the artifact", len(got), len(picture))
    expect_no_leftovers()


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def run_cases(cases, usage, argv):
    """Runs the case ARGV[2] of CASES on the program ARGV[1] in a fresh folder, as a subreaper that
    leaves nothing running."""
    if len(argv) != 3 or argv[2] not in cases:
        print(usage + "cases: " + ", ".join(cases), file=sys.stderr)
        return 2
    become_subreaper()
    with tempfile.TemporaryDirectory(prefix="zu-run-") as tmp:
        try:
            cases[argv[2]](Case(os.path.abspath(argv[1]), os.path.realpath(tmp)))
        except AssertionError as failure:
            print(f"{argv[2]}: {failure}", file=sys.stderr)
            return 1
        finally:
            kill_what_is_left()
    return 0


if __name__ == "__main__":
    sys.exit(run_cases(CASES, __doc__, sys.argv))
