#!/usr/bin/env python3
"""Times `run --stand-in - --no-view` as a whole process: workflows of 1, 100 and 10,000 independent
`zu/select@1` steps and of one such step repeated by `for_each` over 10,000 items, each run into a
fresh folder and resumed once finished with a stand-in peer on a socketpair as standard input (it
answers initialize and shutdown; free steps ask it nothing). The median of several runs is reported
with the highest peak resident memory of the runs (from wait4), beside `plan` of the same workflow as
the yardstick; the plan, run and resume of a workflow are run in turn. For one step the run's fsyncs
and process spawns are counted (strace) and timed alone, to show how much of it durability and spawning take. Run it on a Release build:

    bench/run_process_bench.py build/release/src/cli/zezuv-ud [--runs N] [--sizes 1,100,10000] [--each-sizes 10000] [--json]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli", "e2e"))
from stand_in_peer import Peer  # noqa: E402

GROWTH_LIMIT = 1.5  # the per-step cost at the largest size against the one at 100
AGAINST_PLAN_LIMIT = 1.5  # a run's and its resume's peak memory, and the resume's time, against plan's


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def selects_workflow(n):
    lines = ["zu: workflow/v1", f"id: selects-{n}", f"title: {n} selects", "steps:"]
    lines += [f"  s{i}: {{uses: zu/select@1, with: {{first_of: [\"v{i}\"]}}}}" for i in range(n)]
    return "\n".join(lines) + "\n"


def for_each_workflow(n):
    """One `zu/select@1` step repeated over a literal list of N items."""
    items = ", ".join(f'"v{i}"' for i in range(n))
    return (f"zu: workflow/v1\nid: each-{n}\ntitle: {n} items\nsteps:\n"
            f"  each:\n    uses: zu/select@1\n    for_each: [{items}]\n"
            f"    with: {{first_of: [\"${{{{ item }}}}\"]}}\n")


SHAPES = {"selects": selects_workflow, "each": for_each_workflow}


def run_once(argv, cwd, env, stand_in):
    """(seconds, exit status, peak RSS in MB, standard error) of one process."""
    stdin, peer_end = subprocess.DEVNULL, None
    if stand_in:
        peer_end, stdin = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    errors = tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.DEVNULL, stderr=errors)
    if stand_in:
        stdin.close()
        Peer(peer_end)  # free steps ask it nothing
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if peer_end:
        peer_end.close()
    errors.seek(0)
    return elapsed, proc.returncode, usage.ru_maxrss / 1024, errors.read().decode("utf-8", "replace")


def measure(scenarios, cwd, env, runs):
    """Results of (name, make_argv, stand_in) scenarios, their runs taken in turn, so that a machine whose
    speed drifts weighs on each alike."""
    results, samples, firsts = {}, {}, {}
    for name, make_argv, stand_in in scenarios:
        first = run_once(make_argv(), cwd, env, stand_in)  # warms the page cache; not counted
        if first[1] not in (0, 1):
            results[name] = {"scenario": name, "error": first[3].strip().splitlines()[-1:] or [f"status {first[1]}"]}
        firsts[name], samples[name] = first, []
    for _ in range(runs):
        for name, make_argv, stand_in in scenarios:
            if name not in results:
                samples[name].append(run_once(make_argv(), cwd, env, stand_in))
    out = []
    for name, _, _ in scenarios:
        if name in results:
            out.append(results[name])
            continue
        if any(s[1] != firsts[name][1] for s in samples[name]):
            out.append({"scenario": name, "error": ["the status changed between runs"]})
            continue
        times = [s[0] for s in samples[name]]
        out.append({"scenario": name, "runs": runs, "status": firsts[name][1],
                    "median_ms": round(statistics.median(times) * 1000, 2), "min_ms": round(min(times) * 1000, 2),
                    "peak_rss_mb": round(max(s[2] for s in samples[name]), 1)})
    return out


def count_syscalls(argv, cwd, env):
    """fsyncs, process spawns (execve after the program's own) and threads of one stand-in run."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile(prefix="zu-strace-") as log:
        wrapped = ["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,sync_file_range,execve,clone,clone3,vfork",
                   "-o", log.name] + argv
        _, status, _, _ = run_once(wrapped, cwd, env, True)
        text = open(log.name, encoding="utf-8", errors="replace").read().splitlines()
    calls = lambda names: [l for l in text if any(f" {n}(" in l or l.split(" ", 1)[-1].startswith(n + "(")
                                                  for n in names)]
    clones = calls(["clone", "clone3"])
    threads = [l for l in clones if "CLONE_THREAD" in l]
    return {"status": status, "fsyncs": len(calls(["fsync", "fdatasync", "sync_file_range"])),
            "spawns": max(0, len(calls(["execve"])) - 1) + len(calls(["vfork"])),
            "processes_cloned": len(clones) - len(threads), "threads": len(threads)}


def fsyncs_alone(folder, count, repeat):
    """Median seconds of COUNT small writes each made durable (file fsync, rename, folder fsync)."""
    os.makedirs(folder, exist_ok=True)
    times = []
    for r in range(repeat):
        start = time.perf_counter()
        for i in range(count):
            path = os.path.join(folder, f"f{r}-{i}")
            fd = os.open(path + ".part", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, b"x" * 512)
            os.fsync(fd)
            os.close(fd)
            os.rename(path + ".part", path)
            dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(dfd)
            os.close(dfd)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def spawns_alone(count, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(count):
            pid = os.posix_spawn("/bin/true", ["true"], os.environ)
            os.waitpid(pid, 0)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="1,100,10000")
    parser.add_argument("--each-sizes", default="10000", help="items of the one for_each step")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON document")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    sizes = [int(s) for s in args.sizes.split(",") if s]
    each_sizes = [int(s) for s in args.each_sizes.split(",") if s]

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "VELTO_ZU_NETWORK": "off",
           "VELTO_ZU_DISABLE_DOTENV": "1"}
    results, by_size, syscalls, against_plan = [], {}, None, {}
    with tempfile.TemporaryDirectory(prefix="zu-bench-") as root:
        write(os.path.join(root, "ve.veve"), "zu: project/v1\n")
        cases = [("selects", n) for n in sizes] + [("each", n) for n in each_sizes]
        for shape, n in cases:
            write(os.path.join(root, "workflows", f"{shape}-{n}.yaml"), SHAPES[shape](n))
        env["HOME"] = root
        fresh = iter(range(10**9))
        for shape, n in cases:
            name = f"{shape}-{n}"
            label = str(n) if shape == "selects" else name
            # The resume of a finished run: the same folder run again, nothing left to do.
            plan, run, resume = measure([
                (f"plan {label}", lambda: [binary, "plan", name], False),
                (f"run {label}", lambda: [binary, "run", name, "--stand-in", "-", "--no-view", "--run",
                                          f"bench-runs/{name}-{next(fresh)}"], True),
                (f"resume {label}", lambda: [binary, "run", name, "--stand-in", "-", "--no-view", "--run",
                                             f"bench-runs/{name}-finished"], True)], root, env, args.runs)
            results += [plan, run, resume]
            if shape == "selects":
                by_size[n] = (plan, run)
            if all("median_ms" in r for r in (plan, run, resume)):
                against_plan[label] = {"run_rss": round(run["peak_rss_mb"] / plan["peak_rss_mb"], 2),
                                       "resume_rss": round(resume["peak_rss_mb"] / plan["peak_rss_mb"], 2),
                                       "resume_time": round(resume["median_ms"] / plan["median_ms"], 2),
                                       "resume_time_min": round(resume["min_ms"] / plan["min_ms"], 2)}
        if 1 in sizes:
            syscalls = count_syscalls([binary, "run", "selects-1", "--stand-in", "-", "--no-view", "--run",
                                       "bench-runs/strace"], root, env)
            if syscalls:
                syscalls["fsyncs_alone_ms"] = round(fsyncs_alone(os.path.join(root, "durable"), syscalls["fsyncs"],
                                                                 args.runs) * 1000, 2)
                syscalls["spawns_alone_ms"] = round(spawns_alone(syscalls["spawns"], args.runs) * 1000, 2)

    per_step = {}
    for n, (plan, run) in by_size.items():
        if "median_ms" in plan and "median_ms" in run:
            per_step[n] = {"ms": round((run["median_ms"] - plan["median_ms"]) / n, 4),
                           "kb": round((run["peak_rss_mb"] - plan["peak_rss_mb"]) * 1024 / n, 3)}
    # What one more step adds between two sizes, the fixed cost of a run (and of a plan) taken out.
    marginal = {}
    measured = sorted(per_step)
    for small, large in zip(measured, measured[1:]):
        (plan_s, run_s), (plan_l, run_l) = by_size[small], by_size[large]
        added = large - small
        marginal[f"{small}-{large}"] = {
            "ms": round(((run_l["median_ms"] - run_s["median_ms"]) - (plan_l["median_ms"] - plan_s["median_ms"]))
                        / added, 4),
            "kb": round(((run_l["peak_rss_mb"] - run_s["peak_rss_mb"]) - (plan_l["peak_rss_mb"] - plan_s["peak_rss_mb"]))
                        * 1024 / added, 3)}
    growth = {}
    if 100 in per_step and len(per_step) > 1:
        largest = max(per_step)
        if largest != 100 and per_step[100]["ms"] > 0:
            growth["time"] = round(per_step[largest]["ms"] / per_step[100]["ms"], 2)
        if largest != 100 and per_step[100]["kb"] > 0:
            growth["rss"] = round(per_step[largest]["kb"] / per_step[100]["kb"], 2)

    if args.json:
        print(json.dumps({"results": results, "per_step_above_plan": per_step, "per_added_step": marginal,
                          "growth_to_largest": growth, "against_plan": against_plan,
                          "one_step_syscalls": syscalls}, indent=1))
        return 0
    print(f"{'scenario':<14}{'median':>12}{'min':>12}{'peak RSS':>12}")
    for r in results:
        if "error" in r:
            print(f"{r['scenario']:<14}  failed: {' '.join(r['error'])}")
            continue
        print(f"{r['scenario']:<14}{r['median_ms']:>9.2f} ms{r['min_ms']:>9.2f} ms{r['peak_rss_mb']:>9.1f} MB")
    for n, cost in per_step.items():
        print(f"per step above plan at {n}: {cost['ms']:.4f} ms, {cost['kb']:.3f} KB")
    for between, cost in marginal.items():
        print(f"per added step, {between}: {cost['ms']:.4f} ms, {cost['kb']:.3f} KB")
    for n, ratios in against_plan.items():
        print(f"at {n}, against plan: run peak x{ratios['run_rss']}, resume peak x{ratios['resume_rss']}, "
              f"resume time x{ratios['resume_time']} (of the minimums x{ratios['resume_time_min']}) "
              f"(targets <= x{AGAINST_PLAN_LIMIT})")
    for what, ratio in growth.items():
        verdict = "met" if ratio <= GROWTH_LIMIT else "MISSED"
        print(f"{what} per step, {max(per_step)} against 100: x{ratio} (target <= x{GROWTH_LIMIT})  {verdict}")
    if syscalls:
        print(f"one step: {syscalls['fsyncs']} fsyncs ({syscalls['fsyncs_alone_ms']:.2f} ms alone), "
              f"{syscalls['spawns']} spawns ({syscalls['spawns_alone_ms']:.2f} ms alone), "
              f"{syscalls['threads']} threads")
    return 0


if __name__ == "__main__":
    sys.exit(main())
