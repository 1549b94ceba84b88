#!/usr/bin/env python3
"""Outside input read within its bound, and values held to theirs while they are built: whatever a user
names, writes or leaves in a folder, each verb ends by itself in its own words, in bounded memory and
time. One table of cases per group:

    named_files  huge files a workflow names (a picture input, a document a step merges): digested and
                 read by streaming, a document to parse refused past its bound
    run_plans    a huge plan.json in a run folder, read by every verb under one bound
    values       a value that grows past the bound on step values (a long input named many times, let
                 values naming the one before twice) is refused while it grows; let values are
                 evaluated once
    paths        a workflow found thousands of folders deep; outside text in messages; lock of a place
                 that is not there
    full_disk    a named run whose plan cannot be written; a node host's write on a full disk (in a
                 private mount namespace; skipped where none can be made)

Commands run under the watchdog of outside_input_cases.py, here counting the resident memory of the
program and of every process it started (a node host reading a file whole is as bad as the program).

usage: outside_bound_cases.py BINARY GROUP
"""

import os
import shutil
import sys

import outside_input_cases as outside
from outside_input_cases import HUGE, Bounded, fill, sparse
from processes import process_tree
from run_verb_cases import expect

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "sample")
STAND_IN = ["--stand-in", "stand_ins/sketch.py#answer"]


def program_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def tree_resident_bytes(pid):
    """The program's resident memory and that of the programs it started; a child forked and not yet
    turned into another program shares the program's pages and is not counted again."""
    program = program_of(pid)
    return sum(outside_resident_bytes(member) for member in process_tree(pid)
               if member == pid or program_of(member) != program)


outside_resident_bytes = outside.resident_bytes
outside.resident_bytes = tree_resident_bytes


def sample_project(c, name="sample"):
    project = os.path.join(c.root, name)
    shutil.copytree(SAMPLE, project, ignore=shutil.ignore_patterns(".venv", ".zu", "runs", "__pycache__"))
    c.project = project
    return project


ONE = """zu: workflow/v1
id: one
title: One
steps:
  a:
    uses: zu/select@1
    with: {first_of: [x]}
"""


# ---------------------------------------------------------------------------------------------------
# named_files

BIG = 2 << 30  # sparse: past the watchdog's bound, were it read whole, and quick to digest


def case_named_files(c):
    """A picture input and a merged document of gigabytes (sparse: no disk is used): planning and the
    run digest them by streaming; a document is parsed only within its bound."""
    project = sample_project(c)
    sparse(os.path.join(project, "inputs", "fallback.png"), BIG)
    Bounded(c, ["plan", "sketch"]).expect_refusal(0, "phase 1   2 steps   1 provider calls   $0.21 – $0.29")
    Bounded(c, ["run", "sketch", *STAND_IN, "--no-view", "--run", "runs/sketch"]).expect_end((0,), "result    ok")

    pack = os.path.join(project, "inputs", "pack.json")
    sparse(pack, BIG)
    Bounded(c, ["plan", "tiles", "--check"]).expect_end((0,))
    # The run keeps a copy of what its steps read, so the document it merges is past the bound by a byte.
    sparse(pack, (16 << 20) + 1)
    run = Bounded(c, ["run", "tiles", *STAND_IN, "--no-view", "--run", "runs/tiles"])
    run.expect_end((1,), "failed    notes#1: input documents[1] (inputs/pack.json) is larger than 16 MiB")

    # A JSON input is parsed when it is bound, so it is held to the bound of every document parsed.
    sparse(pack, BIG)
    c.write("workflows/merge.yaml", """zu: workflow/v1
id: merge
title: Merge
inputs:
  doc: {type: file, kind: json, default: ./inputs/pack.json}
steps:
  a:
    uses: zu/select@1
    with: {first_of: ["${{ inputs.doc }}"]}
""")
    Bounded(c, ["plan", "merge"]).expect_end((1, 2), "inputs/pack.json: larger than 16 MiB")
    with open(pack, "w") as f:
        f.write('{"name": "stone"}\n')
    Bounded(c, ["plan", "merge"]).expect_refusal(0, "phase 1   1 steps   0 provider calls   $0.00")


# ---------------------------------------------------------------------------------------------------
# run_plans

