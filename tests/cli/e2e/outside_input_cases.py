#!/usr/bin/env python3
"""Outside input at its limits: what a user writes or names ends in a worded refusal or a clean end
(status 0, 1, 2 or 130), never a crash, a hang or memory without bound. One table of cases per group:

    growth   work that grows with what the user wrote (a matrix's product, repeats inside repeats,
             flow collections inside each other)
    files    files named on the command line or in the project that are not what they say
    large    huge files the program finds on its own (beside the workflows, in a run folder, .env)
    terminal names from outside printed to a terminal
    full_disk a run on a disk that fills (in a private mount namespace; skipped where none can be made)
    limits   numbers and arguments at their limits (time-outs, empty attached values, closed pipes)

Every command runs under a watchdog that ends it when its resident memory passes a bound or when it
outlives a time limit. `ulimit -v` cannot cap the sanitizer build, which reserves terabytes of address
space at start; the resident size is what a runaway allocation fills, so a regression fails within a
fraction of a second of passing the bound instead of filling the machine.

usage: outside_input_cases.py BINARY GROUP
"""

import ctypes
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

from processes import command_line, process_tree
from run_verb_cases import Case, expect
from stand_in_peer import read_message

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


def thread_rows(pid):
    """Each thread of `pid`: its name, state, kernel wait, CPU ticks and kernel stack (root reads it)."""
    rows = []
    try:
        threads = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError:
        return rows
    for tid in threads:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/stat") as f:
                stat = f.read()
            with open(f"{base}/wchan") as f:
                wchan = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        row = f"  {tid} {name}: {fields[0]} {wchan or '-'}, {int(fields[11]) + int(fields[12])} ticks"
        try:
            with open(f"{base}/stack") as f:
                kernel = [line.split("] ", 1)[-1].split("+")[0] for line in f.read().splitlines()]
            if fields[0] != "S" and kernel:
                row += " in " + " < ".join(kernel[:8])
        except OSError:
            pass
        rows.append(row)
    return rows


