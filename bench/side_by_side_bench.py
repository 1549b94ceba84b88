#!/usr/bin/env python3
"""Times two builds of the program side by side, as whole processes held to one core: `plan` of one step
and of matrices of 1,000, 10,000 and 20,000 instances (the last two matrices of 10,000), `run` of 1,000
(--steps) independent `zu/select@1` steps into a fresh folder, the resume of a finished one (nothing left
to do) and, with --chain, a run of steps that each need the one before; the stand-in is a peer on a
socketpair. The runs of each workload alternate A and B (A B A B ...), the first pair not counted; each
side's median and peak resident memory are printed with the median of the ratios A/B taken pair by
pair, which holds when the machine's speed drifts. The per-instance cost of each side's plans above its
one-step plan is compared between 1,000 and 20,000 (linear keeps it level).

    bench/side_by_side_bench.py A B [--runs N] [--cpu 12] [--a-env N=V ...] [--b-env N=V ...]
                                [--steps N] [--chain N] [--only WORDS]

B may be the same binary as A with an environment of its own (--b-env), to time a plain form that a
preloaded library or a variable chooses. Run it on Release builds.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli", "e2e"))
from allocator_hints_bench import run_once  # noqa: E402  (seconds, peak MB, faults); raises on failure
from matrix_plan_bench import matrix_workflow, write  # noqa: E402
from run_process_bench import selects_workflow  # noqa: E402

GROWTH_LIMIT = 1.5


def two_matrices(n):
    """Two steps of n // 2 instances each, for a plan past the largest matrix one step may have; their
    prompts differ, so no two instances make the same thing."""
    half = matrix_workflow(n // 2).split("steps:\n", 1)[1]
    return (f"zu: workflow/v1\nid: matrix-{n}\ntitle: Two matrices of {n // 2}\nsteps:\n" + half +
            half.replace("  draw:", "  again:", 1).replace('"tile ', '"another tile ', 1))


def make_project(root):
    write(os.path.join(root, "ve.veve"), "zu: project/v1\nroutes:\n  image.generate: openai/gpt-image-2.5-sunburst@nq\n")
    write(os.path.join(root, "workflows", "one.yaml"),
          "zu: workflow/v1\nid: one\ntitle: One step\nsteps:\n"
          "  draw: {uses: zu/image.generate@1, with: {prompt: a single picture}}\n")
    for n in (1000, 10000):
        write(os.path.join(root, "workflows", f"matrix-{n}.yaml"), matrix_workflow(n))
    write(os.path.join(root, "workflows", "matrix-20000.yaml"), two_matrices(20000))


def make_selects(root, steps):
    write(os.path.join(root, "workflows", f"selects-{steps}.yaml"), selects_workflow(steps))


def chain_workflow(n):
    """N `zu/select@1` steps, each needing the one before: a run makes a pass of its loop for each."""
    lines = ["zu: workflow/v1", f"id: chain-{n}", f"title: {n} in a chain", "steps:",
             '  s0: {uses: zu/select@1, with: {first_of: ["v0"]}}']
    lines += [f'  s{i}: {{uses: zu/select@1, needs: [s{i - 1}], with: {{first_of: ["v{i}"]}}}}' for i in range(1, n)]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--cpu", default="12", help="the cores every process is held to (12, or 12,13)")
    parser.add_argument("--a-env", action="append", default=[], help="NAME=VALUE added to A's environment")
    parser.add_argument("--b-env", action="append", default=[], help="NAME=VALUE added to B's environment")
    parser.add_argument("--steps", type=int, default=1000, help="steps of the run and the resume")
    parser.add_argument("--chain", type=int, default=0, help="also a run of this many steps in a chain")
    parser.add_argument("--only", default="", help="workloads whose names hold one of these words (comma-separated)")
    args = parser.parse_args()
    binaries = {"A": os.path.abspath(args.a), "B": os.path.abspath(args.b)}
    pin = ["taskset", "-c", str(args.cpu)]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "VELTO_ZU_NETWORK": "off",
           "VELTO_ZU_DISABLE_DOTENV": "1"}
    with tempfile.TemporaryDirectory(prefix="zu-bench-") as root:
        project = os.path.join(root, "project")
        make_project(project)
        make_selects(project, args.steps)
        if args.chain:
            write(os.path.join(project, "workflows", f"chain-{args.chain}.yaml"), chain_workflow(args.chain))
        env["HOME"] = root
        envs = {"A": dict(env, **dict(e.split("=", 1) for e in args.a_env)), "B": dict(env, **dict(e.split("=", 1) for e in args.b_env))}
        fresh = os.path.join(project, "runs", "fresh")

        def run_argv(side, where):
            return pin + [binaries[side], "run", f"selects-{args.steps}", "--stand-in", "-", "--no-view", "--run", where]

        for side in "AB":  # each side resumes a folder it finished itself
            run_once(run_argv(side, os.path.join(project, "runs", f"finished-{side}")), project, envs[side], True)

        def clear():
            subprocess.run(["rm", "-rf", fresh], check=True)

        workloads = [(f"plan {label}", lambda side, w=w: pin + [binaries[side], "plan", w], None, False)
                     for label, w in (("one step", "one"), ("1,000", "matrix-1000"), ("10,000", "matrix-10000"),
                                      ("20,000", "matrix-20000"))]
        steps = f"{args.steps:,}"
        workloads += [(f"run {steps}", lambda side: run_argv(side, fresh), clear, True),
                      (f"resume {steps}", lambda side: run_argv(side, os.path.join(project, "runs", f"finished-{side}")),
                       None, True)]
        if args.chain:
            workloads.append((f"chain {args.chain:,}", lambda side: pin + [
                binaries[side], "run", f"chain-{args.chain}", "--stand-in", "-", "--no-view", "--run", fresh], clear, True))
        words = [w for w in args.only.split(",") if w]
        if words:
            workloads = [w for w in workloads if any(word in w[0] for word in words)]
        print(f"A {binaries['A']} {' '.join(args.a_env)}\nB {binaries['B']} {' '.join(args.b_env)}")
        print(f"cpu {args.cpu}, {args.runs} pairs a workload, load {os.getloadavg()[0]:.1f} at the start")
        print(f"{'workload':<16}{'A median':>12}{'A peak':>10}{'B median':>12}{'B peak':>10}{'A/B':>8}")
        medians = {}
        for name, make_argv, before, stand_in in workloads:
            samples = {"A": [], "B": []}
            ratios = []
            for i in range(args.runs + 1):
                pair = {}
                for side in "AB":
                    if before:
                        before()
                    pair[side] = run_once(make_argv(side), project, envs[side], stand_in)
                if i:
                    for side in "AB":
                        samples[side].append(pair[side])
                    ratios.append(pair["A"][0] / pair["B"][0])
            row = {side: (statistics.median(s[0] for s in samples[side]) * 1000, max(s[1] for s in samples[side]))
                   for side in "AB"}
            medians[name] = row
            print(f"{name:<16}{row['A'][0]:>9.1f} ms{row['A'][1]:>7.1f} MB{row['B'][0]:>9.1f} ms{row['B'][1]:>7.1f} MB"
                  f"{statistics.median(ratios):>8.3f}")
        if all(k in medians for k in ("plan one step", "plan 1,000", "plan 20,000")):
            for side in "AB":
                one = medians["plan one step"][side][0]
                small = (medians["plan 1,000"][side][0] - one) / 1000 * 1000
                large = (medians["plan 20,000"][side][0] - one) / 20000 * 1000
                growth = large / small if small > 0 else float("nan")
                print(f"{side}: one instance above a one-step plan {small:.1f} us at 1,000, {large:.1f} us at 20,000: "
                      f"x{growth:.2f} ({'linear' if growth <= GROWTH_LIMIT else 'MISSED: grows faster than linear'})")
        print(f"load {os.getloadavg()[0]:.1f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
