#!/usr/bin/env python3
"""Times the program's allocator hints beside their plain forms, as whole processes held to one core.
Each plain form is the same binary with one C library call turned into a no-op by a small preloaded
library this script compiles (cc), so nothing in the program is switched for the bench:

    mallopt        every mallopt: the planning verbs' heap room is then mapped apart, not cut from the heap
    madvise_small  MADV_HUGEPAGE on blocks under 16 MB: the instance table's room, not the heap room
    madvise        every MADV_HUGEPAGE, the planning verbs' heap room too

Two more, for trees that still make the calls (before the commit that took them out, see
bench/optimisations.md), chosen only by --only: mallopt_start (the process's first two mallopt calls,
main's fixed thresholds then) and malloc_trim (a run's hand-back of free pages before each re-expansion).

The workloads: `plan` of a 100 x 100 matrix of one paid step (10,000 instances), and `run` into a fresh
folder and the resume of that finished folder of 1,000 (--steps) independent `zu/select@1` steps, the stand-in a
peer on a socketpair. The runs of each workload alternate shipped and plain (A B A B ...); the median of
each and of the pair-by-pair ratio plain/shipped is printed with the peak resident memory and the minor
page faults, which do not move with the machine's load. Run it on a Release build:

    bench/allocator_hints_bench.py build/rel/src/cli/zezuv-ud [--runs N] [--cpu N] [--steps N] [--only SHIMS]
"""

import argparse
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli", "e2e"))
from matrix_plan_bench import make_project, write  # noqa: E402
from run_process_bench import selects_workflow  # noqa: E402
from stand_in_peer import Peer  # noqa: E402

SHIMS = {
    "mallopt": "int mallopt(int p, int v) { (void)p; (void)v; return 1; }\n",
    "mallopt_start": (
        "#define _GNU_SOURCE\n#include <dlfcn.h>\n"
        "int mallopt(int p, int v) {\n"
        "  static int skipped;\n"
        "  static int (*real)(int, int);\n"
        "  if (skipped < 2) { ++skipped; return 1; }\n"
        "  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, \"mallopt\");\n"
        "  return real(p, v);\n}\n"),
    "madvise_small": (
        "#define _GNU_SOURCE\n#include <dlfcn.h>\n#include <stddef.h>\n"
        "int madvise(void* a, size_t n, int advice) {\n"
        "  static int (*real)(void*, size_t, int);\n"
        "  if (!real) real = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, \"madvise\");\n"
        "  if (advice == 14 && n < ((size_t)16 << 20)) return 0;\n"  # MADV_HUGEPAGE
        "  return real(a, n, advice);\n}\n"),
    "madvise": (
        "#define _GNU_SOURCE\n#include <dlfcn.h>\n#include <stddef.h>\n"
        "int madvise(void* a, size_t n, int advice) {\n"
        "  static int (*real)(void*, size_t, int);\n"
        "  if (!real) real = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, \"madvise\");\n"
        "  if (advice == 14) return 0;\n"
        "  return real(a, n, advice);\n}\n"),
    "malloc_trim": "#include <stddef.h>\nint malloc_trim(size_t pad) { (void)pad; return 0; }\n",
}


def build_shims(folder):
    paths = {}
    for name, source in SHIMS.items():
        c = os.path.join(folder, name + ".c")
        so = os.path.join(folder, name + ".so")
        write(c, source)
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", so, c, "-ldl"], check=True)
        paths[name] = so
    return paths


def run_once(argv, cwd, env, stand_in):
    """(seconds, peak RSS in MB, minor faults) of one process; raises when it fails."""
    stdin, peer_end = subprocess.DEVNULL, None
    if stand_in:
        peer_end, stdin = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if stand_in:
        stdin.close()
        Peer(peer_end)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if peer_end:
        peer_end.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(argv)} ended with status {os.waitstatus_to_exitcode(status)}")
    return elapsed, usage.ru_maxrss / 1024, usage.ru_minflt


def pairs(make_argv, before, cwd, env, shim, runs, stand_in):
    """Shipped and plain in turn; each run is preceded by `before()` (a fresh folder for a run)."""
    plain_env = dict(env, LD_PRELOAD=shim)
    shipped, plain = [], []
    for i in range(runs + 1):
        for which, e in ((shipped, env), (plain, plain_env)):
            before()
            sample = run_once(make_argv(), cwd, e, stand_in)
            if i:  # the first pair warms the page cache
                which.append(sample)
    ratios = [p[0] / s[0] for s, p in zip(shipped, plain)]

    def summary(samples):
        return {"median_ms": round(statistics.median(s[0] for s in samples) * 1000, 1),
                "peak_mb": round(max(s[1] for s in samples), 1),
                "faults": int(statistics.median(s[2] for s in samples))}
    return summary(shipped), summary(plain), round(statistics.median(ratios), 3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--steps", type=int, default=1000, help="steps of the run and the resume")
    parser.add_argument("--only", default="", help="plain forms to time, comma-separated (all when empty)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    pin = ["taskset", "-c", str(args.cpu)]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "VELTO_ZU_NETWORK": "off",
           "VELTO_ZU_DISABLE_DOTENV": "1"}
    with tempfile.TemporaryDirectory(prefix="zu-bench-") as root:
        shims = build_shims(os.path.join(root, "shims"))
        project = os.path.join(root, "project")
        make_project(project, [10000])
        write(os.path.join(project, "workflows", f"selects-{args.steps}.yaml"), selects_workflow(args.steps))
        env["HOME"] = root
        folder = os.path.join(project, "runs", "bench")
        finished = os.path.join(project, "runs", "finished")

        def fresh():
            subprocess.run(["rm", "-rf", folder], check=True)

        def nothing():
            pass

        run_argv = lambda where: pin + [binary, "run", f"selects-{args.steps}", "--stand-in", "-", "--no-view", "--run", where]
        run_once(run_argv(finished), project, env, True)
        workloads = [
            ("plan 10000", lambda: pin + [binary, "plan", "matrix-10000"], nothing, False),
            (f"run {args.steps}", lambda: run_argv(folder), fresh, True),
            (f"resume {args.steps}", lambda: run_argv(finished), nothing, True),
        ]
        cases = [("mallopt", workloads[:1]), ("madvise_small", workloads[:1]), ("madvise", workloads[:1])]
        if args.only:
            cases += [("mallopt_start", workloads), ("malloc_trim", workloads[1:])]
            cases = [c for c in cases if c[0] in args.only.split(",")]
        print(f"{'plain form':<15}{'workload':<13}{'shipped':>22}{'plain':>22}{'plain/shipped':>15}"
              f"   (cpu {args.cpu}, {args.runs} pairs, load {os.getloadavg()[0]:.1f})")
        for shim, chosen in cases:
            for name, make_argv, before, stand_in in chosen:
                a, b, ratio = pairs(make_argv, before, project, env, shims[shim], args.runs, stand_in)
                cell = lambda r: f"{r['median_ms']:>7} ms {r['peak_mb']:>5} MB {r['faults']:>5}"
                print(f"{shim:<15}{name:<13}{cell(a):>22}{cell(b):>22}{ratio:>15}")
        print(f"(each cell: median wall time, peak RSS, median minor faults; load at the end "
              f"{os.getloadavg()[0]:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
