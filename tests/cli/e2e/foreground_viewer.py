#!/usr/bin/env python3
"""The foreground viewer of plan --standalone, plan --open without ve.veve and inspect --standalone:
the summary, then the address and the hint, the browser through a fake opener, the served plan or
run, and Ctrl-C ending the program with status 130."""

import hashlib
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from foreground import Served, as_another_uid, opened_page

BINARY = None
FIXTURES = None


def get(served, path):
    with served.session.open(served.url + path, timeout=30) as answer:
        return answer.status, json.loads(answer.read())


def sent_on(address):
    """Status, cookie and page of a navigation that a page on disk sent a browser on to."""
    request = urllib.request.Request(address, headers={"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate"})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.headers.get("set-cookie", ""), answer.read().decode()
    except urllib.error.HTTPError as refused:
        return refused.code, "", ""


def is_page(body):
    """The web application's page, which holds nothing of a plan or a run."""
    return "<title>ZU Viewer</title>" in body


OWNER_ONLY = {"error": "This viewer answers its owner only: open the address the program printed."}


def status_of(served, path):
    try:
        with served.session.open(served.url + path, timeout=30) as answer:
            return answer.status
    except urllib.error.HTTPError as refused:
        return refused.code


class ForegroundViewer(unittest.TestCase):
    def check_owner_only(self, served, owner_statuses):
        """Each path answers the owner as given; another account gets the page alone (which holds
        nothing of the target) and the one 401 document for every API path."""
        self.assertEqual({path: status_of(served, path) for path in owner_statuses}, owner_statuses)
        paths = list(owner_statuses) + ["?token=" + "0" * 64]
        others = as_another_uid([served.url + path for path in paths])
        if others is None:
            self.skipTest("another account's requests need root")
        for path, (status, body) in zip(paths, others):
            if path.startswith("api/"):
                self.assertEqual((status, json.loads(body)), (401, OWNER_ONLY), path)
            else:
                self.assertTrue(status == 200 and is_page(body), (path, status, body[:200]))


    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="zu-fg-viewer-")
        self.project = os.path.join(self.scratch, "plans")
        shutil.copytree(os.path.join(FIXTURES, "projects", "plans"), self.project)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def check_address(self, served):
        self.assertRegex(served.address, r"^http://127\.0\.0\.1:[1-9][0-9]*/\?token=[0-9a-f]{64}$")

    def test_plan_standalone_serves_the_plan(self):
        served = Served(BINARY, ["plan", "one", "--standalone"], self.project)
        self.assertEqual(served.lines[0].split()[0], "one")
        self.check_address(served)
        status, view = get(served, "api/view")
        self.assertEqual((status, view["kind"], view["workflow"]["id"]), (200, "zu-graph-v1", "one"))
        self.assertIn("steps", view)  # the plan document for viewing, not the bare expansion
        status, layout = get(served, "api/layout")
        self.assertEqual((status, layout["kind"]), (200, "zu-layout-report-v1"))
        self.addCleanup(lambda: served.process.poll() is None and served.interrupt())
        self.check_owner_only(served, {"": 200, "api/view": 200, "api/layout": 200, "api/run": 404})
        status, out, err = served.interrupt()
        self.assertEqual((status, out, err), (130, "", ""))

    def test_plan_of_a_workflow_that_imports_another_is_served(self):
        project = os.path.join(self.scratch, "imports")
        shutil.copytree(os.path.join(FIXTURES, "projects", "imports"), project)
        served = Served(BINARY, ["plan", "poster", "--standalone"], project)
        status, view = get(served, "api/view")
        self.assertEqual(status, 200)
        scope = view["scopes"][0]
        self.assertEqual((scope["kind"], scope["ports"]["outputs"]), ("workflow", ["image"]))
        self.assertEqual([b["target_port"] for b in scope["output_bindings"]], ["image"])
        status, layout = get(served, "api/layout")
        self.assertEqual(status, 200)
        status, out, err = served.interrupt()
        self.assertEqual((status, err), (130, ""))

    def test_plan_open_without_a_project_file_serves_and_opens(self):
        loose = os.path.join(self.scratch, "loose")
        tools = os.path.join(self.scratch, "tools")
        os.makedirs(loose)
        os.makedirs(tools)
        with open(os.path.join(loose, "one.yaml"), "w") as f:
            f.write("zu: workflow/v1\nid: loose\ntitle: Loose\nsteps:\n"
                    "  copy: {uses: zu/files.copy@1, with: {file: one.yaml}}\n")
        opened = os.path.join(self.scratch, "opened")
        opener = os.path.join(tools, "xdg-open")
        with open(opener, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{opened}.tmp' && mv '{opened}.tmp' '{opened}'\n")
        os.chmod(opener, 0o755)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", ""))
        served = Served(BINARY, ["plan", "one.yaml", "--open"], loose, env)
        self.check_address(served)
        deadline = time.monotonic() + 30
        while not os.path.exists(opened) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(opened) as f:
            argv = f.read().splitlines()
        self.assertEqual(opened_page(argv, served.secret), served.address)
        # A browser sent on from that page marks its navigation cross-site; it is let in with the secret
        # only, and gets the page, which keeps the secret in its origin's storage: no cookie is set.
        self.assertEqual([sent_on(a)[0] for a in (served.url, served.url + "?token=" + "0" * 64)], [403, 403])
        self.assertTrue(os.path.exists(argv[0]))
        with open(argv[0]) as f:
            onward = html.unescape(re.search(r'url=([^"]*)"', f.read()).group(1))
        status, cookie, page = sent_on(onward)
        self.assertEqual((status, cookie), (200, ""))
        self.assertTrue(is_page(page))
        self.assertFalse(os.path.exists(argv[0]), "the page goes once the browser has had it")
        status, view = get(served, "api/view")
        self.assertEqual((status, view["workflow"]["id"]), (200, "loose"))
        status, out, err = served.interrupt()
        self.assertEqual(status, 130)

    def test_inspect_standalone_serves_the_recorded_run(self):
        expanded = subprocess.run([BINARY, "expand", "one"], cwd=self.project, capture_output=True, text=True)
        plan = json.loads(expanded.stdout)
        plan["plan"] = hashlib.sha256(expanded.stdout.encode()).hexdigest()
        folder = os.path.join(self.project, "runs", "one", "first")
        os.makedirs(folder)
        with open(os.path.join(folder, "plan.json"), "w") as f:
            json.dump(plan, f)
        step = plan["instances"][0]
        events = [("run_started", {"created_at": "2026-01-01T10:00:00.000Z", "name": "first"}),
                  ("node_started", {"id": step["id"], "path": step["path"]}),
                  ("node_failed", {"id": step["id"], "path": step["path"], "error": "no take was good"}),
                  ("run_finished", {"ok": False, "charged_usd": 0})]
        with open(os.path.join(folder, "events.jsonl"), "w") as f:
            for at, (name, members) in enumerate(events):
                record = {"kind": "zu-run-events-v1", "event": name, "invocation_id": "inv-1", "offset_ms": at,
                          "plan": plan["plan"], **members}
                f.write(json.dumps(record, separators=(",", ":")) + "\n")
        served = Served(BINARY, ["inspect", "runs/one/first", "--standalone"], self.project)
        self.assertTrue(served.lines[0].startswith("one  ·  first"), served.lines)
        self.assertIn("failed", served.lines[1])
        self.check_address(served)
        status, run = get(served, "api/run")
        self.assertEqual((status, run["kind"], run["state"]), (200, "zu-viewer-run-v1", "failed"))
        status, snapshot = get(served, "api/snapshot")
        self.assertEqual((status, len(snapshot["events"])), (200, 4))
        self.assertTrue(snapshot["cursor"].startswith("zu1."))
        self.addCleanup(lambda: served.process.poll() is None and served.interrupt())
        self.check_owner_only(served, {"": 200, "api/view": 200, "api/run": 200, "api/snapshot": 200,
                                       "api/layout": 200, "api/events": 200, "api/artifacts/" + "a" * 64: 404,
                                       "api/elsewhere": 404})
        status, out, err = served.interrupt()
        self.assertEqual((status, err), (130, ""))
        self.assertFalse(os.path.exists(os.path.join(folder, "run.lock")))


if __name__ == "__main__":
    BINARY, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]])
