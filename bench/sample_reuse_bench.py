#!/usr/bin/env python3
"""Times a run of the sample project that reuses every result, as a whole process: `run WORKFLOW --stand-in
stand_ins/sketch.py#answer --no-view` in a copy of examples/sample whose store a first run filled, each run
into a new dated folder. With two binaries (a build before a change and one after it), each works in a copy
of its own and the runs are taken in turn, A B A B, so a machine whose speed drifts weighs on both alike;
the medians, minimums and the ratio of the medians are printed. Run it on Release builds, pinned to the
cores kept for timing:

    taskset -c 12-14 bench/sample_reuse_bench.py SAMPLE BINARY [BINARY_B] [--runs N] [--workflow tiles]

VELTO_ZU_PYTHON names a Python that has the velto package (the sample's stand-in runs in a node host).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(binary, project, env, workflow):
    start = time.perf_counter()
    done = subprocess.run([binary, "run", workflow, "--stand-in", "stand_ins/sketch.py#answer", "--no-view"],
                          cwd=project, env=env, stdin=subprocess.DEVNULL, capture_output=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{binary} ended with status {done.returncode}:\n{done.stdout.decode()}{done.stderr.decode()}")
    return elapsed, done.stdout.decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sample")
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--workflow", default="tiles")
    args = parser.parse_args()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "VELTO_ZU_NETWORK": "off",
           "VELTO_ZU_DISABLE_DOTENV": "1"}
    if "VELTO_ZU_PYTHON" in os.environ:
        env["VELTO_ZU_PYTHON"] = os.environ["VELTO_ZU_PYTHON"]
    with tempfile.TemporaryDirectory(prefix="zu-sample-bench-") as root:
        env["HOME"] = root
        projects = []
        for i, binary in enumerate(args.binaries):
            project = os.path.join(root, f"sample-{i}")
            shutil.copytree(args.sample, project, ignore=shutil.ignore_patterns(".venv", ".zu", "runs", "__pycache__"))
            run_once(os.path.abspath(binary), project, env, args.workflow)  # fills the store
            _, out = run_once(os.path.abspath(binary), project, env, args.workflow)  # warms the page cache
            cached = [line for line in out.splitlines() if line.startswith("cached")]
            projects.append((os.path.abspath(binary), project, cached[0] if cached else "cached ?"))
        times = [[] for _ in projects]
        for _ in range(args.runs):
            for i, (binary, project, _) in enumerate(projects):
                times[i].append(run_once(binary, project, env, args.workflow)[0])
    medians = [statistics.median(t) for t in times]
    for (binary, _, cached), t, median in zip(projects, times, medians):
        print(f"{binary}: {args.workflow}, {cached.split(None, 1)[-1]}: median {median * 1000:.1f} ms, "
              f"min {min(t) * 1000:.1f} ms, max {max(t) * 1000:.1f} ms over {len(t)} runs")
    if len(medians) == 2:
        pairs = sorted(b / a for a, b in zip(times[0], times[1]))
        print(f"B / A: median of the medians {medians[1] / medians[0]:.3f}, pair by pair median "
              f"{statistics.median(pairs):.3f} (min {pairs[0]:.3f}, max {pairs[-1]:.3f})")


if __name__ == "__main__":
    main()
