"""Headless Chromium over the served viewer: what a person sees of a plan, a live run of the built
program whose cards change as its events arrive, a finished run, a deck of takes, the project index
and a title that holds markup. Runs under Debian's own python3 with its Selenium and chromedriver;
a missing browser fails the test, it never skips. Screenshots are kept in the artifacts folder. A
scripted loopback server of this file serves the built page with canned answers for what the real
servers cannot be made to do on cue: a stale cursor, another project, a plan at a run address and a
server that goes away."""

import argparse
import hashlib
import json
import math
import os
import random
import base64
import datetime
import fcntl
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as missing:  # never a skip: the browser tests are part of the suite
    print(f"browser tests need python3-selenium: {missing}", file=sys.stderr)
    sys.exit(1)

from headless_chromium import PageChecks, start_browser, stop_browser  # noqa: E402

ARGS = None
WAIT = 30

def png_bytes(width=4, height=3):
    rows = b"".join(b"\x00" + bytes([200, 40, 40]) * width for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def fixture_plan():
    """The `expand` output of the plans project's group workflow: a group card holding two steps."""
    with open(os.path.join(ARGS.fixtures, "plan-group.json"), encoding="utf-8") as f:
        return json.load(f)


def event(plan, event_name, offset, **members):
    record = {"kind": "zu-run-events-v1", "event": event_name, "invocation_id": "inv-1", "offset_ms": offset}
    if "plan" in plan:
        record["plan"] = plan["plan"]
    record.update(members)
    return record


def write_finished_run(folder, plan, ended=True):
    """A run of the plan whose every step succeeded and whose workflow output is a picture. A recorded
    plan carries its digest, which every event names. Without its end the run is still going."""
    plan = dict(plan)
    plan.setdefault("plan", hashlib.sha256(json.dumps(plan, sort_keys=True).encode()).hexdigest())
    os.makedirs(os.path.join(folder, "outputs"), exist_ok=True)
    with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as f:
        json.dump(plan, f)
    picture = png_bytes()
    with open(os.path.join(folder, "outputs", "poster.png"), "wb") as f:
        f.write(picture)
    marker = {"file": {"digest": hashlib.sha256(picture).hexdigest(), "kind": "image/png", "name": "poster.png", "size": len(picture)}}
    with open(os.path.join(ARGS.fixtures, "..", "facts", "vp9.webm"), "rb") as f:
        video = f.read()
    with open(os.path.join(folder, "outputs", "clip.webm"), "wb") as f:
        f.write(video)
    clip = {"file": {"digest": hashlib.sha256(video).hexdigest(), "kind": "video/webm", "name": "clip.webm", "size": len(video)}}
    events = [event(plan, "run_started", 0, created_at="2026-03-01T09:30:05.000Z", name="finished")]
    for i, instance in enumerate(plan.get("instances", [])):
        events.append(event(plan, "node_started", 10 + i, id=instance["id"]))
        events.append(event(plan, "node_finished", 20 + i, id=instance["id"], outputs={}))
    if ended:
        events.append(event(plan, "run_finished", 100, ok=True, outputs={"poster": marker, "clip": clip}))
    with open(os.path.join(folder, "events.jsonl"), "w", encoding="utf-8") as f:
        for e in events:
            f.write(json.dumps(e, separators=(",", ":")) + "\n")


def write_events(folder, plan, events):
    with open(os.path.join(folder, "events.jsonl"), "w", encoding="utf-8") as f:
        for name, offset, members in events:
            f.write(json.dumps(event(plan, name, offset, **members), separators=(",", ":")) + "\n")


class HeldStandIn:
    """The stand-in peer of a real run, on the socket that is the program's standard input. Each call is
    named "<prompt>#<take>"; `plan` says what to do with a call at once ("answer" or "decline"), and
    every other call is held until the test releases it."""

    def __init__(self, sock, plan=None):
        self.stream = sock.makefile("rwb", buffering=0)
        self.lock = threading.Condition()
        self.plan = plan or {}
        self.held = {}  # call name -> request id
        threading.Thread(target=self.serve, daemon=True).start()

    def send(self, message):
        body = json.dumps(message).encode()
        with self.lock:
            self.stream.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def receive(self):
        length = None
        while True:
            line = self.stream.readline()
            if not line:
                return None
            if not line.strip():
                break
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        data = b""
        while len(data) < length:
            part = self.stream.read(length - len(data))
            if not part:
                return None
            data += part
        return json.loads(data)

    def serve(self):
        try:
            while (message := self.receive()) is not None:
                method = message.get("method")
                if method == "initialize":
                    self.send({"jsonrpc": "2.0", "id": message["id"], "result": {
                        "protocol": "zu-node-protocol-v1",
                        "host": {"language": "python", "version": "3", "sdk_version": "test"}}})
                elif method == "stand_in.answer":
                    params = message["params"]
                    name = f"{params['request']['prompt']}#{params['take'][-1]}"
                    if self.plan.get(name) == "answer":
                        self.answer(message["id"])
                    elif self.plan.get(name) == "decline":
                        self.send({"jsonrpc": "2.0", "id": message["id"], "result": {"decline": True}})
                    else:
                        with self.lock:
                            self.held[name] = message["id"]
                            self.lock.notify_all()
                elif method != "$/cancel" and "id" in message:
                    self.send({"jsonrpc": "2.0", "id": message["id"], "result": None})
                if method == "exit":
                    return
        except (OSError, ValueError):
            return

    def wait_held(self, prompts, timeout=WAIT):
        with self.lock:
            if not self.lock.wait_for(lambda: all(p in self.held for p in prompts), timeout):
                raise AssertionError(f"the run never asked for {prompts}; held: {list(self.held)}")

    def answer(self, call):
        picture = base64.b64encode(png_bytes()).decode()
        self.send({"jsonrpc": "2.0", "id": call,
                   "result": {"files": {"image": {"base64": picture, "kind": "image/png"}}, "data": None}})

    def release(self, name):
        with self.lock:
            call = self.held.pop(name)
        self.answer(call)


def program_env(project):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.dirname(project),
           "LANG": "C.UTF-8", "VELTO_ZU_DISABLE_DOTENV": "1"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "VELTO_ZU_PYTHON"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def write_project(root, workflows):
    """A project whose image steps go to a stand-in, with the given workflow files."""
    os.makedirs(os.path.join(root, "workflows"))
    with open(os.path.join(root, "ve.veve"), "w", encoding="utf-8") as f:
        f.write("zu: project/v1\nroutes:\n  image.generate: openai/gpt-image-2.5-sunburst@nq\n")
    for name, text in workflows.items():
        with open(os.path.join(root, "workflows", name), "w", encoding="utf-8") as f:
            f.write(text)
    return root


class LiveRun:
    """`zezuv-ud run` of a project's workflow with the test's stand-in, serving its own viewer."""

    def __init__(self, project, workflow, run_name, plan=None):
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.process = subprocess.Popen([ARGS.program, "run", workflow, "--stand-in", "-", "--run", run_name],
                                        cwd=project, env=program_env(project), stdin=theirs,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        theirs.close()
        self.peer = HeldStandIn(mine, plan)
        self.lines = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                self.process.kill()
                raise AssertionError(f"the run ended before serving: {self.lines} {self.process.stderr.read()}")
            self.lines.append(line.rstrip("\n"))
            if line.startswith("view "):
                self.address = line[4:].strip()
                self.url, self.secret = split_address(self.address)
                break

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=60)

    def finish(self):
        out, err = self.process.communicate(timeout=120)
        return self.process.returncode, self.lines + out.splitlines(), err


class Foreground:
    """The built program serving a plan or a recorded run in the foreground until SIGINT."""

    def __init__(self, args, cwd):
        self.process = subprocess.Popen([ARGS.program, *args], cwd=cwd, env=program_env(cwd),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        lines = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError(f"{args} ended before serving: {lines} {self.process.stderr.read()}")
            lines.append(line.rstrip("\n"))
            if line == "Press Ctrl-C to stop the viewer.\n":
                break
        self.address = lines[-2].strip()
        self.url, self.secret = split_address(self.address)

    def close(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise


def split_address(address):
    """A printed address as its base, under which the API paths lie, and the secret it carries."""
    base, _, query = address.partition("?")
    return base, dict(urllib.parse.parse_qsl(query)).get("token")


def fetch(url, secret=None):
    """Status, headers and body of a GET on one of our servers, with its secret when given."""
    request = urllib.request.Request(url)
    if secret:
        request.add_header("Authorization", "Bearer " + secret)
    try:
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return answer.status, dict(answer.headers.items()), answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, dict(refused.headers.items()), refused.read()


def fetch_range(url, byte_range):
    request = urllib.request.Request(url, headers={"Range": byte_range})
    try:
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return answer.status, dict(answer.headers.items()), answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, dict(refused.headers.items()), refused.read()


def served_root(url):
    parts = urllib.parse.urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}/"


PAGE_FILES = ("", "assets/index-C0FZeUbY.js", "assets/index-Bnr4LiB8.css")
KEPT_HEADERS = ("content-type", "content-security-policy", "x-content-type-options", "referrer-policy",
                "cross-origin-resource-policy", "cache-control")


def built_page(url, secret):
    """The page, script and stylesheet as the program serves them, with their headers."""
    files = {}
    for name in PAGE_FILES:
        status, headers, body = fetch(url + name, secret)
        if status != 200:
            raise AssertionError(f"the built page file {name!r} answered {status}")
        files[name] = ({k: v for k, v in headers.items() if k.lower() in KEPT_HEADERS}, body)
    return files


class Scripted:
    """A loopback server answering the built page's files at the root and at any entry address, and the
    API from canned answers: `answers` maps a path to a list of (status, JSON value) played in turn,
    the last one kept. Every request's path and query is logged."""

    def __init__(self, page, answers):
        self.page, self.answers, self.log, self.connections = page, answers, [], []
        scripted = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                scripted.connections.append(self.connection)

            def do_GET(self):
                scripted.log.append(self.path)
                path = self.path.split("?", 1)[0]
                for name, (headers, body) in scripted.page.items():
                    if name and path.endswith("/" + name) or not name and path.endswith("/") and "/api/" not in path:
                        return self.reply(200, headers, body)
                queue = scripted.answers.get(path)
                if not queue:
                    return self.reply(404, {"content-type": "application/json"}, b'{"error":"Not found."}')
                status, value = queue[0] if len(queue) == 1 else queue.pop(0)
                self.reply(status, {"content-type": "application/json", "cache-control": "no-store"},
                           json.dumps(value, separators=(",", ":")).encode())

            def reply(self, status, headers, body):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        """Gone: no more connections, and the browser's kept-alive ones closed."""
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            for connection in self.connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.server = None


class Served:
    """The test driver serving one target until its standard input closes."""

    def __init__(self, mode, target):
        self.process = subprocess.Popen([ARGS.driver, mode, target], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("url "):
            self.process.kill()
            raise AssertionError(f"the driver did not serve {target}: {line!r} {self.process.stderr.read()}")
        self.address = line[4:].strip()
        self.url, self.secret = split_address(self.address)

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise


class ViewerInBrowser(PageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser, cls.profile = start_browser()
        cls.artifacts = ARGS.artifacts
        os.makedirs(ARGS.artifacts, exist_ok=True)
        cls.scratch = tempfile.mkdtemp(prefix="zu-browser-")

    @classmethod
    def tearDownClass(cls):
        stop_browser(cls.browser, cls.profile)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def open(self, served, name):
        self.addCleanup(served.close)
        self.name = name
        self.go(served.address)

    def test_the_printed_address_leaves_its_secret_in_the_storage_of_its_origin(self):
        served = Served("plan", os.path.join(ARGS.fixtures, "plan-group.json"))
        self.open(served, "owner-secret")
        self.wait_for(lambda b: "card.small" in self.page_text(), "the plan shown")
        self.assertEqual(self.browser.current_url, served.url)
        self.assertEqual(self.browser.execute_script("return document.cookie"), "")
        self.assertEqual(self.browser.execute_script("return Object.values(localStorage)"), [served.secret])
        self.assert_no_problems()
        # A reload of the address without the secret, as a bookmark keeps it, opens.
        self.go(served.url)
        self.wait_for(lambda b: "card.small" in self.page_text(), "the plan shown again")
        # Without what the page kept, the same address shows nothing of the plan.
        self.browser.execute_script("localStorage.clear()")
        self.go(served.url)
        self.wait_for(lambda b: "HTTP 401" in self.page_text(), "the refusal")
        self.assertNotIn("card.small", self.page_text())

    def test_plan_with_a_nested_group_shown(self):
        self.open(Served("plan", os.path.join(ARGS.fixtures, "plan-group.json")), "plan-nested-group")
        self.wait_for(lambda b: "card.small" in self.page_text(), "the steps inside the group")
        text = self.page_text()
        self.assertIn("A picture and its review, together", text)
        self.assertIn("card.draw", text)
        self.assertIn("zu/image.resize@1", text)
        self.shot()
        self.assert_no_problems()

    def test_finished_run_with_its_outputs(self):
        folder = os.path.join(self.scratch, "finished-run")
        os.makedirs(folder)
        write_finished_run(folder, fixture_plan())
        self.open(Served("run", folder), "finished-run")
        crumb = self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, "nav[aria-label='Workflow location'] button[aria-current='location']"),
                              "the run's title in the location bar")
        self.assertIn("succeeded", self.page_text())
        crumb[0].click()  # the whole run's details
        self.wait_for(lambda b: "outputs" in self.page_text().lower(), "the outputs")
        self.wait_for(lambda b: b.execute_script(
            "return [...document.images].some((i) => i.src.includes('/api/artifacts/') && i.complete && i.naturalWidth === 4)"),
            "the output picture")
        self.assertIn("poster", self.page_text())
        # The video is read by ranges at its own signed address, which opens it alone.
        self.wait_for(lambda b: b.execute_script(
            "return [...document.querySelectorAll('video')].some((v) => v.readyState >= 1 && v.duration > 0)"),
            "the output video's first frames")
        address = self.browser.execute_script("return document.querySelector('video').src")
        self.assertIn("?key=", address)
        status, headers, body = fetch_range(address, "bytes=0-9")
        ranged = {k.lower(): v for k, v in headers.items()}.get("content-range", "")
        self.assertEqual((status, len(body), ranged.split("/")[0]), (206, 10, "bytes 0-9"))
        self.assertEqual(fetch(address.split("?")[0])[0], 401)
        self.assertEqual(fetch(served_root(address) + "api/view?" + address.split("?")[1])[0], 401)
        self.shot()
        self.assert_no_problems()

    def test_a_finished_run_asks_only_whether_it_changed(self):
        """The page of a finished run reads its view once and then, every two seconds, only asks with the
        view's entity tag whether the run changed, which the server answers 304 with no body. Real time
        is what is tested here."""
        folder = os.path.join(self.scratch, "finished-quiet")
        os.makedirs(folder)
        write_finished_run(folder, fixture_plan())
        self.open(Served("run", folder), "finished-quiet")
        self.wait_for(lambda b: "card.small" in self.page_text(), "the run's cards")
        asked = lambda: self.browser.execute_script(
            "return performance.getEntriesByType('resource').map((e) => [new URL(e.name).pathname, e.responseStatus, e.encodedBodySize])"
            ".filter(([p]) => p.includes('/api/') && !p.includes('/api/artifacts/'))")
        first = asked()
        self.assertEqual(sorted(p for p, _, _ in first), ["/api/layout", "/api/view"], "one view, its layout, no snapshot")
        time.sleep(4.5)
        later = asked()[len(first):]
        self.assertGreaterEqual(len(later), 2, "a finished run still asks whether a resume made it live again")
        self.assertLessEqual(len(later), 3, f"about every two seconds: {later}")
        # No body came: the answers were 304 (which the resource timing may give as status 0).
        self.assertEqual({(p, size) for p, _, size in later}, {("/api/view", 0)}, later)
        self.assertTrue(all(status in (0, 304) for _, status, _ in later), later)
        self.assertIn("succeeded", self.page_text())
        self.assert_no_problems()

    def card_label(self, title):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('.zu-canvas-node')].map((e) => e.getAttribute('aria-label'))"
            ".find((l) => l && l.startsWith(arguments[0] + ', ')) ?? ''", title)

    def test_live_run_cards_change_as_events_arrive(self):
        project = write_project(os.path.join(self.scratch, "live-project"), {"pair.yaml": """zu: workflow/v1
id: pair
title: Two pictures at once
steps:
  first: {uses: zu/image.generate@1, with: {prompt: a first picture}}
  second: {uses: zu/image.generate@1, with: {prompt: a second picture}}
"""})
        run = LiveRun(project, "pair", "live")
        self.addCleanup(run.close)
        self.name = "live-run"
        run.peer.wait_held(["a first picture#1", "a second picture#1"])
        self.go(run.address)
        self.browser.execute_script("window.__zuSamePage = true")
        self.wait_for(lambda b: ", running" in self.card_label("first") and ", running" in self.card_label("second"),
                      "both cards running")
        self.shot("running")
        run.peer.release("a first picture#1")
        self.wait_for(lambda b: ", succeeded" in self.card_label("first"), "the first card succeeded")
        self.assertIn(", running", self.card_label("second"))
        self.assertTrue(self.browser.execute_script("return window.__zuSamePage === true"),
                        "the card changed by a reload, not by polling")
        self.shot("one-done")
        self.assert_no_problems()
        run.peer.release("a second picture#1")
        status, lines, err = run.finish()
        self.assertEqual(status, 0, f"{lines} {err}")
        # The run's own viewer answered until the page had the run's end; only then did it go.
        self.wait_for(lambda b: ", succeeded" in self.card_label("second"), "the second card succeeded")
        bar = lambda: self.browser.find_element(By.CSS_SELECTOR, ".zu-bar").text
        self.assertIn("succeeded", bar())
        self.assertNotIn("unfinished", bar())
        self.shot("ended")
        self.assert_no_problems(allow=("net::ERR_CONNECTION_REFUSED",))  # a poll after the viewer went

    def test_each_live_append_shows_on_the_first_poll_that_reads_it(self):
        """Thirty steps of a real run finish one by one, each released at a random moment of the page's
        poll. Each card changes with the first poll whose request began after the run recorded the step's
        end, and each poll begins 1000 ms after the page's previous request ended. A poll moves the steps
        that changed, not the run: its answers are each a small part of the run's document. The time from a
        release to the change is printed, not bounded: it adds the run's flushes, the poll in flight, the
        reading poll and the drawing, which grow apart under load."""
        count = 30
        # One step more, held to the end: the run's viewer ends with the run, so the last measured
        # append must not end it.
        steps = "".join(f"  s{i:02}: {{uses: zu/image.generate@1, with: {{prompt: picture {i:02}}}}}\n"
                        for i in range(1, count + 2))
        project = write_project(os.path.join(self.scratch, "appends-project"), {"many.yaml": f"""zu: workflow/v1
id: many
title: Thirty pictures
steps:
{steps}"""})
        run = LiveRun(project, "many", "appends")
        self.addCleanup(run.close)
        self.name = "live-appends"
        run.peer.wait_held(["picture 01#1"])
        self.go(run.address)
        self.browser.execute_script("performance.setResourceTimingBufferSize(4096)")
        self.wait_for(lambda b: ", running" in self.card_label("s01"), "the first card running")
        # When each card first reads as succeeded, by the page's own clock (the same wall clock as ours).
        self.browser.execute_script("""
          const seen = window.__zuSucceeded = {};
          const look = () => {
            for (const e of document.querySelectorAll('.zu-canvas-node')) {
              const label = e.getAttribute('aria-label') || '';
              const title = label.split(', ')[0];
              if (label.includes(', succeeded') && !(title in seen)) seen[title] = Date.now();
            }
          };
          new MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true});
          look();""")
        snapshot_ms, released, shown = [], {}, {}
        pause = random.Random(37)
        for i in range(1, count + 1):
            title = f"s{i:02}"
            run.peer.wait_held([f"picture {i:02}#1"])
            started = time.monotonic()
            status, _, _ = fetch(run.url + "api/snapshot", run.secret)
            snapshot_ms.append((time.monotonic() - started) * 1000)
            self.assertEqual(status, 200)
            time.sleep(pause.uniform(0, 1))  # anywhere in the page's poll cycle
            released[title] = time.time() * 1000
            run.peer.release(f"picture {i:02}#1")
            try:
                shown[title] = WebDriverWait(self.browser, WAIT, poll_frequency=0.05).until(
                    lambda b: b.execute_script("return window.__zuSucceeded[arguments[0]] ?? null", title))
            except Exception:
                self.shot("failed")
                raise AssertionError(f"card {title} never succeeded; the page reads: {self.page_text()[:2000]!r}")
        run.peer.release(f"picture {count + 1:02}#1")
        status, lines, err = run.finish()
        self.assertEqual(status, 0, f"{lines} {err}")
        # The store's own requests that were answered, by the page's clock; pictures load apart from the polls.
        requests = self.browser.execute_script("""
          return performance.getEntriesByType('resource')
            .filter((e) => e.responseStart > 0)
            .map((e) => [new URL(e.name).pathname.split('/api/')[1], performance.timeOrigin + e.startTime,
                         performance.timeOrigin + e.responseEnd, e.encodedBodySize])
            .filter(([route]) => ['view', 'snapshot', 'changes'].includes(route))
            .sort((a, b) => a[1] - b[1])""")
        # When the run recorded each step's end, by its own clock: the log's start and each event's offset.
        with open(os.path.join(project, "appends", "events.jsonl"), encoding="utf-8") as f:
            recorded = [json.loads(line) for line in f]
        begun = datetime.datetime.fromisoformat(
            next(e for e in recorded if e["event"] == "run_started")["started_at"]).timestamp() * 1000
        ended = {e["id"].split("#")[0]: begun + e["offset_ms"] for e in recorded if e["event"] == "node_finished"}
        # The load draws the first cards between its view and the snapshot that gives the cursor, so the
        # polls begin after that snapshot; each poll is one request for what changed.
        requests = requests[next(i for i, (route, *_) in enumerate(requests) if route == "snapshot"):]
        polls, delays = [], []
        for (_, _, previous_end, _), (route, start, _, _) in zip(requests, requests[1:]):
            if route == "changes":
                polls.append(start)
                delays.append(start - previous_end)
        # The whole run came with the snapshot; each poll after it moved a few steps, but for the last,
        # which may bring the whole run at its end.
        whole = max(size for route, *_, size in requests if route == "snapshot")
        moved = max([size for route, *_, size in requests if route == "changes"][:-1])
        self.assertLess(moved * 4, whole, f"a poll moved {moved} bytes of a run whose snapshot is {whole} bytes")
        # The offset is taken just before the line is written; a poll begun this long after it reads the line.
        written_within = 250
        late = {}
        for title, change in shown.items():
            reading = [start for start in polls if start > ended[title] + written_within]
            if len(reading) >= 2 and change >= reading[1]:
                late[title] = round(change - ended[title])
        self.assertEqual(late, {}, "cards that needed a second poll after the one that read their end "
                                   "(ms from the recorded end to the change)")
        # A poll is scheduled when the one before it has ended; timers may fire late, never early.
        self.assertGreaterEqual(min(delays), 999, f"a poll that did not wait 1000 ms: {sorted(delays)[:5]}")
        # Halfway to the 2 s that one counted failure brings.
        self.assertLess(statistics.median(delays), 1500, f"the polls' delays: {sorted(delays)}")

        latencies = sorted(shown[t] - released[t] for t in shown)
        reached = sorted(shown[t] - ended[t] for t in shown)
        recording = sorted(ended[t] - released[t] for t in shown)

        def p95(values):
            return values[math.ceil(0.95 * len(values)) - 1]
        print(f"\nrelease to page over {count} appends: median {statistics.median(latencies):.0f} ms, "
              f"p95 {p95(latencies):.0f} ms, max {latencies[-1]:.0f} ms; of which the run's recording median "
              f"{statistics.median(recording):.0f} ms, max {recording[-1]:.0f} ms; recorded end to page median "
              f"{statistics.median(reached):.0f} ms, p95 {p95(reached):.0f} ms; poll delay median "
              f"{statistics.median(delays):.0f} ms, max {max(delays):.0f} ms; snapshot median "
              f"{statistics.median(snapshot_ms):.0f} ms (max {max(snapshot_ms):.0f} ms)", file=sys.stderr)
        self.shot()
        self.assert_no_problems(allow=("net::ERR_CONNECTION_REFUSED",))  # the run's viewer ended with the run

    def run_state_badge(self):
        return self.browser.execute_script("return document.querySelector('.zu-bar .zu-badge')?.innerText ?? ''")

    def test_a_page_of_a_failed_run_follows_its_resume(self):
        """A run that failed, opened by `view --run`, is resumed by another invocation: the page that
        showed it failed shows it succeeded a few seconds after the resume ends, without a reload."""
        project = write_project(os.path.join(self.scratch, "resume-project"), {"one.yaml": """zu: workflow/v1
id: one
title: One picture
steps:
  draw: {uses: zu/image.generate@1, with: {prompt: a heron}}
"""})
        first = LiveRun(project, "one", "again", {"a heron#1": "decline"})
        self.addCleanup(first.close)
        status, lines, err = first.finish()
        self.assertEqual(status, 1, f"a declined call fails the run: {lines} {err}")
        self.open(Foreground(["view", "--run", "again"], project), "resumed-run")
        self.wait_for(lambda b: "failed" in self.run_state_badge(), "the failed run")
        self.browser.execute_script("window.__zuSamePage = true")
        resumed = LiveRun(project, "one", "again", {"a heron#1": "answer"})
        self.addCleanup(resumed.close)
        status, lines, err = resumed.finish()
        self.assertEqual(status, 0, f"{lines} {err}")
        ended = time.monotonic()
        self.wait_for(lambda b: "succeeded" in self.run_state_badge(), "the resumed run's end")
        self.assertLess(time.monotonic() - ended, 6, "the page learnt of the resume within a few seconds")
        self.assertIn(", succeeded", self.card_label("draw"))
        self.assertTrue(self.browser.execute_script("return window.__zuSamePage === true"), "no reload")
        self.shot()
        self.assert_no_problems()

    def test_a_run_whose_invocation_was_killed_shows_interrupted(self):
        """The invocation of a run is killed while its step runs: the page of another viewer shows the
        run interrupted and the step cut off, with no clock going on, instead of running for ever."""
        project = write_project(os.path.join(self.scratch, "killed-project"), {"one.yaml": """zu: workflow/v1
id: one
title: One picture
steps:
  draw: {uses: zu/image.generate@1, with: {prompt: a crane}}
"""})
        run = LiveRun(project, "one", "killed")
        self.addCleanup(run.close)
        run.peer.wait_held(["a crane#1"])
        self.open(Foreground(["view", "--run", "killed"], project), "killed-run")
        self.wait_for(lambda b: ", running" in self.card_label("draw"), "the running step")
        run.process.kill()
        run.process.wait(timeout=30)
        self.wait_for(lambda b: "interrupted" in self.run_state_badge(), "the run interrupted")
        self.assertIn(", interrupted", self.card_label("draw"))
        card = self.browser.find_element(By.CSS_SELECTOR, ".zu-canvas-node[data-id='instance:draw#1']")
        self.assertIn("is-state-cancelled", card.get_attribute("class"))
        shown = self.card_label("draw")
        time.sleep(2.2)
        self.assertEqual(self.card_label("draw"), shown, "no clock counts on a step cut off")
        self.shot()
        self.assert_no_problems()

    def test_a_step_cut_off_by_a_cancel_shows_the_cancelled_glyph(self):
        project = write_project(os.path.join(self.scratch, "cancel-project"), {"pair.yaml": """zu: workflow/v1
id: pair
title: Two pictures
steps:
  first: {uses: zu/image.generate@1, with: {prompt: a finch}}
  second: {uses: zu/image.generate@1, with: {prompt: a wren}}
"""})
        run = LiveRun(project, "pair", "stopped", {"a finch#1": "answer"})
        self.addCleanup(run.close)
        run.peer.wait_held(["a wren#1"])
        time.sleep(0.5)  # the first step's end recorded
        run.process.send_signal(signal.SIGINT)
        status, lines, err = run.finish()
        self.assertNotEqual(status, 0, f"{lines} {err}")
        self.open(Foreground(["view", "--run", "stopped"], project), "cancel-cut-off")
        self.wait_for(lambda b: "cancelled" in self.run_state_badge(), "the cancelled run")
        self.assertIn(", interrupted", self.card_label("second"))
        card = self.browser.find_element(By.CSS_SELECTOR, ".zu-canvas-node[data-id='instance:second#1']")
        self.assertIn("is-state-cancelled", card.get_attribute("class"))
        self.assertNotIn("is-state-failed", card.get_attribute("class"))
        self.shot()
        self.assert_no_problems()

    def test_deck_of_two_takes_with_the_second_failed(self):
        project = write_project(os.path.join(self.scratch, "deck-project"), {"deck.yaml": """zu: workflow/v1
id: deck
title: Two takes of a hare
steps:
  draw: {uses: zu/image.generate@1, takes: 2, with: {prompt: a hare}}
"""})
        # A real run: the stand-in answers the first take and declines the second, which fails it.
        run = LiveRun(project, "deck", "takes", {"a hare#1": "answer", "a hare#2": "decline"})
        self.addCleanup(run.close)
        status, lines, err = run.finish()
        self.assertEqual(status, 1, f"a declined take fails the run: {lines} {err}")
        # A short window, where the deck's bars take much of what there is.
        size = self.browser.get_window_size()
        self.addCleanup(self.browser.set_window_size, size["width"], size["height"])
        self.browser.set_window_size(900, 520)
        self.open(Foreground(["inspect", "takes", "--standalone"], project), "deck-two-takes")
        badge = self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, "g.zu-deck-badge"), "the deck badge")
        self.assertEqual(len(badge), 1)
        self.assertIn("2 takes · 1 failed", badge[0].get_attribute("aria-label"))
        self.assertIn("2 takes · 1 failed", badge[0].text)
        front = self.browser.find_elements(By.CSS_SELECTOR, ".zu-canvas-node.is-front")
        self.assertEqual(len(front), 1)
        self.assertEqual(front[0].get_attribute("data-id"), "instance:draw#2", "the failed take lies in front")
        self.assertIn("failed", front[0].get_attribute("aria-label"))
        self.browser.execute_script("arguments[0].dispatchEvent(new MouseEvent('click', {bubbles: true}))", badge[0])
        self.wait_for(lambda b: "Esc to close" in self.page_text(), "the opened deck's bar")
        self.assertIn("· 2", self.page_text())
        # Once the camera has come to rest every card of the grid lies in what the bars leave visible.
        self.wait_for(lambda b: b.execute_script("""
          const box = (e) => e.getBoundingClientRect();
          const bars = [...document.querySelectorAll('.zu-bar, .zu-deck-bar, .zu-deck-scrubber')].filter((e) => !e.hidden).map(box);
          const cards = [...document.querySelectorAll('.zu-deck-card')].map(box);
          const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
          return cards.length === 2 && cards.every((c) => c.top >= 0 && c.left >= 0 && c.bottom <= innerHeight
            && c.right <= innerWidth && !bars.some((b) => meet(b, c)));"""), "the deck's cards clear of the bars")
        self.wait_for(lambda b: b.execute_script(
            "return [...document.querySelectorAll('.zu-canvas-node image, img')].some((i) => "
            "(i.getAttribute('href') || i.src || '').includes('/api/artifacts/'))"),
            "the first take's picture")
        self.shot()
        self.assert_no_problems()

    def canned_run(self, ended=True):
        """The built page and the answers the real run viewer gives for a finished run (or one going)."""
        folder = os.path.join(self.scratch, f"canned-{len(os.listdir(self.scratch))}")
        os.makedirs(folder)
        write_finished_run(folder, fixture_plan(), ended)
        # A run going on is one whose invocation holds its lock.
        lock = open(os.path.join(folder, "run.lock"), "w")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        served = Served("run", folder)
        try:
            page = built_page(served.url, served.secret)
            answers = {}
            for route in ("view", "snapshot", "layout"):
                status, _, body = fetch(served.url + "api/" + route, served.secret)
                self.assertEqual(status, 200, route)
                answers[route] = json.loads(body)
            cursor = answers["snapshot"]["cursor"]
            status, _, body = fetch(served.url + "api/changes?" + urllib.parse.urlencode({"after": cursor}), served.secret)
            self.assertEqual(status, 200)
            answers["changes"] = json.loads(body)
            self.assertEqual((answers["changes"]["events"], answers["changes"]["view"]), ([], None))
        finally:
            served.close()
            lock.close()
        return page, answers

    def open_scripted(self, scripted, name, path=""):
        self.addCleanup(scripted.close)
        self.name = name
        self.go(scripted.url + path)

    def banner(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('[role=alert]')].map((e) => e.innerText).filter(Boolean).join(' | ')")

    def test_a_deck_of_hundreds_puts_only_what_is_in_view_in_the_page(self):
        items = ", ".join(f'"v{i}"' for i in range(400))
        project = write_project(os.path.join(self.scratch, "big-deck-project"), {"each.yaml": f"""zu: workflow/v1
id: each
title: Four hundred items
steps:
  each:
    uses: zu/select@1
    for_each: [{items}]
    with: {{first_of: ["${{{{ item }}}}"]}}
"""})
        run = LiveRun(project, "each", "many")
        self.addCleanup(run.close)
        status, lines, err = run.finish()
        self.assertEqual(status, 0, f"{lines} {err}")
        self.open(Foreground(["inspect", "many", "--standalone"], project), "deck-of-hundreds")
        badge = self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, "g.zu-deck-badge"), "the deck badge")
        self.assertTrue(badge[0].get_attribute("aria-label").endswith(", 400 items"), badge[0].get_attribute("aria-label"))
        self.browser.execute_script("arguments[0].dispatchEvent(new MouseEvent('click', {bubbles: true}))", badge[0])
        self.wait_for(lambda b: "Esc to close" in self.page_text(), "the opened deck's bar")
        drawn = lambda: self.browser.execute_script(
            "return [...document.querySelectorAll('.zu-deck-card')].map((e) => (e.getAttribute('aria-label') || '').split(', ')[0])")
        # The camera flies to the grid's first row; the cards in the page are those in and around the view.
        self.wait_for(lambda b: "each['0']" in drawn(), "the deck's first card")
        first = drawn()
        self.assertLess(len(first), 150, "a window of the deck, not every card")
        self.assertNotIn("each['399']", first)
        # Panning down the grid brings its last cards in and takes the first ones out.
        canvas = self.browser.find_element(By.CSS_SELECTOR, "div.zu-canvas")
        for _ in range(200):
            if "each['399']" in drawn():
                break
            self.browser.execute_script(
                "arguments[0].dispatchEvent(new WheelEvent('wheel', {deltaY: 600, bubbles: true, cancelable: true}))", canvas)
            time.sleep(0.02)  # a frame for the queued pan; the loop's bound is the failure guard
        last = drawn()
        self.assertIn("each['399']", last)
        self.assertNotIn("each['0']", last)
        self.assertLess(len(last), 150)
        # The scrubber beside it holds rows for what is scrolled into it, and scrolling it to its end
        # brings the last row in; the list keeps the whole deck's height.
        rows = lambda: self.browser.execute_script(
            "return [...document.querySelectorAll('.zu-deck-scrubber .zu-deck-row')].map((e) => e.title)")
        top = rows()
        self.assertIn("each['0']", top)
        self.assertLess(len(top), 80, "rows of the scrubber's window, not one per card")
        scrubber = self.browser.find_element(By.CSS_SELECTOR, "div.zu-deck-scrubber")
        self.browser.execute_script("arguments[0].scrollTop = arguments[0].scrollHeight", scrubber)
        self.wait_for(lambda b: "each['399']" in rows(), "the scrubber's last row")
        self.assertNotIn("each['0']", rows())
        self.assertLess(len(rows()), 80)
        self.browser.execute_script(
            "[...document.querySelectorAll('.zu-deck-scrubber .zu-deck-row')].find((e) => e.title === \"each['399']\").click()")
        self.wait_for(lambda b: self.browser.execute_script(
            "return document.querySelector('.zu-deck-scrubber .zu-deck-row.is-selected')?.title") == "each['399']",
            "the last row selected, the scrubber still at its end")
        self.shot()
        self.assert_no_problems()

    def test_stale_cursor_takes_a_snapshot_at_once(self):
        page, run = self.canned_run(ended=False)
        stale = {"kind": "zu-run-observation-error-v1", "code": "invalid_cursor",
                 "message": "The cursor does not belong to this run."}
        scripted = Scripted(page, {"/api/view": [(200, run["view"])], "/api/snapshot": [(200, run["snapshot"])], "/api/layout": [(200, run["layout"])],
                                   "/api/changes": [(409, stale), (200, run["changes"])]})
        self.open_scripted(scripted, "stale-cursor")
        self.wait_for(lambda b: sum(p.startswith("/api/changes") for p in scripted.log) >= 2, "a poll after the 409")
        asked = [p.split("?")[0] for p in scripted.log if p.startswith("/api/")]
        refused = asked.index("/api/changes")
        self.assertEqual(asked[refused + 1], "/api/snapshot", f"the 409 is followed by a snapshot: {asked}")
        self.assertEqual(self.banner(), "", "a snapshot that succeeds counts no failure")
        self.assertIn("succeeded", self.page_text())
        self.shot()
        self.assert_no_problems(allow=("status of 409",))  # the stale cursor's answer

    def test_a_reload_naming_another_project_keeps_the_index(self):
        root = os.path.join(self.scratch, "owned-project")
        write_finished_run(os.path.join(root, "runs", "finished"), fixture_plan())
        served = Served("service", root)
        try:
            page = built_page(served.url, served.secret)
            status, _, body = fetch(served.url + "api/view", served.secret)
        finally:
            served.close()
        self.assertEqual(status, 200)
        catalog = json.loads(body)
        other = json.loads(body.decode().replace(catalog["project_id"], "e" * 64))
        other["project"] = "someone-else"
        scripted = Scripted(page, {"/api/view": [(200, catalog)], "/api/catalog": [(200, other)]})
        self.open_scripted(scripted, "another-project")
        message = "A different project now owns this address. Reload to open that project."
        self.wait_for(lambda b: message in self.banner(), "the other project's notice")
        self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, ".zu-project-heading h1").text, "owned-project")
        self.assertIn("/api/catalog", scripted.log)
        self.shot()
        self.assert_no_problems()

    def test_a_plan_at_a_run_address_is_refused(self):
        page, run = self.canned_run()
        entry = "/p/" + "a" * 64 + "/runs/" + "b" * 64 + "/"
        scripted = Scripted(page, {entry + "api/view": [(200, fixture_plan())], entry + "api/layout": [(200, run["layout"])]})
        self.open_scripted(scripted, "plan-at-run-address", entry.lstrip("/"))
        message = "The server returned a different kind of workflow entry."
        self.wait_for(lambda b: message in self.page_text(), "the refusal")
        self.assertNotIn("card.draw", self.page_text(), "the plan is not shown")
        # The entry's address asks for the layout beside the view; nothing after the refusal.
        self.assertEqual(sorted(p for p in scripted.log if "/api/" in p), [entry + "api/layout", entry + "api/view"])
        self.shot()
        self.assert_no_problems()

    def test_nested_values_wrap_at_spaces_only(self):
        """Outputs nested five deep, as a pack of files with their notes is: no word or number of a value
        is broken over two lines."""
        page, run = self.canned_run()
        notes = {"collection": [["tile_px", 1024], ["author", "the sample project of the tiles"]]}
        for key in ("notes.json", "pack", "tiles", "set", "outputs"):
            notes = {"collection": [[key, notes]]}
        for document in (run["view"], run["snapshot"]["view"]):
            document["outputs"] = dict(document["outputs"], pack=notes)
        scripted = Scripted(page, {"/api/view": [(200, run["view"])], "/api/snapshot": [(200, run["snapshot"])], "/api/layout": [(200, run["layout"])],
                                   "/api/changes": [(200, run["changes"])]})
        self.open_scripted(scripted, "nested-values")
        crumb = self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, "nav[aria-label='Workflow location'] button[aria-current='location']"),
                              "the run's title in the location bar")
        crumb[0].click()
        self.wait_for(lambda b: "tile_px" in self.page_text(), "the nested notes")
        broken = self.browser.execute_script("""
          const broken = [];
          const walker = document.createTreeWalker(document.querySelector('.zu-details'), NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const words = /\\S+/g;
            for (let m = words.exec(node.data); m; m = words.exec(node.data)) {
              const range = document.createRange();
              range.setStart(node, m.index);
              range.setEnd(node, m.index + m[0].length);
              const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
              if (lines.size > 1) broken.push(m[0]);
            }
          }
          return broken;""")
        self.assertEqual(broken, [], "words broken over lines")
        self.assertIn("1024", self.page_text())
        self.assertIn("the sample project of the tiles", self.page_text().replace("\n", " "))
        self.shot()
        self.assert_no_problems(allow=("/api/artifacts/",))  # the scripted server holds no pictures

    def test_a_run_page_keeps_its_data_when_the_server_is_gone(self):
        page, run = self.canned_run(ended=False)
        scripted = Scripted(page, {"/api/view": [(200, run["view"])], "/api/snapshot": [(200, run["snapshot"])], "/api/layout": [(200, run["layout"])],
                                   "/api/changes": [(200, run["changes"])]})
        self.open_scripted(scripted, "server-gone")
        self.wait_for(lambda b: any(p.startswith("/api/changes") for p in scripted.log), "the first poll")
        shown = self.page_text()
        self.assertIn("succeeded", shown)
        scripted.close()
        message = "This viewer has ended"
        self.wait_for(lambda b: message in self.banner(), "the failure with the last data")
        self.assertIn("zezuv-ud inspect RUN --standalone", self.banner())
        self.assertIn("succeeded", self.page_text())
        self.assertIn("A picture and its review, together", self.page_text())
        self.shot()
        self.assert_no_problems(allow=("net::ERR_CONNECTION_REFUSED",))  # the polls after the server went

    def test_project_index(self):
        root = os.path.join(self.scratch, "poster-project")
        write_finished_run(os.path.join(root, "runs", "finished"), fixture_plan())
        self.open(Served("service", root), "project-index")
        self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, ".zu-project-heading h1"), "the project heading")
        self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, ".zu-project-heading h1").text, "poster-project")
        self.wait_for(lambda b: "A picture and its review, together" in self.page_text(), "the workflow's entry")
        self.assertIn("1 workflow", self.page_text())
        self.shot()
        self.assert_no_problems()

    def test_html_title_is_shown_as_text(self):
        plan = fixture_plan()
        title = "<img src=x onerror=window.__zuInjected=1><b>bold</b>"
        plan["workflow"]["title"] = title
        path = os.path.join(self.scratch, "markup-title.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(plan, f)
        self.open(Served("plan", path), "html-title")
        self.wait_for(lambda b: title in self.page_text(), "the title as text")
        self.assertEqual(self.browser.find_elements(By.XPATH, "//b[text()='bold']"), [])
        self.assertIsNone(self.browser.execute_script("return window.__zuInjected ?? null"))
        self.shot()
        self.assert_no_problems()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.driver, ARGS.program = os.path.abspath(ARGS.driver), os.path.abspath(ARGS.program)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
