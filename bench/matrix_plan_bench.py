#!/usr/bin/env python3
"""Times `plan` of a matrix of one paid step as a whole process on one core: 10 x 100 and 100 x 100
combinations (1,000 and 10,000 instances) beside `plan` of one step, the fixed cost every plan pays.
Each figure is the median of several runs under `taskset -c CPU`, with the highest peak resident
memory of the runs (from wait4). The cost of one more instance above the one-step plan is compared
between the sizes (linear growth keeps it level), and, when Snakemake can be had, the 10,000 plan is
set against `snakemake -n` of 10,000 jobs on the same core. Snakemake is installed only here, with
apt-get, when it is missing and --no-snakemake is not given; without it that figure is skipped.
Run it on a Release build:

    bench/matrix_plan_bench.py build/rel/src/cli/zezuv-ud [--runs N] [--cpu N] [--sizes 1000,10000] [--json]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from cli_process_bench import planned_instances  # a plan that refused its matrix would time the refusal

TARGET_SECONDS = 0.2  # plan of 10,000 instances, one core
TARGET_MB = 60
GROWTH_LIMIT = 1.5  # one more instance at the largest size against one more at the smallest
LARGEST = 10000


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def matrix_workflow(n):
    rows, columns = n // 100, 100
    return ("zu: workflow/v1\n"
            f"id: matrix-{n}\n"
            f"title: A matrix of {rows} x {columns}\n"
            "steps:\n"
            "  draw:\n"
            "    uses: zu/image.generate@1\n"
            "    matrix:\n"
            f"      row: {json.dumps(list(range(rows)))}\n"
            f"      column: {json.dumps(list(range(columns)))}\n"
            "    with: {prompt: \"tile ${{ matrix.row }} x ${{ matrix.column }}\"}\n")


def make_project(root, sizes):
    # A route for the paid capability, so that the plans price their calls rather than refuse them.
    write(os.path.join(root, "ve.veve"), "zu: project/v1\nroutes:\n  image.generate: openai/gpt-image-2.5-sunburst@nq\n")
    write(os.path.join(root, "workflows", "one.yaml"),
          "zu: workflow/v1\nid: one\ntitle: One step\nsteps:\n"
          "  draw: {uses: zu/image.generate@1, with: {prompt: a single picture}}\n")
    for n in sizes:
        write(os.path.join(root, "workflows", f"matrix-{n}.yaml"), matrix_workflow(n))


def snakefile(n):
    return (f"N = {n}\n"
            "rule all:\n"
            "    input: expand(\"out/{i}.txt\", i=range(N))\n"
            "rule make:\n"
            "    output: \"out/{i}.txt\"\n"
            "    shell: \"touch {output}\"\n")


def run_once(argv, cwd, env):
    """(seconds, exit status, peak RSS in MB, standard error) of one process."""
    errors = tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=errors)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    errors.seek(0)
    return elapsed, os.waitstatus_to_exitcode(status), usage.ru_maxrss / 1024, errors.read().decode("utf-8", "replace")


def measure(name, argv, cwd, env, runs):
    first = run_once(argv, cwd, env)  # warms the page cache; not counted
    if first[1] != 0:
        return {"scenario": name, "error": first[3].strip().splitlines()[-1:] or [f"status {first[1]}"]}
    samples = [run_once(argv, cwd, env) for _ in range(runs)]
    if any(s[1] != 0 for s in samples):
        return {"scenario": name, "error": ["a later run failed"]}
    times = [s[0] for s in samples]
    return {"scenario": name, "runs": runs, "median_ms": round(statistics.median(times) * 1000, 2),
            "min_ms": round(min(times) * 1000, 2), "peak_rss_mb": round(max(s[2] for s in samples), 1)}


def find_snakemake(allow_install):
    found = shutil.which("snakemake")
    if found or not allow_install:
        return found, None if found else "not installed (--no-snakemake)"
    if not shutil.which("apt-get"):
        return None, "not installed, and there is no apt-get"
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    done = subprocess.run(["apt-get", "install", "-y", "-q", "snakemake"], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    found = shutil.which("snakemake")
    if done.returncode != 0 or not found:
        reason = done.stderr.decode("utf-8", "replace").strip().splitlines()[-1:] or [f"status {done.returncode}"]
        return None, "could not be installed: " + " ".join(reason)
    return found, None


def snakemake_version(binary):
    done = subprocess.run([binary, "--version"], stdin=subprocess.DEVNULL, capture_output=True)
    return done.stdout.decode("utf-8", "replace").strip() or None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpu", type=int, default=2, help="the one core every process is held to")
    parser.add_argument("--sizes", default="1000,10000", help="instances, whole hundreds")
    parser.add_argument("--no-snakemake", action="store_true", help="neither install nor time Snakemake")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON document")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    sizes = sorted(int(s) for s in args.sizes.split(",") if s)
    if any(n < 100 or n % 100 for n in sizes):
        parser.error("--sizes are whole hundreds")
    pin = ["taskset", "-c", str(args.cpu)]

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "VELTO_ZU_NETWORK": "off",
           "VELTO_ZU_DISABLE_DOTENV": "1"}
    results, by_size, snake = [], {}, {}
    with tempfile.TemporaryDirectory(prefix="zu-bench-") as root:
        project = os.path.join(root, "project")
        make_project(project, sizes)
        env["HOME"] = root
        one = measure("plan 1 step", pin + [binary, "plan", "one"], project, env, args.runs)
        results.append(one)
        for n in sizes:
            r = measure(f"plan {n} instances", pin + [binary, "plan", f"matrix-{n}"], project, env, args.runs)
            count = planned_instances(binary, f"matrix-{n}", project, env)
            if count != n:
                r["not_measured"] = f"the plan holds {count} of {n} instances"
            results.append(r)
            by_size[n] = r

        if args.no_snakemake:
            snake = {"skipped": "--no-snakemake"}
        else:
            found, why = find_snakemake(True)
            if not found:
                snake = {"skipped": "snakemake " + why}
            else:
                jobs = os.path.join(root, "snakemake")
                write(os.path.join(jobs, "Snakefile"), snakefile(LARGEST))
                snake_env = dict(env, HOME=root, XDG_CACHE_HOME=os.path.join(root, "cache"))
                r = measure(f"snakemake -n {LARGEST} jobs", pin + [found, "-n", "--cores", "1", "--quiet"], jobs,
                            snake_env, args.runs)
                r["version"] = snakemake_version(found)
                results.append(r)
                snake = r

    per_instance = {}
    if "median_ms" in one:
        for n, r in by_size.items():
            if "median_ms" in r:
                per_instance[n] = {"us": round((r["median_ms"] - one["median_ms"]) * 1000 / n, 2),
                                   "kb": round((r["peak_rss_mb"] - one["peak_rss_mb"]) * 1024 / n, 3)}
    growth = {}
    measured = sorted(per_instance)
    if len(measured) > 1 and per_instance[measured[0]]["us"] > 0:
        small, large = per_instance[measured[0]], per_instance[measured[-1]]
        growth = {"between": f"{measured[0]}-{measured[-1]}", "time": round(large["us"] / small["us"], 2)}
        if small["kb"] > 0:
            growth["rss"] = round(large["kb"] / small["kb"], 2)
    against_snakemake = None
    largest = by_size.get(LARGEST)
    if largest and "median_ms" in largest and "median_ms" in snake:
        against_snakemake = round(largest["median_ms"] / snake["median_ms"], 3)

    if args.json:
        print(json.dumps({"cpu": args.cpu, "results": results, "per_instance_above_one_step": per_instance,
                          "growth": growth, "against_snakemake": against_snakemake,
                          "snakemake": snake.get("skipped") or snake.get("version")}, indent=1))
        return 0
    print(f"{'scenario':<28}{'median':>12}{'min':>12}{'peak RSS':>12}   (cpu {args.cpu})")
    for r in results:
        if "error" in r:
            print(f"{r['scenario']:<28}  failed: {' '.join(r['error'])}")
            continue
        verdict = ""
        if "not_measured" in r:
            verdict = "   not a measure: " + r["not_measured"]
        elif r is largest:
            met = r["median_ms"] / 1000 <= TARGET_SECONDS and r["peak_rss_mb"] <= TARGET_MB
            verdict = f"   target <= {TARGET_SECONDS * 1000:g} ms, <= {TARGET_MB} MB: " + ("met" if met else "MISSED")
        print(f"{r['scenario']:<28}{r['median_ms']:>9.2f} ms{r['min_ms']:>9.2f} ms{r['peak_rss_mb']:>9.1f} MB{verdict}")
    for n, cost in per_instance.items():
        print(f"one instance above a one-step plan at {n}: {cost['us']:.2f} us, {cost['kb']:.3f} KB")
    if growth:
        verdict = "linear" if growth["time"] <= GROWTH_LIMIT else "MISSED: grows faster than linear"
        print(f"one instance's time at {measured[-1]} against {measured[0]}: x{growth['time']} "
              f"(<= x{GROWTH_LIMIT}: {verdict})" + (f", memory x{growth['rss']}" if "rss" in growth else ""))
    if against_snakemake is not None:
        print(f"plan of {LARGEST} instances against {snake.get('version') or 'snakemake'} -n of {LARGEST} jobs: "
              f"x{against_snakemake}")
    elif "skipped" in snake:
        print(f"snakemake: skipped, {snake['skipped']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