def case_run_plans(c):
    """A run folder whose plan.json has grown to gigabytes: every verb that reads it refuses it in its
    own words, in bounded memory."""
    c.write("workflows/one.yaml", ONE)
    Bounded(c, ["run", "one", "--run", "runs/big", "--no-view"]).expect_end((0,))
    plan = os.path.join(c.project, "runs", "big", "plan.json")
    with open(plan, "rb") as f:
        head = f.read()
    sparse(plan, HUGE, head=head[:-2])
    cases = [
        (["observe", "runs/big", "--snapshot"], (1, 2), None),
        (["observe", "runs/big"], (1, 2), None),
        (["export", "runs/big", "--out", "exported"], (1, 2), None),
        (["inspect", "runs/big"], (2,), "runs/big is not a run folder"),
        (["runs", "list"], (0, 1), "plan.json is too large"),
        (["run", "one", "--run", "runs/big", "--no-view"], (2,), "larger than 16 MiB"),
    ]
    for args, statuses, fragment in cases:
        Bounded(c, args).expect_end(statuses, fragment)
    expect(not os.path.exists(os.path.join(c.project, "exported")), "the refused export made nothing")


# ---------------------------------------------------------------------------------------------------
# values

def let_chain(levels, step, function):
    """let n0 = 1, then each n<k> names n<k-1> twice through `function`."""
    lets = "".join(f'  n{k}: "${{{{ {function}(let.n{k - 1}, let.n{k - 1}) }}}}"\n' for k in range(1, levels + 1))
    return (f"zu: workflow/v1\nid: chain\ntitle: Chain\nlet:\n  n0: {step}\n{lets}"
            f'steps:\n  s: {{uses: zu/select@1, with: {{first_of: ["${{{{ let.n{levels} }}}}"]}}}}\n')


def case_values(c):
    refused = "bytes of step values exceed the limit: 16777216"
    # A long input named a thousand times, in one text or as the items of a list: refused at its step once
    # the value passes the bound, long before it could be built whole (10 GB).
    c.write("subject.yaml", "subject: " + "x" * 10_000_000 + "\n")
    named = "${{ inputs.subject }}"
    shapes = [
        # (workflow, step, node type, setting, value)
        ("draw", "draw", "zu/image.generate@1", "prompt", '"' + " ".join([named] * 1000) + '"'),
        ("listed", "pick", "zu/select@1", "first_of", "[" + ", ".join([f'"{named}"'] * 1000) + "]"),
    ]
    for wid, step, uses, setting, value in shapes:
        c.write(f"workflows/{wid}.yaml", f"""zu: workflow/v1
id: {wid}
title: Named again
inputs:
  subject: {{type: string, default: ""}}
steps:
  {step}:
    uses: {uses}
    with:
      {setting}: {value}
""")
        run = Bounded(c, ["plan", wid, "--check", "--inputs", "subject.yaml"], timeout=60)
        run.expect_end((1,), refused)
        expect(f"refused   {step}: " in run.out and run.out.count(refused) == 1,
               "the step is refused once, at the step", run.out)

    # Let values naming the one before twice: each is evaluated once, so forty levels plan at once.
    c.write("workflows/chain.yaml", let_chain(40, 1, "max"))
    for args in (["plan", "chain"], ["run", "chain", "--no-view", "--run", "runs/chain"]):
        Bounded(c, args, timeout=30).expect_end((0,))
    # Values that double at each level are refused as they pass the bound, whatever their depth.
    for levels in (24, 40, 64):
        c.write("workflows/chain.yaml", let_chain(levels, '"ab"', "concat"))
        Bounded(c, ["plan", "chain", "--check"], timeout=30).expect_end((1,), refused)
        c.write("workflows/chain.yaml", let_chain(levels, "[1]", "concat"))
        Bounded(c, ["plan", "chain", "--check"], timeout=30).expect_end((1,), refused)


# ---------------------------------------------------------------------------------------------------
# paths

def make_deep(base, levels):
    """`levels` folders named d below `base`, made one below the other (the whole path is longer than
    any one call takes); the deepest folder's descriptor is returned open."""
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    return fd


