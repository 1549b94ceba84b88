"""Headless Chromium over the served viewer: what a person sees of a plan, a finished run, the project
index and a title that holds markup. Runs under Debian's own python3 with its Selenium and chromedriver;
a missing browser fails the test, it never skips. Screenshots are kept in the artifacts folder."""

import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as missing:  # never a skip: the browser tests are part of the suite
    print(f"browser tests need python3-selenium: {missing}", file=sys.stderr)
    sys.exit(1)

ARGS = None
WAIT = 30

# Installed before any page script runs: every console error, uncaught error and CSP violation.
LISTENER = """(() => {
  const problems = [];
  window.__zuProblems = problems;
  document.addEventListener('securitypolicyviolation', (e) => problems.push(`csp ${e.violatedDirective} ${e.blockedURI}`));
  window.addEventListener('error', (e) => problems.push(`error ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => problems.push(`rejection ${String(e.reason)}`));
  const original = console.error;
  console.error = (...args) => { problems.push(`console ${args.join(' ')}`); original.apply(console, args); };
})();"""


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


def write_finished_run(folder, plan):
    """A run of the plan whose every step succeeded and whose workflow output is a picture. A recorded
    plan carries its digest, which every event names."""
    plan = dict(plan)
    plan.setdefault("plan", hashlib.sha256(json.dumps(plan, sort_keys=True).encode()).hexdigest())
    os.makedirs(os.path.join(folder, "outputs"), exist_ok=True)
    with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as f:
        json.dump(plan, f)
    picture = png_bytes()
    with open(os.path.join(folder, "outputs", "poster.png"), "wb") as f:
        f.write(picture)
    marker = {"file": {"digest": hashlib.sha256(picture).hexdigest(), "kind": "image/png", "name": "poster.png", "size": len(picture)}}
    events = [event(plan, "run_started", 0, created_at="2026-03-01T09:30:05.000Z", name="finished")]
    for i, instance in enumerate(plan.get("instances", [])):
        events.append(event(plan, "node_started", 10 + i, id=instance["id"]))
        events.append(event(plan, "node_finished", 20 + i, id=instance["id"], outputs={}))
    events.append(event(plan, "run_finished", 100, ok=True, outputs={"poster": marker}))
    with open(os.path.join(folder, "events.jsonl"), "w", encoding="utf-8") as f:
        for e in events:
            f.write(json.dumps(e, separators=(",", ":")) + "\n")


class Served:
    """The test driver serving one target until its standard input closes."""

    def __init__(self, mode, target):
        self.process = subprocess.Popen([ARGS.driver, mode, target], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("url "):
            self.process.kill()
            raise AssertionError(f"the driver did not serve {target}: {line!r} {self.process.stderr.read()}")
        self.url = line[4:].strip()

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise


class ViewerInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("/usr/bin/chromedriver", "/usr/bin/chromium"):
            if not os.access(tool, os.X_OK):
                raise AssertionError(f"browser tests need {tool} (Debian's chromium and chromium-driver)")
        cls.profile = tempfile.mkdtemp(prefix="zu-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--no-first-run", "--disable-extensions",
                     f"--user-data-dir={cls.profile}",
                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
            options.add_argument(flag)
        cls.browser = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
        cls.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": LISTENER})
        os.makedirs(ARGS.artifacts, exist_ok=True)
        cls.scratch = tempfile.mkdtemp(prefix="zu-browser-")

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def open(self, served, name):
        self.addCleanup(served.close)
        self.name = name
        self.browser.get(served.url)

    def wait_for(self, condition, what):
        try:
            return WebDriverWait(self.browser, WAIT).until(lambda b: condition(b))
        except Exception:
            self.shot("failed")
            raise AssertionError(f"{self.name}: {what} never showed; the page reads: {self.page_text()[:2000]!r}")

    def page_text(self):
        return self.browser.execute_script("return document.body ? document.body.innerText : ''")

    def shot(self, suffix=""):
        self.browser.save_screenshot(os.path.join(ARGS.artifacts, f"{self.name}{'-' + suffix if suffix else ''}.png"))

    def assert_no_problems(self):
        problems = self.browser.execute_script("return window.__zuProblems || ['the listener was not installed']")
        self.assertEqual(problems, [], f"{self.name}: console errors or CSP violations")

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
        self.shot()
        self.assert_no_problems()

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
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
