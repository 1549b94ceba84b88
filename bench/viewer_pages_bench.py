#!/usr/bin/env python3
"""How much twenty open viewer pages slow a run: `run --stand-in -` of a workflow of independent
`zu/select@1` steps, timed as a whole process (spawn to exit, from wait4), once with its own viewer
served and nobody looking, once with twenty pages polling that viewer the way the web application does
(the page's files, `/api/view` and `/api/snapshot` on load, then `/api/events` a second after the last
poll ended and a snapshot whenever events came, each page on its own kept-alive connection, with the
secret of the printed address as its bearer token). A watched run's time includes the viewer serving
on after the run's end until the polling pages were answered it (at most 2 s). The two
are interleaved and repeated; the medians and the slowdown are reported with the machine's load
(`uptime`) before and after, since a loaded machine moves both. Run it on a Release build:

    bench/viewer_pages_bench.py build/release/src/cli/zezuv-ud [--steps 2000] [--pages 20] [--runs 5]
"""

import argparse
import http.client
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli", "e2e"))
from stand_in_peer import Peer  # noqa: E402
from run_process_bench import selects_workflow, write  # noqa: E402

SLOWDOWN_LIMIT = 0.05
PAGE_FILES = ("/", "/assets/index-C0FZeUbY.js", "/assets/index-Bnr4LiB8.css")
CURSOR = re.compile(rb'"cursor":"([^"]*)"')


class Page(threading.Thread):
    """One open page of a run: what the web application asks, and when. It ends with the server."""

    def __init__(self, host, port, secret, counts):
        super().__init__(daemon=True)
        self.host, self.port, self.secret, self.counts = host, port, secret, counts
        self.start()

    def get(self, connection, path):
        connection.request("GET", path, headers={"Host": f"{self.host}:{self.port}",
                                                 "Authorization": f"Bearer {self.secret}"})
        answer = connection.getresponse()
        body = answer.read()
        self.counts["requests"] += 1
        if answer.status != 200:
            raise OSError(f"{path} answered {answer.status}")
        return body

    def snapshot(self, connection):
        body = self.get(connection, "/api/snapshot")
        self.counts["snapshots"] += 1
        # The snapshot's own cursor is its first member of that name; the events inside carry none.
        return CURSOR.search(body).group(1).decode()

    def run(self):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=30)
        try:
            for path in PAGE_FILES:
                self.get(connection, path)
            self.get(connection, "/api/view")
            cursor = self.snapshot(connection)
            while True:
                time.sleep(1.0)
                query = urllib.parse.urlencode({"after": cursor, "limit": "256"})
                batch = json.loads(self.get(connection, f"/api/events?{query}"))
                cursor = self.snapshot(connection) if batch["events"] else batch["cursor"]
        except (OSError, http.client.HTTPException, ValueError, AttributeError):
            pass  # the run has ended and its viewer with it
        finally:
            connection.close()


def run_once(argv, cwd, env, pages):
    """(seconds, exit status, requests the pages made, snapshots among them, standard error) of one run."""
    peer_end, stdin = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    errors = tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=errors)
    stdin.close()
    Peer(peer_end)  # free steps ask it nothing
    counts = {"requests": 0, "snapshots": 0}
    opened = []

    def read_rows():
        for line in proc.stdout:
            if line.startswith(b"view ") and pages:
                address = urllib.parse.urlsplit(line[4:].strip().decode())
                secret = urllib.parse.parse_qs(address.query)["token"][0]
                opened.extend(Page(address.hostname, address.port, secret, counts) for _ in range(pages))

    reader = threading.Thread(target=read_rows, daemon=True)
    reader.start()
    _, status, _ = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    reader.join(30)
    for page in opened:
        page.join(30)
    peer_end.close()
    errors.seek(0)
    return (elapsed, os.waitstatus_to_exitcode(status), counts["requests"], counts["snapshots"],
            errors.read().decode("utf-8", "replace"))


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--pages", type=int, default=20)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON document")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "VELTO_ZU_NETWORK": "off",
           "VELTO_ZU_DISABLE_DOTENV": "1"}
    before = load()
    samples = {0: [], args.pages: []}
    traffic = []
    with tempfile.TemporaryDirectory(prefix="zu-bench-") as root:
        write(os.path.join(root, "ve.veve"), "zu: project/v1\n")
        write(os.path.join(root, "workflows", "selects.yaml"), selects_workflow(args.steps))
        env["HOME"] = root
        fresh = iter(range(10**9))
        argv = lambda: [binary, "run", f"selects-{args.steps}", "--stand-in", "-", "--run", f"bench-runs/{next(fresh)}"]
        run_once(argv(), root, env, 0)  # warms the page cache; not counted
        for _ in range(args.runs):
            for pages in samples:  # interleaved, so a change of load falls on both
                elapsed, status, requests, snapshots, err = run_once(argv(), root, env, pages)
                if status != 0:
                    print(f"a run with {pages} pages exited {status}: {err.strip()}", file=sys.stderr)
                    return 1
                samples[pages].append(elapsed)
                if pages:
                    traffic.append((requests, snapshots))
    after = load()
    alone, watched = (statistics.median(samples[p]) for p in samples)
    slowdown = watched / alone - 1
    figures = {"steps": args.steps, "pages": args.pages, "runs": args.runs,
               "alone_ms": [round(s * 1000, 1) for s in samples[0]],
               "watched_ms": [round(s * 1000, 1) for s in samples[args.pages]],
               "median_alone_ms": round(alone * 1000, 1), "median_watched_ms": round(watched * 1000, 1),
               "slowdown": round(slowdown, 4), "requests_per_watched_run": statistics.median(t[0] for t in traffic),
               "snapshots_per_watched_run": statistics.median(t[1] for t in traffic),
               "load_before": before, "load_after": after}
    if args.json:
        print(json.dumps(figures, indent=1))
        return 0
    print(f"load before: {before}")
    print(f"run of {args.steps} steps with its viewer, nobody looking: median {figures['median_alone_ms']} ms "
          f"{figures['alone_ms']}")
    print(f"the same with {args.pages} polling pages:        median {figures['median_watched_ms']} ms "
          f"{figures['watched_ms']}")
    print(f"pages made {figures['requests_per_watched_run']} requests a run "
          f"({figures['snapshots_per_watched_run']} snapshots)")
    verdict = "met" if slowdown <= SLOWDOWN_LIMIT else "MISSED"
    print(f"slowdown {slowdown * 100:+.1f}% (target <= {SLOWDOWN_LIMIT * 100:.0f}%)  {verdict}")
    print(f"load after:  {after}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
