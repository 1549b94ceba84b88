#!/usr/bin/env python3
"""Times the built program as a whole process: each scenario is run several times, the median wall
time is reported, and one more run under /usr/bin/time -v gives the peak resident memory.

Scenarios: `--version` from a fresh process, `plan` of a one-step workflow, and `plan` of workflows
whose one step repeats over a matrix of 100, 1,000 and 10,000 combinations, and of workflows that
declare as many steps side by side (all generated into a temporary project). Run it on a Release build:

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
    "plan 10000 steps": (0.26, 100),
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


def steps_workflow(n):
    # n declared steps side by side: the same number of instances without a repeat.
    lines = ["zu: workflow/v1", f"id: steps-{n}", f"title: {n} steps", "steps:"]
    lines += [f"  draw{i}: {{uses: zu/image.generate@1, with: {{prompt: \"tile {i}\"}}}}" for i in range(n)]
    return "\n".join(lines) + "\n"


def make_project(root, sizes):
    # A route for the paid capability, so that the plans price their calls rather than refuse them.
    write(os.path.join(root, "ve.veve"),
          "zu: project/v1\nroutes:\n  image.generate: openai/gpt-image-2.5-sunburst@nq\n")
    write(os.path.join(root, "workflows", "one.yaml"),
          "zu: workflow/v1\nid: one\ntitle: One step\nsteps:\n"
          "  draw: {uses: zu/image.generate@1, with: {prompt: a single picture}}\n")
    for n in sizes:
        write(os.path.join(root, "workflows", f"matrix-{n}.yaml"), matrix_workflow(n))
        write(os.path.join(root, "workflows", f"steps-{n}.yaml"), steps_workflow(n))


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


def planned_instances(binary, workflow, cwd, env):
    """How many instances the plan of `workflow` holds, by the identity view; None when unreadable."""
    proc = subprocess.run([binary, "identity", workflow], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        return len(json.loads(proc.stdout))
    except ValueError:
        return None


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
        scenarios = [("version", [binary, "--version"], args.runs, None),
                     ("plan one step", [binary, "plan", "one"], args.runs, ("one", 1))]
        for n in sizes:
            runs = args.runs if n < 10000 else max(3, args.runs // 3)
            scenarios.append((f"plan {n} instances", [binary, "plan", f"matrix-{n}"], runs, (f"matrix-{n}", n)))
        for n in sizes:
            runs = args.runs if n < 10000 else max(3, args.runs // 3)
            scenarios.append((f"plan {n} steps", [binary, "plan", f"steps-{n}"], runs, (f"steps-{n}", n)))
        for name, argv, runs, expected in scenarios:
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
            if expected:
                # A plan that refused its repeat times the refusal, not the planning of n instances.
                count = planned_instances(binary, expected[0], root, env)
                results[-1]["instances"] = count
                if count != expected[1]:
                    results[-1]["not_measured"] = f"the plan holds {count} of {expected[1]} instances"

    by_name = {r["scenario"]: r for r in results}
    growth = {}
    for family in ("instances", "steps"):
        big, mid = by_name.get(f"plan 10000 {family}"), by_name.get(f"plan 1000 {family}")
        measured = [r for r in (big, mid) if r and "median_ms" in r and "not_measured" not in r]
        if len(measured) == 2 and mid["median_ms"] > 0:
            growth[family] = round(big["median_ms"] / mid["median_ms"], 2)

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
        if "not_measured" in r:
            verdict = "not a measure: " + r["not_measured"]
        elif target:
            seconds, megabytes = target
            ok = r["median_ms"] / 1000 < seconds and (megabytes is None or (r["peak_rss_mb"] or 0) < megabytes)
            verdict = f"< {seconds * 1000:g} ms" + (f", < {megabytes} MB" if megabytes else "") + (
                "  met" if ok else "  MISSED")
        rss = f"{r['peak_rss_mb']:.1f} MB" if r["peak_rss_mb"] is not None else "-"
        print(f"{r['scenario']:<24}{r['median_ms']:>9.2f} ms{r['min_ms']:>9.2f} ms{rss:>12}   {verdict}")
    for family, ratio in growth.items():
        print(f"growth from 1,000 to 10,000 {family}: x{ratio} (linear would be x10)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
