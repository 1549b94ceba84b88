#!/usr/bin/env python3
"""Times the built program as a whole process: each scenario is run several times, the median wall
time is reported, and one more run under /usr/bin/time -v gives the peak resident memory.

Scenarios: `--version` from a fresh process, `plan` of a one-step workflow, and `plan` of workflows
whose one step repeats over a matrix of 100, 1,000 and 10,000 combinations (generated into a
temporary project). Run it on a Release build:

    bench/cli_process_bench.py build/bench/src/cli/zezuv-ud [--runs N] [--json]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

TARGETS = {  # what the program should beat, in seconds and megabytes
    "plan one step": (0.035, None),
    "plan 10000 instances": (0.26, 100),
}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def matrix_workflow(n):
    # n = rows * columns with rows <= columns, both whole.
    rows = int(n ** 0.5)
    while n % rows:
        rows -= 1
    cols = n // rows
    return (
        "zu: workflow/v1\n"
        f"id: matrix-{n}\n"
        f"title: A matrix of {n}\n"
        "steps:\n"
        "  draw:\n"
        "    uses: zu/image.generate@1\n"
        "    matrix:\n"
        f"      row: {json.dumps(list(range(rows)))}\n"
        f"      column: {json.dumps(list(range(cols)))}\n"
        "    with: {prompt: \"tile ${{ matrix.row }} x ${{ matrix.column }}\"}\n"
    )


def make_project(root, sizes):
    write(os.path.join(root, "ve.veve"), "zu: project/v1\n")
    write(os.path.join(root, "workflows", "one.yaml"),
          "zu: workflow/v1\nid: one\ntitle: One step\nsteps:\n"
          "  draw: {uses: zu/image.generate@1, with: {prompt: a single picture}}\n")
    for n in sizes:
        write(os.path.join(root, "workflows", f"matrix-{n}.yaml"), matrix_workflow(n))


def run_once(argv, cwd, env):
    start = time.perf_counter()
    proc = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    return elapsed, proc.returncode, proc.stderr.decode("utf-8", "replace")


def peak_rss_mb(argv, cwd, env):
    if not os.path.exists("/usr/bin/time"):
        return None
    proc = subprocess.run(["/usr/bin/time", "-v"] + argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr.decode("utf-8", "replace"))
    return int(found.group(1)) / 1024 if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=15, help="timed runs per scenario (fewer for the largest)")
    parser.add_argument("--sizes", default="100,1000,10000")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON document")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    sizes = [int(s) for s in args.sizes.split(",") if s]

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "VELTO_ZU_NETWORK": "off"}
    results = []
    with tempfile.TemporaryDirectory(prefix="zu-bench-") as root:
        make_project(root, sizes)
        env["HOME"] = root
        scenarios = [("version", [binary, "--version"], args.runs),
                     ("plan one step", [binary, "plan", "one"], args.runs)]
        for n in sizes:
            runs = args.runs if n < 10000 else max(3, args.runs // 3)
            scenarios.append((f"plan {n} instances", [binary, "plan", f"matrix-{n}"], runs))
        for name, argv, runs in scenarios:
            first = run_once(argv, root, env)  # warms the page cache; not counted
            if first[1] not in (0, 1):
                results.append({"scenario": name, "error": first[2].strip() or f"status {first[1]}"})
                continue
            times = [run_once(argv, root, env)[0] for _ in range(runs)]
            results.append({
                "scenario": name,
                "runs": runs,
                "median_ms": round(statistics.median(times) * 1000, 2),
                "min_ms": round(min(times) * 1000, 2),
                "peak_rss_mb": (lambda m: round(m, 1) if m is not None else None)(peak_rss_mb(argv, root, env)),
            })

    by_name = {r["scenario"]: r for r in results}
    growth = None
    big, mid = by_name.get("plan 10000 instances"), by_name.get("plan 1000 instances")
    if big and mid and "median_ms" in big and "median_ms" in mid and mid["median_ms"] > 0:
        growth = round(big["median_ms"] / mid["median_ms"], 2)

    if args.json:
        print(json.dumps({"results": results, "growth_1000_to_10000": growth}, indent=1))
        return 0
    print(f"{'scenario':<24}{'median':>12}{'min':>12}{'peak RSS':>12}   target")
    for r in results:
        if "error" in r:
            print(f"{r['scenario']:<24}  failed: {r['error']}")
            continue
        target = TARGETS.get(r["scenario"])
        verdict = ""
        if target:
            seconds, megabytes = target
            ok = r["median_ms"] / 1000 < seconds and (megabytes is None or (r["peak_rss_mb"] or 0) < megabytes)
            verdict = f"< {seconds * 1000:g} ms" + (f", < {megabytes} MB" if megabytes else "") + (
                "  met" if ok else "  MISSED")
        rss = f"{r['peak_rss_mb']:.1f} MB" if r["peak_rss_mb"] is not None else "-"
        print(f"{r['scenario']:<24}{r['median_ms']:>9.2f} ms{r['min_ms']:>9.2f} ms{rss:>12}   {verdict}")
    if growth is not None:
        print(f"growth from 1,000 to 10,000 instances: x{growth} (linear would be x10)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
