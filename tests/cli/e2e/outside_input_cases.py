#!/usr/bin/env python3
"""Outside input at its limits: what a user writes or names ends in a worded refusal or a clean end
(status 0, 1, 2 or 130), never a crash, a hang or memory without bound. One table of cases per group:

    growth   work that grows with what the user wrote (a matrix's product)
    files    files named on the command line or in the project that are not what they say
    limits   numbers and arguments at their limits (time-outs, empty attached values, closed pipes)

Every command runs under a watchdog that ends it when its resident memory passes a bound or when it
outlives a time limit. `ulimit -v` cannot cap the sanitizer build, which reserves terabytes of address
space at start; the resident size is what a runaway allocation fills, so a regression fails within a
fraction of a second of passing the bound instead of filling the machine.

usage: outside_input_cases.py BINARY GROUP
"""

import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

from run_verb_cases import Case, expect

PATIENCE = 120  # seconds; only a failing case waits this long
MEMORY_BOUND = 1536 << 20  # bytes resident; the sanitizer build alone takes a few hundred MiB


def resident_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class Bounded:
    """The program run once with its memory and time watched; status, output and the peak seen."""

    def __init__(self, case, args, stdout=subprocess.PIPE, timeout=PATIENCE, bound=MEMORY_BOUND):
        self.args = args
        proc = subprocess.Popen([case.binary, *args], cwd=case.project, env=case.env, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.PIPE, start_new_session=True)
        self.peak, self.overran, self.hung = 0, False, False
        done = threading.Event()

        def watch():
            started = time.monotonic()
            while not done.wait(0.01):
                self.peak = max(self.peak, resident_bytes(proc.pid))
                self.overran = self.peak > bound
                self.hung = time.monotonic() - started > timeout
                if self.overran or self.hung:
                    os.killpg(proc.pid, signal.SIGKILL)
                    return

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            out, err = proc.communicate()
        finally:
            done.set()
            watcher.join()
        self.status = proc.returncode
        self.out = (out or b"").decode(errors="replace")
        self.err = err.decode(errors="replace")

    def expect_refusal(self, status, line):
        """Ended by itself with that status and that line among its errors (or its output)."""
        context = (self.args, self.status, f"peak {self.peak >> 20} MiB", self.out[-2000:], self.err[-2000:])
        expect(not self.overran, "memory stays bounded", *context)
        expect(not self.hung, "the command ends by itself", *context)
        expect(self.status == status, f"exit status {status}", *context)
        expect(line in self.err.splitlines() or line in self.out.splitlines(), f"says {line!r}", *context)


# ---------------------------------------------------------------------------------------------------
# growth

MATRIX = """zu: workflow/v1
id: {id}
title: Matrix
inputs:
  xs: {{type: list, items: {{type: string}}, default: []}}
steps:
  grid:
    uses: zu/select@1
    matrix:
{axes}
    with: {{first_of: ["${{{{ matrix }}}}"]}}
"""


def literal_axis(n):
    return "[" + ", ".join(f"v{i}" for i in range(n)) + "]"


def case_growth(c):
    refused = "refused   grid: {} combinations exceed the limit: 10000"
    cases = [
        # (id, axes, inputs file text or None, status, line)
        ("four-by-two-hundred", {f"a{i}": literal_axis(200) for i in range(4)}, None, 1,
         refused.format(200 ** 4)),
        ("three-by-hundred", {f"a{i}": literal_axis(100) for i in range(3)}, None, 1, refused.format(100 ** 3)),
        ("axes-from-an-inputs-file", {f"a{i}": "${{ inputs.xs }}" for i in range(3)},
         "xs: " + literal_axis(100) + "\n", 1, refused.format(100 ** 3)),
        ("past-sixty-four-bits", {f"a{i}": literal_axis(100) for i in range(10)}, None, 1,
         refused.format("more than 18446744073709551615")),
        ("one-past-the-limit", {"a": literal_axis(10001)}, None, 1, refused.format(10001)),
        ("an-empty-axis-beside-big-ones", {"a": literal_axis(200), "b": "[]", "c": literal_axis(200)}, None, 0,
         "phase 1   0 steps   0 provider calls   $0.00"),
        ("ten-thousand-still-plan", {"a": literal_axis(100), "b": literal_axis(100)}, None, 0,
         "phase 1   10000 steps   0 provider calls   $0.00"),
    ]
    for wid, axes, inputs, status, line in cases:
        text = "\n".join(f"      {name}: {value}" for name, value in axes.items())
        c.write(f"workflows/{wid}.yaml", MATRIX.format(id=wid, axes=text))
        args = ["plan", wid, "--check"]
        if inputs is not None:
            c.write(f"{wid}.yaml", inputs)
            args += ["--inputs", f"{wid}.yaml"]
        Bounded(c, args).expect_refusal(status, line)


# ---------------------------------------------------------------------------------------------------
# files

