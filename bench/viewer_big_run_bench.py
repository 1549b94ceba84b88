#!/usr/bin/env python3
"""What a big run costs its page in headless Chromium: for a finished run of N independent `zu/select@1`
steps and one of a step repeated over N items (a deck of N), served by `inspect --standalone`, the time
from navigation to the first cards on the canvas, the main-thread time of opening the deck of N (the
click's own handler and the long tasks that follow it), and what an open tab asks of the server in a
window after it has drawn the run (requests and bytes, given per minute), for the finished run and for
the same run with its end cut off (a run still going, whose polls find nothing new; its copy's lock is
held as a live invocation holds it). The sizes of the
view and snapshot documents are printed beside, since a poll that sees events reads one of them. A
third tab watches a run going on, whose last records are written while it looks: its bytes per poll,
by route, are what a poll that finds something costs. The machine's load (`uptime`) is printed before
and after. Run it on a Release build:

    bench/viewer_big_run_bench.py build/release/src/cli/zezuv-ud [--steps 1000 10000] [--window 10]
"""

import argparse
import fcntl
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "cli", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "viewer", "driver"))
from stand_in_peer import Peer  # noqa: E402
from run_process_bench import for_each_workflow, selects_workflow, write  # noqa: E402
from headless_chromium import start_browser, stop_browser  # noqa: E402

FIRST_CARDS_MS = 1000
DECK_OPEN_MS = 200

# Installed before any page script: the moment the first card is in the page, and every long task.
WATCH = """(() => {
  window.__zuBench = { firstCards: null, longTasks: [] };
  new MutationObserver((_, observer) => {
    if (document.querySelector('.zu-canvas-node')) {
      window.__zuBench.firstCards = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__zuBench.longTasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
})();"""


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def record_run(binary, root, env, workflow, name):
    """Runs the workflow to its end with a stand-in; the run folder."""
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    proc = subprocess.Popen([binary, "run", workflow, "--stand-in", "-", "--run", name], cwd=root, env=env,
                            stdin=theirs, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    theirs.close()
    Peer(mine)
    _, err = proc.communicate(timeout=3600)
    mine.close()
    if proc.returncode != 0:
        raise SystemExit(f"run {workflow} exited {proc.returncode}: {err.decode(errors='replace')}")
    folders = [os.path.join(dirpath) for dirpath, _, files in os.walk(root) if "events.jsonl" in files
               and os.path.basename(dirpath) == os.path.basename(name)]
    if len(folders) != 1:
        raise SystemExit(f"cannot find the run folder of {name}: {folders}")
    return folders[0]


def cut_end(folder, into, held=0):
    """A copy of a finished run without its last record: a run still going, as its page sees it. With
    `held`, that many records before the end are left out too and returned, to be written as the page
    watches."""
    shutil.copytree(folder, into, ignore=shutil.ignore_patterns("run.lock"))
    path = os.path.join(into, "events.jsonl")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if not lines or '"run_finished"' not in lines[-1]:
        raise SystemExit(f"{folder}: the last record is not the run's end")
    kept, back = lines[:len(lines) - 1 - held], lines[len(lines) - 1 - held:-1]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(kept) + "\n")
    return into, back


class Appender(threading.Thread):
    """Writes the held records into the run's log one by one over `seconds`: a run going on."""

    def __init__(self, folder, records, seconds):
        super().__init__(daemon=True)
        self.path, self.records, self.pause = os.path.join(folder, "events.jsonl"), records, seconds / max(1, len(records))
        self.stop = threading.Event()

    def run(self):
        for record in self.records:
            if self.stop.wait(self.pause):
                return
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(record + "\n")