def user_stacks(pid):
    """The user-space stacks of the threads of `pid` that are not idle workers, where gdb is at hand."""
    if not shutil.which("gdb"):
        return ""
    try:
        done = subprocess.run(["gdb", "-nx", "-batch", "-p", str(pid), "-ex", "thread apply all bt 25"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as failed:
        return f"gdb: {failed}"
    blocks = done.stdout.split("\nThread ")
    busy = [block for block in blocks[1:] if "scheduler::do_run_one" not in block or "epoll" in block]
    return ("\nThread " + "\nThread ".join(busy))[-20000:]


def where_it_waits(pid):
    """What a process that did not end, and those it started, are doing: each thread's state, kernel wait,
    CPU time and kernel stack, twice a few seconds apart (a thread that spins gains CPU time, one that the
    machine does not run gains none), then the stacks of the threads that are not idle. A command that
    outlived its bound once on a loaded machine was not reproduced; the next one tells."""
    lines = []
    for snapshot in (1, 2):
        lines.append(f"snapshot {snapshot}:")
        for member in process_tree(pid):
            command = command_line(member)
            if command is None:
                continue
            shown = command.replace(b"\0", b" ").decode(errors="replace")[:200]
            lines.append(f" process {member}: {shown}")
            lines.extend(thread_rows(member))
        if snapshot == 1:
            time.sleep(3)
    lines.append(user_stacks(pid))
    return "\n".join(lines)


class Bounded:
    """The program run once with its memory and time watched; status, output and the peak seen."""

    def __init__(self, case, args, stdout=subprocess.PIPE, timeout=PATIENCE, bound=MEMORY_BOUND, stdin=subprocess.DEVNULL):
        self.args = args
        proc = subprocess.Popen([case.binary, *args], cwd=case.project, env=case.env, stdin=stdin,
                                stdout=stdout, stderr=subprocess.PIPE, start_new_session=True)
        self.peak, self.overran, self.hung = 0, False, False
        self.stacks = ""
        done = threading.Event()

        def watch():
            started = time.monotonic()
            while not done.wait(0.01):
                self.peak = max(self.peak, resident_bytes(proc.pid))
                self.overran = self.peak > bound
                self.hung = time.monotonic() - started > timeout
                if self.hung:
                    self.stacks = where_it_waits(proc.pid)
                if self.overran or self.hung:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass  # it ended while it was being described, past its bound all the same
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

    def expect_end(self, statuses, fragment=None):
        """Ended by itself, memory bounded, with one of the statuses; `fragment` somewhere in what it said."""
        context = (self.args, self.status, f"peak {self.peak >> 20} MiB", self.out[-2000:], self.err[-2000:],
                   self.stacks)
        expect(not self.overran, "memory stays bounded", *context)
        expect(not self.hung, "the command ends by itself", *context)
        expect(self.status in statuses, f"exit status in {statuses}", *context)
        expect(fragment is None or fragment in self.err or fragment in self.out, f"says {fragment!r}", *context)

    def expect_refusal(self, status, line):
        """Ended by itself with that status and that line among its errors (or its output)."""
        context = (self.args, self.status, f"peak {self.peak >> 20} MiB", self.out[-2000:], self.err[-2000:],
                   self.stacks)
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

    # The same product written any other way meets one bound on the plan's instances, and one on the
    # text its steps' values hold.
    def nested(depth, n):
        text, indent = "", "  "
        for level in range(depth):
            text += f"{indent}g{level}:\n{indent}  for_each: {literal_axis(n)}\n"
            if level == depth - 1:
                text += f"{indent}  uses: zu/select@1\n{indent}  with: {{first_of: [\"${{{{ item }}}}\"]}}\n"
            else:
                text += f"{indent}  steps:\n"
                indent += "    "
        return text

    def imports(depth):
        docs = {}
        for level in range(depth):
            body = (f"  a:\n    uses: ./workflows/tree{level + 1}.yaml\n  b:\n    uses: ./workflows/tree{level + 1}.yaml\n"
                    if level < depth - 1 else "  leaf:\n    uses: zu/select@1\n    with: {first_of: [x]}\n")
            docs[f"workflows/tree{level}.yaml"] = f"zu: workflow/v1\nid: tree{level}\ntitle: Tree\nsteps:\n{body}"
        return docs

    big = "x" * (1 << 20)
    shapes = [
        # (id, extra files, steps text, line)
        ("nested-repeats", {}, nested(3, 100), "instances exceed the limit: 20000"),
        ("a-long-literal-list", {}, nested(1, 200000), "refused   g0: 200000 instances exceed the limit: 20000"),
        ("a-tree-of-imports", imports(20), "  root:\n    uses: ./workflows/tree0.yaml\n", "instances exceed the limit: 20000"),
        ("big-values", {"big.yaml": f"text: {big}\n"},
         f"  g:\n    for_each: {literal_axis(1000)}\n    uses: zu/select@1\n"
         "    with: {first_of: [\"${{ inputs.text }} ${{ item }}\"]}\n", "bytes of step values exceed the limit: 16777216"),
    ]
    for wid, files, steps, line in shapes:
        for rel, text in files.items():
            c.write(rel, text)
        inputs = "inputs:\n  text: {type: string, default: ''}\n" if wid == "big-values" else ""
        c.write(f"workflows/{wid}.yaml", f"zu: workflow/v1\nid: {wid}\ntitle: Shape\n{inputs}steps:\n{steps}")
        args = ["plan", wid, "--check"] + (["--inputs", "big.yaml"] if wid == "big-values" else [])
        # Under ASan the nested repeats take about 45 CPU-seconds before their refusal (1.3 in Release), so
        # on a small machine running several cases a core they need more than a minute.
        run = Bounded(c, args, timeout=PATIENCE)
        run.expect_end((1,), line)

    # Flow collections nested far past the YAML limit are refused where the limit is crossed, at once.
    for form, open_, close in (("sequences", "[", "]"), ("mappings", "{a: ", "}")):
        wid = f"deep-{form}"
        text = f"zu: workflow/v1\nid: {wid}\ntitle: Deep\nsteps: {{}}\nnote: {open_ * 100000}1{close * 100000}\n"
        c.write(f"workflows/{wid}.yaml", text)
        Bounded(c, ["plan", wid], timeout=15).expect_end(
            (1, 2), "nested too deeply: a value inside more than 512 collections")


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

    # State files of a run folder that are not what they say: a resume refuses them before it writes.
    done = Bounded(c, ["run", "one", "--run", "fiforun", "--no-view"])
    done.expect_end((0,))
    os.remove(os.path.join(c.project, "fiforun", "events.jsonl"))
    os.mkfifo(os.path.join(c.project, "fiforun", "events.jsonl"))
    Bounded(c, ["run", "one", "--run", "fiforun", "--no-view"], timeout=30).expect_refusal(
        2, "zezuv-ud: cannot read events.jsonl: not a file")
    Bounded(c, ["run", "one", "--run", "dangling", "--no-view"]).expect_end((0,))
    log = os.path.join(c.project, "dangling", "events.jsonl")
    with open(log, "rb") as f:
        before = f.read()
    os.remove(os.path.join(c.project, "dangling", "plan.json"))
    os.symlink("gone.json", os.path.join(c.project, "dangling", "plan.json"))
    run = Bounded(c, ["run", "one", "--run", "dangling", "--no-view"])
    run.expect_end((2,), "zezuv-ud: dangling holds a plan.json that cannot be read (")
    with open(log, "rb") as f:
        expect(f.read() == before, "the refused resume appended nothing", run.out, run.err)

    # A file the project names is read the same way.
    os.symlink("/dev/zero", os.path.join(c.project, "zero.yaml"))
    c.write("ve.veve", "zu: project/v1\nroute_tables: [zero.yaml]\n")
    Bounded(c, ["plan", "one"]).expect_refusal(2, "zezuv-ud: zero.yaml: not a file")
    c.write("ve.veve", "zu: project/v1\n")


# ---------------------------------------------------------------------------------------------------
# large

HUGE = 5 << 30  # sparse: no disk is used, yet a whole read of it would take five gigabytes


def sparse(path, size, head=b"", tail=b""):
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size - len(tail))
        f.seek(0, os.SEEK_END)
        f.write(tail)


def case_large(c):
    """Huge files where the program reads without being asked to: each verb still ends in its own words,
    in bounded memory, and one damaged folder is a finding of its own."""
    c.write("workflows/one.yaml", """zu: workflow/v1
id: one
title: One
steps:
  a:
    uses: zu/select@1
    with: {first_of: [x]}
""")
    for name in ("good", "bad"):
        Bounded(c, ["run", "one", "--run", f"runs/{name}", "--no-view"]).expect_end((0,))
    log = os.path.join(c.project, "runs", "bad", "events.jsonl")
    with open(log, "rb") as f:
        first = f.readline()
    sparse(log, HUGE, head=first, tail=b"\n")  # one record, then a line of five gigabytes
    sparse(os.path.join(c.project, "workflows", "huge.yaml"), HUGE)

    # A huge file beside the target is one that cannot be read: the lookup goes on without it.
    Bounded(c, ["plan", "one"]).expect_refusal(0, "phase 1   1 steps   0 provider calls   $0.00")
    Bounded(c, ["plan", "one", "--check"]).expect_end((0,))
    Bounded(c, ["schema", "one"]).expect_end((0,))
    Bounded(c, ["takes", "list", "one"]).expect_end((0, 1))

    # The damaged log ends at its long line; the other run is listed and read as ever.
    listing = Bounded(c, ["runs", "list"])
    listing.expect_end((0,), "succeeded   runs/good")
    Bounded(c, ["inspect", "runs/good"]).expect_end((0,))
    Bounded(c, ["inspect", "runs/bad"]).expect_end((2,), "runs/bad/events.jsonl: line 2 is not an event")
    Bounded(c, ["export", "runs/bad", "--out", "bad.zip"]).expect_end((0, 1, 2))
    Bounded(c, ["observe", "runs/bad"]).expect_end((0, 1, 2))
    Bounded(c, ["project"]).expect_end((0, 1, 2))
    Bounded(c, ["run", "one", "--run", "runs/bad", "--no-view"]).expect_refusal(
        2, "zezuv-ud: events.jsonl line 2 is not an event")
    Bounded(c, ["runs", "remove", "runs/bad", "--yes"]).expect_end((0, 1, 2))

    # A huge .env is refused in the key reader's words, before it is read.
    sparse(os.path.join(c.project, ".env"), HUGE)
    c.env.pop("VELTO_ZU_DISABLE_DOTENV", None)
    Bounded(c, ["doctor"]).expect_end((0, 1), ".env could not be read (larger than 16 MiB)")
    Bounded(c, ["run", "one", "--live", "--no-view"]).expect_refusal(
        2, "zezuv-ud: .env could not be read (larger than 16 MiB)")


# ---------------------------------------------------------------------------------------------------
# terminal

def case_terminal(c):
    """Names from outside reach the terminal escaped: a folder named with escape sequences neither
    retitles nor clears it."""
    c.write("workflows/one.yaml", """zu: workflow/v1
id: one
title: One
steps:
  a:
    uses: zu/select@1
    with: {first_of: [x]}
""")
    Bounded(c, ["run", "one", "--run", "runs/plain", "--no-view"]).expect_end((0,))
    evil = "\x1b]0;owned\x07\x1b[2J"
    os.rename(os.path.join(c.project, "runs", "plain"), os.path.join(c.project, "runs", evil))
    raw = ("\x1b", "\x07")
    shown = "'runs/\\x1b]0;owned\\x07\\x1b[2J'"
    cases = [
        (["runs", "list"], (0,), shown),
        (["inspect", f"runs/{evil}"], (0,), None),
        (["inspect", f"runs/{evil}nothing"], (2,), "\\x1b"),
        (["runs", "remove", f"runs/{evil}nothing"], (2,), "\\x1b"),
        (["runs", "remove", f"runs/{evil}"], (0,), shown),
    ]
    for args, statuses, fragment in cases:
        run = Bounded(c, args)
        run.expect_end(statuses, fragment)
        expect(not any(r in run.out or r in run.err for r in raw), "no raw escape reaches the terminal",
               args, repr(run.out), repr(run.err))


# ---------------------------------------------------------------------------------------------------
# full_disk

CLONE_NEWNS = 0x00020000
SKIPPED = 77


def private_tmpfs(path, size):
    """A small tmpfs at `path`, mounted in a mount namespace of this process's own; False where none can
    be made (not root, no namespaces)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    made = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True).returncode == 0
    return made and subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                                   capture_output=True).returncode == 0


def fill(disk, leave):
    """The disk filled but for about `leave` bytes, by one file that a later call replaces."""
    filler = os.path.join(disk, "filler")
    if os.path.exists(filler):
        os.remove(filler)
    free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
    with open(filler, "wb") as f:
        if free > leave:
            os.posix_fallocate(f.fileno(), 0, free - leave)


def on_small_disk(c, *cases):
    """Each case (a function of the case and the disk's folder) on a private 4 MB disk, unmounted after;
    the group is skipped where no such disk can be made."""
    disk = os.path.join(c.root, "disk")
    os.mkdir(disk)
    if not private_tmpfs(disk, "4m"):
        print("full_disk: no private mount namespace here; skipped", file=sys.stderr)
        raise SystemExit(SKIPPED)
    try:
        for case in cases:
            case(c, disk)
    finally:
        subprocess.run(["umount", "-l", disk], capture_output=True)


def case_full_disk(c):
    """A run on a disk that fills: whatever append fails, the run ends within seconds in its own words with
    status 2, and a resume once there is room again ends ok."""
    on_small_disk(c, run_on_full_disk, run_sample_on_full_disk)


def run_on_full_disk(c, disk):
    project = os.path.join(disk, "project")
    shutil.copytree(c.project, project)
    c.project = project
    steps = "".join(f"  s{i}:\n    uses: zu/select@1\n    with: {{first_of: [\"value {i} {'x' * 200}\"]}}\n"
                    for i in range(40))
    c.write("workflows/many.yaml", f"zu: workflow/v1\nid: many\ntitle: Many\nsteps:\n{steps}")
    ended = set()
    for n, leave in enumerate((0, 2 << 10, 6 << 10, 12 << 10, 20 << 10, 32 << 10, 48 << 10, 80 << 10)):
        folder = f"runs/full{n}"
        fill(disk, leave)
        run = Bounded(c, ["run", "many", "--run", folder, "--no-view"], timeout=30)
        run.expect_end((0, 2))
        ended.add(run.status)
        if run.status == 2:
            expect("No space left on device" in run.err, "the run says the disk is full", leave, run.out, run.err)
        fill(disk, 1 << 20)
        if os.path.isdir(os.path.join(c.project, folder)):
            again = Bounded(c, ["run", "many", "--run", folder, "--no-view"], timeout=60)
            again.expect_end((0,), "result    ok   spent $0.00")
    expect(2 in ended, "some level of free space fails the run", ended)


SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "sample")


def run_sample_on_full_disk(c, disk):
    """The sample's tiles with its stand-in, the run's own viewer and a name: steps on node hosts report
    together while the log's appends start to fail; whichever append fails first, the run ends."""
    project = os.path.join(disk, "sample")
    shutil.copytree(SAMPLE, project, ignore=shutil.ignore_patterns(".venv", ".zu", "runs", "__pycache__"))
    c.project = project
    stand_in = ["--stand-in", "stand_ins/sketch.py#answer"]
    for n, leave in enumerate([k << 10 for k in (28, 36, 44, 52, 60, 68)] * 2):
        fill(disk, leave)
        run = Bounded(c, ["run", "tiles", *stand_in, "--name", f"full{n}"], timeout=30)
        run.expect_end((0, 1, 2))
        if run.status == 2:
            expect("No space left on device" in run.err, "the run says the disk is full", leave, run.out, run.err)
        folder = next((line.split()[1] for line in run.out.splitlines() if line.startswith("run ")), None)
        fill(disk, 1 << 20)
        if folder and os.path.isfile(os.path.join(project, folder, "events.jsonl")):
            again = Bounded(c, ["run", "tiles", *stand_in, "--no-view", "--run", folder], timeout=60)
            again.expect_end((0,), "result    ok")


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

    # A stand-in peer that announces a frame of 6 GB is refused at the frame's header, in words, before
    # its body is buffered; the peer goes on sending until the program hangs up.
    ours, theirs = socket.socketpair()

    def huge_frame():
        stream = theirs.makefile("rwb", buffering=0)
        try:
            read_message(stream)
            stream.write(b"Content-Length: 6000000000\r\n\r\n")
            chunk = b"x" * (1 << 20)
            for _ in range(256):
                stream.write(chunk)
        except (OSError, ValueError):
            pass

    peer = threading.Thread(target=huge_frame)
    peer.start()
    try:
        run = Bounded(c, ["run", "one", "--stand-in", "-", "--no-view"], stdin=ours, timeout=60)
    finally:
        ours.close()
        peer.join(PATIENCE)
        theirs.close()
    run.expect_end({2}, "a frame's Content-Length is too large: 6000000000")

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


GROUPS = {"growth": case_growth, "files": case_files, "large": case_large, "terminal": case_terminal,
          "full_disk": case_full_disk, "limits": case_limits}


def run_group(argv, groups, usage, prefix):
    """The group argv[2] names, run in a temporary folder of its own: 0, 1 when an expectation failed, 2
    when the arguments name no group."""
    if len(argv) != 3 or argv[2] not in groups:
        print(usage + "groups: " + ", ".join(groups), file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
        try:
            groups[argv[2]](Case(os.path.abspath(argv[1]), os.path.realpath(tmp)))
        except AssertionError as failure:
            print(f"{argv[2]}: {failure}", file=sys.stderr)
            return 1
    return 0


def main(argv):
    return run_group(argv, GROUPS, __doc__, "zu-outside-")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
