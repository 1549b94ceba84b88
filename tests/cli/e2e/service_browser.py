"""Headless Chromium at the addresses the program prints: `view --plan` and `view --run` in the
invocation's own viewer, and `plan --open` in the project service. Runs under Debian's own python3 with
its Selenium and chromedriver; a missing browser fails the test, it never skips. Screenshots are kept
in the artifacts folder.

usage: service_browser.py --binary ZEZUV_UD --sample SAMPLE_PROJECT --artifacts FOLDER
"""

import argparse
import glob
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

try:
    from selenium.webdriver.common.by import By
except ImportError as missing:  # never a skip: the browser tests are part of the suite
    print(f"browser tests need python3-selenium: {missing}", file=sys.stderr)
    sys.exit(1)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "viewer", "driver"))
from headless_chromium import PageChecks, start_browser, stop_browser  # noqa: E402
from processes import gone  # noqa: E402

ARGS = None
HINT = "Press Ctrl-C to stop the viewer.\n"
class Foreground:
    """`view` serving until Ctrl-C, read up to its hint line."""

    def __init__(self, args, cwd):
        self.process = subprocess.Popen([ARGS.binary] + args, cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        lines = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError(f"{args} ended before serving: {lines} {self.process.stderr.read()}")
            lines.append(line)
            if line == HINT:
                break
        self.url = lines[-2].strip()

    def close(self):
        self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=60)
        assert self.process.returncode == 130, (self.process.returncode, out, err)


