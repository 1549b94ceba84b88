#!/usr/bin/env python3
"""What a run's big file costs the viewer's answers: a run whose one step copied a file of SIZE MB into
its folder (`zu/files.copy@1`), served by `inspect --standalone` of each binary given, timed over one kept-alive
connection: the run's document (`/api/view`), the snapshot, a HEAD of the file and a 10-byte range of
it. Each request is asked once before it is timed (the first answer may hash the file), then ROUNDS
times; the minimum, median and maximum are printed per binary side by side, with the machine's load
(`uptime`) before and after. The viewer is pinned to one core and the client to another. Run it on
Release builds, under Debian's python3 (with Selenium, as the big-run bench it borrows from) and with
VELTO_ZU_PYTHON naming a Python that has the velto package:

    bench/viewer_artifact_bench.py BEFORE AFTER [--size 300] [--rounds 15] [--cpus 12,13]
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from viewer_big_run_bench import Viewer  # noqa: E402

RANGE_TARGET_MS = 20


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def make_run(binary, root, size_mb, env):
    """A project whose workflow copies inputs/big.bin, and its finished run folder."""
    os.makedirs(os.path.join(root, "workflows"), exist_ok=True)
    os.makedirs(os.path.join(root, "inputs"), exist_ok=True)
    with open(os.path.join(root, "ve.veve"), "w") as f:
        f.write("zu: project/v1\n")
    with open(os.path.join(root, "workflows", "copy.yaml"), "w") as f:
        f.write("zu: workflow/v1\nid: copy\ntitle: A big copy\nsteps:\n"
                "  big: {uses: zu/files.copy@1, with: {file: ./inputs/big.bin}}\n")
    chunk = os.urandom(1 << 20)
    with open(os.path.join(root, "inputs", "big.bin"), "wb") as f:
        for _ in range(size_mb):
            f.write(chunk)
    done = subprocess.run([binary, "run", "copy", "--run", "big", "--no-view"], cwd=root, env=env,
                          capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        raise SystemExit(f"the run failed: {done.stdout} {done.stderr}")
    return os.path.join(root, "big")


def time_requests(viewer, rounds):
    port = urllib.parse.urlsplit(viewer.base).port
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Authorization": "Bearer " + viewer.secret, "Host": f"127.0.0.1:{port}"}

    def ask(method, path, extra=None):
        connection.request(method, path, headers={**headers, **(extra or {})})
        answer = connection.getresponse()
        body = answer.read()
        return answer.status, body

    status, body = ask("GET", "/api/view")
    artifact = max(json.loads(body)["artifacts"], key=lambda a: a["size"])
    if not artifact["available"]:
        raise SystemExit("the big file is not available in the run folder")
    picture = artifact["url"]
    cases = {
        "view": ("GET", "/api/view", None),
        "snapshot": ("GET", "/api/snapshot", None),
        "head": ("HEAD", picture, None),
        "range 10 B": ("GET", picture, {"Range": "bytes=0-9"}),
    }
    figures = {}
    for name, (method, path, extra) in cases.items():
        ask(method, path, extra)
        times = []
        for _ in range(rounds):
            started = time.perf_counter()
            status, _ = ask(method, path, extra)
            times.append((time.perf_counter() - started) * 1000)
            if status not in (200, 206):
                raise SystemExit(f"{name} answered {status}")
        figures[name] = (min(times), statistics.median(times), max(times))
    connection.close()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--size", type=int, default=300, help="MB of the run's file")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--cpus", default="12,13", help="the viewer's core and the client's")
    args = parser.parse_args()
    viewer_cpu, client_cpu = args.cpus.split(",")
    os.sched_setaffinity(0, {int(client_cpu)})
    root = tempfile.mkdtemp(prefix="zu-artifact-bench-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": root,
           "VELTO_ZU_DISABLE_DOTENV": "1", "VELTO_ZU_NETWORK": "off"}
    # The copy runs on the project's node host, which needs a Python with the velto package.
    if "VELTO_ZU_PYTHON" in os.environ:
        env["VELTO_ZU_PYTHON"] = os.environ["VELTO_ZU_PYTHON"]
    try:
        print(f"load before: {load()}")
        folder = make_run(os.path.abspath(args.binaries[-1]), root, args.size, env)
        results = {}
        for binary in args.binaries:
            viewer = Viewer(os.path.abspath(binary), folder, env, viewer_cpu)
            try:
                results[binary] = time_requests(viewer, args.rounds)
            finally:
                viewer.close()
        print(f"a run with one {args.size} MB file, {args.rounds} rounds, ms min / median / max:")
        for k, b in enumerate(args.binaries, 1):
            print(f"  [{k}] {b}")
        print(f"  {'':12}" + "".join(f"{'[%d]' % k:>28}" for k in range(1, len(args.binaries) + 1)))
        for name in next(iter(results.values())):
            row = "".join(f"{'%.1f / %.1f / %.1f' % results[b][name]:>28}" for b in args.binaries)
            print(f"  {name:12}{row}")
        last = results[args.binaries[-1]]["range 10 B"][1]
        print(f"range request of the last binary: median {last:.1f} ms (target <= {RANGE_TARGET_MS} ms) "
              f"{'met' if last <= RANGE_TARGET_MS else 'MISSED'}")
        print(f"load after:  {load()}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