def case_files(c):
    c.write("workflows/one.yaml", """zu: workflow/v1
id: one
title: One
steps:
  a:
    uses: zu/select@1
    with: {first_of: [x]}
""")
    os.mkfifo(os.path.join(c.project, "fifo"))
    os.mkdir(os.path.join(c.project, "folder"))
    with open(os.path.join(c.project, "big.yaml"), "wb") as f:
        f.truncate((16 << 20) + 1)  # sparse: nothing is written, yet the file says 16 MiB and a byte
    with open(os.path.join(c.project, "exact.yaml"), "wb") as f:
        f.write(b"# " + b"x" * ((16 << 20) - 3) + b"\n")  # exactly 16 MiB is read
    names = [
        ("/dev/zero", "not a file"),
        ("/dev/urandom", "not a file"),
        ("fifo", "not a file"),
        ("folder", "not a file"),
        ("big.yaml", "larger than 16 MiB"),
    ]
    for name, reason in names:
        for option in ("--inputs", "--routes"):
            Bounded(c, ["plan", "one", option, name]).expect_refusal(2, f"zezuv-ud: {name}: {reason}")
        Bounded(c, ["view", "--plan", name]).expect_refusal(2, f"zezuv-ud: saved plan: {reason}")
    Bounded(c, ["plan", "one", "--inputs", "exact.yaml"]).expect_refusal(
        0, "phase 1   1 steps   0 provider calls   $0.00")

    # So is the plan of a run folder the user names: the folder may hold a device or a FIFO there.
    os.mkdir(os.path.join(c.project, "run"))
    for target in ("/dev/zero", "fifo"):
        plan = os.path.join(c.project, "run", "plan.json")
        if os.path.lexists(plan):
            os.remove(plan)
        os.symlink(target if target.startswith("/") else os.path.join(c.project, target), plan)
        for args in (["inspect", "run"], ["reroll", "run", "a"], ["pick", "run", "a", "1"]):
            Bounded(c, args).expect_refusal(2, "zezuv-ud: run is not a run folder")
        Bounded(c, ["run", "one", "--run", "run", "--no-view"]).expect_refusal(
            2, "zezuv-ud: run holds a plan.json that cannot be read (not a file); choose a new folder")

    # A file the project names is read the same way.
    os.symlink("/dev/zero", os.path.join(c.project, "zero.yaml"))
    c.write("ve.veve", "zu: project/v1\nroute_tables: [zero.yaml]\n")
    Bounded(c, ["plan", "one"]).expect_refusal(2, "zezuv-ud: zero.yaml: not a file")
    c.write("ve.veve", "zu: project/v1\n")


# ---------------------------------------------------------------------------------------------------
# limits

def case_limits(c):
    # An attached empty value is a value of its own: it never takes the next argument.
    c.write("workflows/one.yaml", """zu: workflow/v1
id: one
title: One
steps:
  a:
    uses: zu/select@1
    with: {first_of: [x]}
""")
    empties = [
        (["status", "--project=", c.project], f"error: The following argument was not expected: {c.project}"),
        (["run", "one", "--stand-in=", "--no-view"], "zezuv-ud: --stand-in takes <file>.py#<function>, or -"),
        (["run", "one", "--name=", "--no-view"], "zezuv-ud: run names use 1–64 ASCII letters, digits, underscores or "
                                                 "hyphens, beginning with a letter or digit"),
        (["view", "--plan=", "--port", "0"], "zezuv-ud: saved plan: no such file"),
        (["logs", "--lines=", "--project", c.project],
         "error: --lines: invalid value '': cannot parse integer from empty string"),
    ]
    for args, line in empties:
        Bounded(c, args).expect_refusal(2, line)

    # A time-out past what the clock counts waits as long as it can: the cancel is sent and waited for.
    timeouts = [
        ("r1", "9223372036854775807s"),
        ("sheet/named", "18446744073709551615s"),
        ("r2", "5124095576030431h"),
        ("sheet/again", "307445734561825860m"),
    ]
    for target, timeout in timeouts:
        where = ["--name", target.split("/")[1]] if "/" in target else ["--run", target]
        proc, peer = c.start("run", "sheet", "--stand-in", "-", "--no-view", *where, peer="hold")
        try:
            expect(peer.held.wait(PATIENCE), "the peer was asked", target)
            run = Bounded(c, ["cancel", target, "--wait", "--timeout", timeout])
            proc.communicate(timeout=PATIENCE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        lines = run.out.splitlines()
        expect(run.status == 0 and len(lines) == 1 and lines[0].startswith("completed  invocation ")
               and lines[0].endswith("; state cancelled; cleanup complete"), "cancel --wait sees the run end",
               target, timeout, run.status, run.out, run.err)
        expect(proc.returncode == 130, "the run was cancelled", target, timeout, proc.returncode)

    # A reader that goes away ends `logs` quietly, as every other verb.
    service = os.path.join(c.project, ".zu", "service")
    Bounded(c, ["status"]).expect_refusal(1, "ZU service: stopped")
    with open(os.path.join(service, "service.log"), "w") as f:
        f.writelines(f"line {i} of a chatty service log, long enough to fill a pipe\n" for i in range(10000))
    reader, writer = os.pipe()
    os.close(reader)
    try:
        run = Bounded(c, ["logs", "--lines", "10000"], stdout=writer)
    finally:
        os.close(writer)
    expect(run.status == 0 and run.err == "", "logs to a closed pipe ends quietly", run.status, run.err)


GROUPS = {"growth": case_growth, "files": case_files, "limits": case_limits}


def main(argv):
    if len(argv) != 3 or argv[2] not in GROUPS:
        print(__doc__ + "groups: " + ", ".join(GROUPS), file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="zu-outside-") as tmp:
        try:
            GROUPS[argv[2]](Case(os.path.abspath(argv[1]), os.path.realpath(tmp)))
        except AssertionError as failure:
            print(f"{argv[2]}: {failure}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