class Neighbour:
    """Another program's plain page on another loopback port, as the owner's browser would visit one:
    it keeps what each request carried, and at /toss it sets cookies with the names a viewer on
    `port` could use, as any local page may for 127.0.0.1."""

    def __init__(self, port):
        self.requests = []
        neighbour = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                neighbour.requests.append((self.path, dict(self.headers.items())))
                self.send_response(200)
                if self.path == "/toss":
                    for path in ("/", "/api", "/p"):
                        self.send_header("Set-Cookie", f"zu-viewer-{port}=tossed; Path={path}")
                body = b"<!DOCTYPE html><html><body><p>Another local page.</p></body></html>"
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ServiceInBrowser(PageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser, cls.profile = start_browser()
        cls.artifacts = ARGS.artifacts
        os.makedirs(ARGS.artifacts, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        stop_browser(cls.browser, cls.profile)

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="zu-service-browser-")
        self.project = os.path.join(self.scratch, "sample")
        shutil.copytree(ARGS.sample, self.project, ignore=shutil.ignore_patterns(".venv", "runs", ".zu"))
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def zu(self, *args):
        done = subprocess.run([ARGS.binary, *args], cwd=self.project, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def show(self, url, name):
        self.name = name
        self.go(url)

    def assert_sketch_plan_shown(self):
        self.wait_for(lambda b: "A sketch, drawn offline" in self.page_text(), "the workflow's title")
        self.wait_for(lambda b: "zu/image.generate@1" in self.page_text(), "the drawing step")
        self.assertIn("draw", self.page_text())

    def run_sketch(self):
        out = self.zu("run", "sketch", "--stand-in", "stand_ins/sketch.py#answer", "--no-view")
        return next(line.split()[1] for line in out.splitlines() if line.startswith("run "))

    def test_view_of_a_saved_plan(self):
        path = os.path.join(self.scratch, "plan.json")
        with open(path, "w") as f:
            f.write(self.zu("expand", "sketch"))
        served = Foreground(["view", "--plan", path], self.project)
        self.addCleanup(served.close)
        self.show(served.url, "view-saved-plan")
        self.assert_sketch_plan_shown()
        self.shot()
        self.assert_no_problems()

    def test_view_of_a_recorded_run(self):
        folder = self.run_sketch()
        served = Foreground(["view", "--run", folder], self.project)
        self.addCleanup(served.close)
        self.show(served.url, "view-recorded-run")
        self.wait_for(lambda b: "succeeded" in self.page_text(), "the run's state")
        self.assertIn("A sketch, drawn offline", self.page_text())
        self.shot()
        self.assert_no_problems()

    def descriptor(self):
        with open(os.path.join(self.project, ".zu", "service", "instance.json")) as f:
            return json.load(f)

    def start_service(self, port=None):
        """`start --background` on a free port (or the one given): the port and the address it printed."""
        for _ in range(5):
            if port is None:
                with socket.socket() as s:
                    s.bind(("127.0.0.1", 0))
                    chosen = s.getsockname()[1]
            else:
                chosen = port
            started = subprocess.run([ARGS.binary, "start", "--background", "--port", str(chosen)], cwd=self.project,
                                     capture_output=True, text=True, timeout=60)
            if started.returncode == 0 or "is in use" not in started.stderr or port is not None:
                break
        self.assertEqual(started.returncode, 0, started.stderr)
        pid = self.descriptor()["pid"]

        def stop_service():
            subprocess.run([ARGS.binary, "stop"], cwd=self.project, capture_output=True, timeout=60)
            if not gone(pid, 60):
                os.kill(pid, signal.SIGKILL)
                gone(pid)
        self.addCleanup(stop_service)
        return chosen, started.stdout.strip()

    def neighbour(self, port):
        neighbour = Neighbour(port)
        self.addCleanup(neighbour.close)
        return neighbour

    def assert_index_shown(self):
        self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, ".zu-project-heading h1"), "the project heading")
        self.assertNotIn("HTTP 401", self.page_text())

    def test_another_local_page_learns_nothing_of_the_secrets(self):
        """The owner's browser, having opened a viewer and the project service, visits a page of another
        loopback port: nothing it is sent or can read holds a secret of either."""
        port, address = self.start_service()
        path = os.path.join(self.scratch, "plan.json")
        with open(path, "w") as f:
            f.write(self.zu("expand", "sketch"))
        served = Foreground(["view", "--plan", path], self.project)
        self.addCleanup(served.close)
        secrets = [urllib.parse.parse_qs(urllib.parse.urlsplit(a).query)["token"][0] for a in (address, served.url)]
        secrets.append(self.descriptor()["token"])
        self.show(address, "secrets-service")
        self.assert_index_shown()
        self.show(served.url, "secrets-viewer")
        self.assert_sketch_plan_shown()
        neighbour = self.neighbour(port)
        self.show(neighbour.url, "secrets-neighbour")
        self.wait_for(lambda b: "Another local page." in self.page_text(), "the other page")
        readable = self.browser.execute_script(
            "return [document.cookie, JSON.stringify(Object.entries(localStorage)),"
            " JSON.stringify(Object.entries(sessionStorage))].join(' ')")
        sent = json.dumps(neighbour.requests)
        for secret in secrets:
            self.assertNotIn(secret, sent)
            self.assertNotIn(secret, readable)

    def test_a_cookie_another_local_page_sets_does_not_lock_the_owner_out(self):
        port, address = self.start_service()
        self.show(address, "tossed-first")
        self.assert_index_shown()
        neighbour = self.neighbour(port)
        self.show(neighbour.url + "toss", "tossed-cookies")
        self.wait_for(lambda b: "Another local page." in self.page_text(), "the other page")
        # The address the owner's page shows, as a bookmark keeps it.
        self.show(f"http://127.0.0.1:{port}/", "tossed-after")
        self.assert_index_shown()
        self.assert_no_problems()

    def test_the_pages_secret_cannot_stop_the_service(self):
        port, address = self.start_service()
        self.show(address, "page-secret-stop")
        self.assert_index_shown()
        secret = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)["token"][0]
        kept = self.browser.execute_script("return Object.values(localStorage)")
        status = self.browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map((s) => fetch('/api/service/stop', {method: 'POST', headers: {Authorization: 'Bearer ' + s}})"
            ".then((r) => r.status))).then(done, (e) => done(String(e)));", [secret] + kept)
        self.assertEqual(set(status), {401}, status)
        time.sleep(0.5)
        running = subprocess.run([ARGS.binary, "status"], cwd=self.project, capture_output=True, text=True, timeout=60)
        self.assertEqual((running.returncode, running.stdout), (0, address + "\n"))

    def test_a_foreground_start_prints_an_address_that_opens(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        service = subprocess.Popen([ARGS.binary, "start", "--port", str(port)], cwd=self.project,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop_service():
            subprocess.run([ARGS.binary, "stop"], cwd=self.project, capture_output=True, timeout=60)
            try:
                service.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                service.kill()
                service.communicate()
        self.addCleanup(stop_service)
        address = service.stdout.readline().strip()
        self.assertTrue(address.startswith(f"http://127.0.0.1:{port}/"), address)
        self.show(address, "foreground-start")
        self.assert_index_shown()
        self.assert_no_problems()

    def test_a_restarted_service_keeps_its_tabs_and_its_address(self):
        port, address = self.start_service()
        self.show(address, "restart-before")
        self.assert_index_shown()
        stopped = subprocess.run([ARGS.binary, "stop"], cwd=self.project, capture_output=True, text=True, timeout=60)
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        _, again = self.start_service(port)
        self.assertEqual(again, address)
        # The open tab reads on with what it holds, and a reload of its address (no secret in it) opens.
        time.sleep(3)  # the tab has asked the new instance at least once
        self.wait_for(lambda b: "could not" not in self.page_text() and "HTTP 401" not in self.page_text(),
                      "the index read again without a refusal")
        self.browser.refresh()
        self.assert_index_shown()
        self.assert_no_problems(allow=("Failed to load resource", "ERR_CONNECTION_REFUSED"))

    def test_plan_open_in_the_project_service(self):
        port, _ = self.start_service()
        # The opener of this test records what it was given: the browser below opens that, as a desktop's would.
        tools = os.path.join(self.scratch, "tools")
        os.makedirs(tools)
        opened = os.path.join(self.scratch, "opened")
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s' \"$1\" > '{opened}.tmp' && mv '{opened}.tmp' '{opened}'\n")
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        done = subprocess.run([ARGS.binary, "plan", "sketch", "--open"], cwd=self.project, capture_output=True,
                              text=True, timeout=120, env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        row = done.stdout.splitlines()[-1]
        self.assertTrue(row.startswith(f"view      http://127.0.0.1:{port}/p/"), done.stdout)
        deadline = time.monotonic() + 30
        while not os.path.exists(opened) and time.monotonic() < deadline:
            time.sleep(0.02)  # the opener runs detached from the verb; the deadline only guards
        with open(opened) as f:
            given = f.read()
        # A desktop opens a path as a file and an address as it stands; either must land on the row's page.
        self.show(given if given.startswith("http://") else "file://" + given, "plan-open-in-service")
        self.assert_sketch_plan_shown()
        # The browser landed on the row's address, whose secret the viewer took out of the location.
        self.assertEqual(self.browser.current_url, row.split()[1].split("?")[0])
        # The page the browser was given held the secret: it is gone once the browser has had it.
        if not given.startswith("http://"):
            deadline = time.monotonic() + 10
            while os.path.exists(given) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(os.path.exists(given), "the opener's page outlives the browser's visit")
        self.assertEqual(glob.glob(os.path.join(self.project, ".zu", "service", "open-*.html")), [])
        self.shot()
        self.assert_no_problems()

        # The project's index lists the plan's workflow, with the run the stand-in made.
        self.run_sketch()
        self.show(f"http://127.0.0.1:{port}/", "service-index")
        self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, ".zu-project-heading h1"), "the project heading")
        self.wait_for(lambda b: "A sketch, drawn offline" in self.page_text(), "the workflow's entry")
        self.shot()
        self.assert_no_problems()

    # Each sample workflow with the inputs it needs, and a workflow of this test that imports the
    # sample's sketch and reads the import's output: the shapes a first-time user meets.
    PLANS = {"framed": ["--subject", "a fox"], "palette": [], "poster": ["--subject", "a lighthouse"],
             "sketch": [], "stickers": [], "tiles": [], "imported": []}
    IMPORTED = """zu: workflow/v1
id: imported
title: A sketch, made smaller
steps:
  imp: {uses: ./workflows/sketch.yaml, with: {subject: a dog}}
  after: {uses: zu/image.resize@1, with: {image: "${{ steps.imp.outputs.sketch }}", longest_side: 16}}
outputs:
  small: "${{ steps.after.outputs.image }}"
"""

    def write_imported(self):
        with open(os.path.join(self.project, "workflows", "imported.yaml"), "w") as f:
            f.write(self.IMPORTED)

    def banner(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('[role=alert]')].map((e) => e.innerText).filter(Boolean).join(' | ')")

    def edges(self):
        """(source, target, kind) of every connection drawn on the canvas."""
        return self.browser.execute_script(
            "return [...document.querySelectorAll('g.zu-canvas-edge')].map((e) => [e.getAttribute('data-source'), "
            "e.getAttribute('data-target'), [...e.classList].find((c) => c.startsWith('zu-canvas-edge-')).slice(15)])")

    def assert_drawn(self, what):
        self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, ".zu-canvas-node") or self.banner(), f"{what}'s cards")
        self.assertEqual(self.banner(), "", f"{what} is shown without a refusal")
        self.assertNotIn("ZU unavailable", self.page_text())

    def test_every_sample_plan_and_an_import_drawn(self):
        self.write_imported()
        for workflow, inputs in self.PLANS.items():
            with self.subTest(workflow=workflow):
                served = Foreground(["view", workflow, *inputs], self.project)
                try:
                    self.show(served.url, f"sample-plan-{workflow}")
                    self.assert_drawn(f"the plan of {workflow}")
                    if workflow == "imported":
                        # The import is a workflow card whose output feeds the step after it.
                        self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, ".zu-canvas-node[data-id='scope:imp#']"),
                                      "the import's card")
                        self.assertIn(["scope:imp#", "instance:after#1", "data"], self.edges())
                    self.shot()
                    self.assert_no_problems()
                finally:
                    served.close()

    def test_a_run_that_reads_an_import_drawn(self):
        self.write_imported()
        out = self.zu("run", "imported", "--stand-in", "stand_ins/sketch.py#answer", "--no-view")
        folder = next(line.split()[1] for line in out.splitlines() if line.startswith("run "))
        served = Foreground(["view", "--run", folder], self.project)
        self.addCleanup(served.close)
        self.show(served.url, "run-reading-an-import")
        self.assert_drawn("the run")
        self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, ".zu-canvas-node[data-id='scope:imp#']"),
                      "the import's card")
        self.assertIn(["scope:imp#", "instance:after#1", "data"], self.edges())
        self.assertIn("succeeded", self.page_text())
        self.shot()
        self.assert_no_problems()

    def view_run(self, workflow, name):
        """A run of a sample workflow with the sample's stand-in, shown by `view --run`."""
        out = self.zu("run", workflow, "--stand-in", "stand_ins/sketch.py#answer", "--no-view")
        folder = next(line.split()[1] for line in out.splitlines() if line.startswith("run "))
        served = Foreground(["view", "--run", folder], self.project)
        self.addCleanup(served.close)
        self.show(served.url, name)
        self.assert_drawn(f"the run of {workflow}")
        return folder

    def open_card(self, card_id):
        self.browser.execute_script(
            "document.querySelector(`.zu-canvas-node[data-id=\"${arguments[0]}\"]`).dispatchEvent(new MouseEvent('click', {bubbles: true}))",
            card_id)

    def test_a_clean_run_shows_no_notice_and_a_missing_file_is_named(self):
        folder = self.view_run("tiles", "tiles-notice")
        self.wait_for(lambda b: "succeeded" in self.page_text(), "the run's end")
        bar = self.browser.find_element(By.CSS_SELECTOR, ".zu-bar").text
        self.assertNotIn("notice", bar, "the inputs the run never places are not unavailable files")
        # A placed file gone from the folder (every copy of it) is named by the notice.
        run = os.path.join(self.project, folder)
        copies = {}
        for d, _, files in os.walk(run):
            for f in files:
                if f.endswith(".png"):
                    with open(os.path.join(d, f), "rb") as picture:
                        copies.setdefault(hashlib.sha256(picture.read()).hexdigest(), []).append(os.path.join(d, f))
        gone = min(copies.values(), key=len)
        for path in gone:
            os.remove(path)
        self.browser.refresh()
        self.wait_for(lambda b: "1 notice" in self.page_text(), "the notice of the missing file")
        self.browser.find_element(By.CSS_SELECTOR, "nav[aria-label='Workflow location'] button[aria-current='location']").click()
        self.wait_for(lambda b: "Missing: " in self.page_text(), "the missing file's name")
        self.assertTrue(any(os.path.relpath(path, run) in self.page_text() for path in gone), gone)
        self.shot()
        self.assert_no_problems(allow=("/api/artifacts/",))  # the picture that is gone

    def test_connections_run_clear_of_the_cards_between_their_ends(self):
        """Every connection of the tile pack's run runs clear of the cards between its ends (the cards of
        a stack lie under the connections of their own stack)."""
        self.view_run("tiles", "tiles-connections")
        crossings = self.browser.execute_script("""
          const cards = [...document.querySelectorAll('.zu-canvas-node')];
          const boxes = cards.map((c) => [c.getAttribute('data-id'), c.classList.contains('zu-deck-card'), c.querySelector('.zu-canvas-node-box').getBoundingClientRect()]);
          const found = [];
          for (const e of document.querySelectorAll('g.zu-canvas-edge')) {
            const path = e.querySelector('.zu-canvas-edge-line');
            const m = path.getScreenCTM();
            const ends = [e.getAttribute('data-source'), e.getAttribute('data-target')];
            const length = path.getTotalLength();
            for (let l = 0; l <= length; l += 4) {
              const p = path.getPointAtLength(l).matrixTransform(m);
              for (const [id, stacked, r] of boxes)
                if (!ends.includes(id) && !stacked && p.x > r.left + 2 && p.x < r.right - 2 && p.y > r.top + 2 && p.y < r.bottom - 2)
                  found.push(ends.join(' → ') + ' under ' + id);
            }
          }
          return [...new Set(found)];""")
        self.assertEqual(crossings, [])
        self.shot()
        self.assert_no_problems()

    def test_output_names_are_shown_whole(self):
        self.view_run("tiles", "tiles-names")
        self.open_card("instance:pack#1")
        self.wait_for(lambda b: "icons/128px.png" in self.page_text(), "the pack's outputs")
        cut = self.browser.execute_script("""
          const panel = document.querySelector('.zu-details').getBoundingClientRect();
          return [...document.querySelectorAll('.zu-details dt')]
            .filter((d) => d.scrollWidth > d.clientWidth + 1 || d.getBoundingClientRect().right > panel.right)
            .map((d) => d.innerText);""")
        self.assertEqual(cut, [])
        self.shot()
        self.assert_no_problems()

    def test_an_open_deck_names_its_takes(self):
        self.view_run("stickers", "stickers-deck")
        badge = self.wait_for(lambda b: [e for e in b.find_elements(By.CSS_SELECTOR, "g.zu-deck-badge")
                                         if "draw, 2 takes" in (e.get_attribute("aria-label") or "")], "a deck of takes")
        self.browser.execute_script("arguments[0].dispatchEvent(new MouseEvent('click', {bubbles: true}))", badge[0])
        self.wait_for(lambda b: "Esc to close" in self.page_text(), "the opened deck")
        titles = self.browser.execute_script(
            "return [...document.querySelectorAll('.zu-canvas-overlay .zu-deck-card .zu-canvas-title')].map((t) => t.textContent)")
        self.assertEqual(len(titles), 2, titles)
        self.assertEqual(len(set(titles)), 2, f"the takes carry the same visible name: {titles}")
        self.assertTrue(all(t.endswith(f"take {n}") for t, n in zip(titles, (1, 2))), titles)
        self.shot()
        self.assert_no_problems()

    def test_a_pending_repeat_is_drawn_connected(self):
        with open(os.path.join(self.project, "workflows", "pending.yaml"), "w") as f:
            f.write("""zu: workflow/v1
id: pending
title: Icons of sides the notes give
steps:
  notes: {uses: zu/json.merge@1, with: {documents: [{sides: [16, 32]}]}}
  draw: {uses: zu/image.generate@1, with: {prompt: a tile}}
  icon:
    for_each: "${{ steps.notes.outputs.json.sides }}"
    as: side
    uses: zu/image.resize@1
    with: {image: "${{ steps.draw.outputs.image }}", longest_side: "${{ side }}"}
  pack:
    uses: zu/package@1
    with:
      files: {"icons/{key}.png": "${{ steps.icon.*.outputs.image }}"}
""")
        served = Foreground(["view", "pending"], self.project)
        self.addCleanup(served.close)
        self.show(served.url, "pending-repeat")
        self.assert_drawn("the plan")
        self.wait_for(lambda b: b.find_elements(By.CSS_SELECTOR, ".zu-canvas-node[data-id='pending:icon']"), "the repeat")
        pairs = {(source, target) for source, target, _ in self.edges()}
        self.assertIn(("instance:notes#1", "pending:icon"), pairs)
        self.assertIn(("pending:icon", "instance:pack#1"), pairs)
        self.assertNotIn(("instance:notes#1", "instance:pack#1"), pairs, "the reader of the collection reads the repeat")
        self.shot()
        self.assert_no_problems()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.binary, ARGS.sample = os.path.abspath(ARGS.binary), os.path.abspath(ARGS.sample)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