class Viewer:
    """`inspect RUN --standalone` serving one run until SIGINT, on the given cores when given."""

    def __init__(self, binary, folder, env, cores=None):
        pin = ["taskset", "-c", cores] if cores else []
        self.process = subprocess.Popen(pin + [binary, "inspect", folder, "--standalone"], cwd=os.path.dirname(folder),
                                        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        lines = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise SystemExit(f"inspect ended before serving: {lines} {self.process.stderr.read()}")
            lines.append(line.rstrip("\n"))
            if line == "Press Ctrl-C to stop the viewer.\n":
                break
        self.address = lines[-2].strip()
        base, _, query = self.address.partition("?")
        self.base, self.secret = base, dict(urllib.parse.parse_qsl(query))["token"]

    def size(self, route):
        request = urllib.request.Request(self.base + "api/" + route, headers={"Authorization": "Bearer " + self.secret})
        with urllib.request.urlopen(request, timeout=300) as answer:
            return len(answer.read())

    def close(self):
        self.process.send_signal(2)
        try:
            self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()


def api_entries(browser, since):
    return browser.execute_script(
        "return performance.getEntriesByType('resource').filter((e) => e.startTime >= arguments[0] && "
        "new URL(e.name).pathname.includes('/api/')).map((e) => [new URL(e.name).pathname, e.transferSize || e.encodedBodySize, e.startTime])",
        since)


def open_page(browser, viewer, deadline_s=600):
    """Navigates to the viewer; (ms to the first cards, the API requests made until then, ms to the end of
    the view document's answer): what lies between the last two is the page's own work."""
    browser.get("about:blank")
    browser.get(viewer.address)
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        first = browser.execute_script("return window.__zuBench && window.__zuBench.firstCards")
        if first is not None:
            asked = api_entries(browser, 0)
            view = browser.execute_script(
                "return performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname.endsWith('/api/view'))?.responseEnd ?? null")
            return round(first, 1), asked, None if view is None else round(view, 1)
        time.sleep(0.02)
    raise SystemExit("the first cards never showed")


def quiet_traffic(browser, window_s):
    """Requests and bytes the page asks for in window_s seconds after now, given per minute, and the
    requests themselves."""
    now = browser.execute_script("return performance.now()")
    time.sleep(window_s)
    entries = api_entries(browser, now)
    scale = 60 / window_s
    return round(len(entries) * scale, 1), round(sum(e[1] for e in entries) * scale), entries


def per_poll(entries):
    """A poll begins with its events request (or, for a page that asks what changed, that request); the
    bytes of all requests over the polls, by route, and the median time between polls."""
    starts = [e[2] for e in entries if e[0].endswith("/api/events") or e[0].endswith("/api/changes")]
    polls = len(starts)
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    routes = {}
    for path, size, _ in entries:
        route = path.rsplit("/", 1)[1]
        count, total = routes.get(route, (0, 0))
        routes[route] = (count + 1, total + size)
    total = sum(e[1] for e in entries)
    return {"polls": polls, "bytes_per_poll": round(total / polls) if polls else None,
            "poll_interval_ms": round(statistics.median(gaps)) if gaps else None,
            "by_route": {r: {"requests": c, "bytes": b} for r, (c, b) in sorted(routes.items())}}


def open_deck(browser, n):
    """Main-thread ms of opening the deck of n: the click's handler, then the long tasks that follow."""
    badge = f", {n} items"
    found = browser.execute_script(
        "return [...document.querySelectorAll('.zu-deck-badge')].some((b) => (b.getAttribute('aria-label') || '').endsWith(arguments[0]))",
        badge)
    if not found:
        labels = browser.execute_script("return [...document.querySelectorAll('.zu-deck-badge')].map((b) => b.getAttribute('aria-label'))")
        raise SystemExit(f"no deck badge {badge!r}: {labels}")
    started, handler = browser.execute_script("""
      const badge = [...document.querySelectorAll('.zu-deck-badge')].find((b) => (b.getAttribute('aria-label') || '').endsWith(arguments[0]));
      const t = performance.now();
      badge.dispatchEvent(new MouseEvent('click', { bubbles: true }));
      return [t, performance.now() - t];""", badge)
    time.sleep(2.0)
    later = browser.execute_script(
        "return window.__zuBench.longTasks.filter(([s]) => s > arguments[0]).reduce((a, [, d]) => a + d, 0)",
        started + handler)
    cards = browser.execute_script("return document.querySelectorAll('.zu-deck-card').length")
    return round(handler, 1), round(later, 1), cards


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--steps", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--window", type=float, default=10.0, help="seconds an open tab is watched")
    parser.add_argument("--held", type=int, default=40, help="records written while the growing run's tab is watched")
    parser.add_argument("--project", help="a folder to keep the recorded runs in and reuse (made when missing)")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON document")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    scratch = None
    root = args.project
    if root is None:
        scratch = tempfile.mkdtemp(prefix="zu-big-run-bench-")
        root = scratch
    root = os.path.abspath(root)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "VELTO_ZU_NETWORK": "off",
           "VELTO_ZU_DISABLE_DOTENV": "1", "HOME": root}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    before = load()
    figures = {"load_before": before, "sizes": {}}
    browser, profile = start_browser()
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
    try:
        write(os.path.join(root, "ve.veve"), "zu: project/v1\n")
        for n in args.steps:
            write(os.path.join(root, "workflows", f"selects-{n}.yaml"), selects_workflow(n))
            write(os.path.join(root, "workflows", f"each-{n}.yaml"), for_each_workflow(n))
            runs = {}
            for shape in ("selects", "each"):
                name = f"bench/{shape}-{n}"
                kept = [d for d, _, files in os.walk(root) if "events.jsonl" in files and d.endswith(f"{shape}-{n}")
                        and "/going-" not in d]
                runs[shape] = kept[0] if kept else record_run(binary, root, env, f"{shape}-{n}", name)
            going = os.path.join(root, f"going-{n}")
            if not os.path.isdir(going):
                cut_end(runs["selects"], going)
            # A run going on: its last steps' records are written while its page watches. A fresh copy
            # each time, since the records are written into it.
            growing = os.path.join(root, f"growing-{n}")
            shutil.rmtree(growing, ignore_errors=True)
            _, held = cut_end(runs["selects"], growing, held=args.held)
            row = {}
            for label, folder in (("finished", runs["selects"]), ("running", going), ("growing", growing)):
                # A run going on is one whose invocation holds its lock: the copies hold it as one would.
                lock = None
                if label != "finished":
                    lock = open(os.path.join(folder, "run.lock"), "w")
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                viewer = Viewer(binary, folder, env)
                appender = None
                try:
                    if label == "finished":
                        figures["sizes"][n] = {"view_bytes": viewer.size("view"), "snapshot_bytes": viewer.size("snapshot")}
                    first, asked, view_ms = open_page(browser, viewer)
                    if label == "growing":
                        appender = Appender(folder, held, args.window)
                        appender.start()
                    requests, transferred, entries = quiet_traffic(browser, args.window)
                    row[label] = {"first_cards_ms": first, "view_answered_ms": view_ms, "requests_before_first_cards": [a[0].rsplit("/", 1)[1] for a in asked],
                                  "requests_per_minute": requests, "bytes_per_minute": transferred,
                                  "requests_in_window": len(entries), **per_poll(entries)}
                finally:
                    if appender:
                        appender.stop.set()
                        appender.join()
                    viewer.close()
                    if lock:
                        lock.close()
            viewer = Viewer(binary, runs["each"], env)
            try:
                open_page(browser, viewer)
                handler, later, cards = open_deck(browser, n)
                row["deck"] = {"click_ms": handler, "long_tasks_after_ms": later, "main_thread_ms": round(handler + later, 1),
                               "cards_in_page": cards}
            finally:
                viewer.close()
            figures[n] = row
    finally:
        stop_browser(browser, profile)
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    figures["load_after"] = load()
    if args.json:
        print(json.dumps(figures, indent=1))
        return 0
    print(f"load before: {figures['load_before']}")
    for n in args.steps:
        row, sizes = figures[n], figures["sizes"][n]
        print(f"{n} steps: view {sizes['view_bytes']} B, snapshot {sizes['snapshot_bytes']} B")
        for label in ("finished", "running", "growing"):
            r = row[label]
            verdict = "met" if label != "finished" or n > 1000 or r["first_cards_ms"] <= FIRST_CARDS_MS else "MISSED"
            print(f"  {label:8} tab: first cards {r['first_cards_ms']} ms (the view answered at {r['view_answered_ms']} ms) "
                  f"after {r['requests_before_first_cards']} "
                  f"{'(target <= 1000 ms) ' + verdict if label == 'finished' and n <= 1000 else ''}")
            # A finished tab asks only whether a resume made the run live again: no document comes.
            asked_only = r["bytes_per_minute"] <= 1000 * r["requests_per_minute"]
            quiet = " (target: tag asks, no document) " + ("met" if asked_only else "MISSED") if label == "finished" else ""
            print(f"  {label:8} tab after drawing: {r['requests_in_window']} requests in {args.window:g} s{quiet}, "
                  f"{r['requests_per_minute']} requests/min, {r['bytes_per_minute']} B/min, "
                  f"{r['polls']} polls {r['poll_interval_ms']} ms apart, {r['bytes_per_poll']} B per poll, by route {r['by_route']}")
        d = row["deck"]
        verdict = "met" if d["main_thread_ms"] <= DECK_OPEN_MS else "MISSED"
        print(f"  deck of {n}: {d['main_thread_ms']} ms main thread (click {d['click_ms']} ms + long tasks "
              f"{d['long_tasks_after_ms']} ms), {d['cards_in_page']} cards in the page (target <= {DECK_OPEN_MS} ms) {verdict}")
    print(f"load after:  {figures['load_after']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