def remove_deep(base, levels):
    fds = [os.open(base, os.O_RDONLY | os.O_DIRECTORY)]
    for _ in range(levels):
        fds.append(os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
    for name in os.listdir(fds[-1]):
        os.unlink(name, dir_fd=fds[-1])
    for parent in reversed(fds[:-1]):
        os.rmdir("d", dir_fd=parent)
    for fd in fds:
        os.close(fd)


def case_paths(c):
    # A workflow 2,000 folders deep (a path of 4,000 bytes and more) is found and planned at once: each
    # path is resolved a component at a time, never again for every prefix.
    workflows = os.path.join(c.project, "workflows")
    deepest = make_deep(workflows, 2000)
    try:
        fd = os.open("deep.yaml", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=deepest)
        os.write(fd, ONE.replace("id: one", "id: deep").encode())
        os.close(fd)
        os.close(deepest)
        Bounded(c, ["plan", "deep"], timeout=60).expect_refusal(0, "phase 1   1 steps   0 provider calls   $0.00")
    finally:
        remove_deep(workflows, 2000)

    # Outside text in messages is quoted where it holds what a terminal would obey.
    c.write("workflows/one.yaml", ONE)
    evil, missing = "\x01\x1b[31mred", "\x1b]0;title\x07gone"
    raw = ("\x01", "\x1b", "\x07")
    shown_missing = "'\\x1b]0;title\\x07gone'"
    cases = [
        (["run", "one", "--run", evil, "--no-view"], (0,), "run       '\\x01\\x1b[31mred'"),
        (["run", "one", "--run", evil, "--no-view"], (0,), "run       '\\x01\\x1b[31mred'"),  # resumed
        (["plan", "one", "--inputs", missing], (2,), f"zezuv-ud: {shown_missing}: no such file"),
        (["plan", "one", "--routes", missing], (2,), f"zezuv-ud: {shown_missing}: no such file"),
        (["run", "one", "--max-usd", evil, "--no-view"], (2,), "'\\x01\\x1b[31mred' is not an amount of US dollars"),
        (["inspect", missing], (2,), shown_missing),
        (["lock", missing], (2,), f"zezuv-ud: {shown_missing}: no such file"),
        # Wherever else a message holds outside text, its controls are written as escapes.
        (["reroll", missing, "a"], (2,), "\\x1b]0;title\\x07gone is not a run folder"),
        (["plan", "one", "--arg", missing], (2,), "\\x1b]0;title\\x07gone: write NAME=VALUE"),
        (["jobs", missing], (2,), "\\x1b]0;title\\x07gone"),
    ]
    for args, statuses, fragment in cases:
        run = Bounded(c, args)
        run.expect_end(statuses, fragment)
        expect(not any(r in run.out or r in run.err for r in raw), "no raw control character reaches the terminal",
               args, repr(run.out), repr(run.err))

    # A place to lock that is not there is refused in words, with or without --check.
    for args in (["lock", "nope"], ["lock", "--check", "nope"]):
        Bounded(c, args).expect_refusal(2, "zezuv-ud: nope: no such file")


# ---------------------------------------------------------------------------------------------------
# full_disk

def case_full_disk(c):
    outside.on_small_disk(c, named_run_on_full_disk)


def named_run_on_full_disk(c, disk):
    """A named run whose plan.json cannot be written takes no claim: the same name runs once there is
    room; and a node host that cannot write its picture says so in the program's words."""
    project = os.path.join(disk, "sample")
    shutil.copytree(SAMPLE, project, ignore=shutil.ignore_patterns(".venv", ".zu", "runs", "__pycache__"))
    c.project = project
    plan_failed = traceback_seen = False
    for n, leave in enumerate([k << 10 for k in (0, 4, 8, 12, 16, 20, 28, 36, 44, 52, 60, 68)]):
        name = f"g{n}"
        fill(disk, leave)
        run = Bounded(c, ["run", "tiles", *STAND_IN, "--no-view", "--name", name], timeout=60)
        run.expect_end((0, 1, 2))
        expect("Traceback" not in run.err, "a node host's failure is said in the program's words", leave, run.err)
        if "plan.json" in run.err and "No space left on device" in run.err:
            plan_failed = True
        fill(disk, 1 << 20)
        if run.status == 0:
            continue
        again = Bounded(c, ["run", "tiles", *STAND_IN, "--no-view", "--resume", name], timeout=60)
        if again.status != 0:
            again = Bounded(c, ["run", "tiles", *STAND_IN, "--no-view", "--name", name], timeout=60)
        again.expect_end((0,), "result    ok")
    expect(plan_failed, "some level of free space fails the plan's write")


GROUPS = {"named_files": case_named_files, "run_plans": case_run_plans, "values": case_values, "paths": case_paths,
          "full_disk": case_full_disk}


if __name__ == "__main__":
    sys.exit(outside.run_group(sys.argv, GROUPS, __doc__, "zu-bound-"))
