#!/usr/bin/env python3
"""The store and the run folders stay what their records say, as a user of the built program meets them:
a stored file damaged in place is never placed again, nothing in the store that is not a regular file (a
link to the user's own file, a pipe, a folder, a device) is followed or waited on, records past their
bound are misses like garbage records, and a delivery never writes into the program's own files.

usage: store_cases.py BINARY CASE
"""

import glob
import json
import os
import stat
import subprocess
import sys
import time

import run_verb_cases
from run_verb_cases import expect, rows
from run_folder_cases import SHEET, STAND_IN, damage, program, sha256_of, stored_copies


def first_run(c, folder="r1"):
    """The sheet run once into FOLDER; the digest of its picture and the store's copy of it."""
    c.write("stand_ins/answers.py", STAND_IN)
    status, out, err = program(c, *SHEET, "--run", folder)
    expect(status == 0, "the first run", status, out, err)
    digest = sha256_of(os.path.join(c.project, folder, "outputs", "image.png"))
    (stored,) = stored_copies(c, digest)
    return digest, stored


def sheet_cache(c, folder):
    """The cache member of the sheet step's node_finished event in FOLDER."""
    (finished,) = [e for e in c.events(folder) if e["event"] == "node_finished"]
    return finished["cache"]


def placed_whole(c, folder, digest):
    """Every picture the run placed holds the recorded bytes and is not writable through the folder."""
    for rel in ("files/sheet/image.png", "outputs/image.png"):
        path = os.path.join(c.project, folder, rel)
        if sha256_of(path) != digest or os.stat(path).st_mode & 0o222:
            return False
    return True


def case_damaged_reused(c):
    """A stored file touched but whole is still reused; one changed in place (same size) is not: it is set
    aside with its bytes kept, the step runs again and the run places the recorded bytes."""
    digest, stored = first_run(c)
    now = os.stat(stored).st_mtime
    os.utime(stored, (now + 5, now + 5))
    status, out, err = program(c, *SHEET, "--run", "r2")
    expect(status == 0 and rows(out, "cached") == ["1 of 1 known steps"] and sheet_cache(c, "r2") == "hit",
           "a touched file is still reused", status, out, err)
    expect(stored_copies(c, digest) == [stored] and placed_whole(c, "r2", digest), "and placed whole",
           stored_copies(c, digest))

    damaged = damage(stored)
    status, out, err = program(c, *SHEET, "--run", "r3")
    expect(status == 0 and rows(out, "cached") == ["0 of 1 known steps"] and sheet_cache(c, "r3") == "miss",
           "a damaged file is not reused", status, out, err)
    expect(placed_whole(c, "r3", digest), "the run places the recorded bytes")
    copies = stored_copies(c, digest)
    expect(len(copies) == 2 and stored in copies and sha256_of(stored) == digest, "the store holds it whole again",
           copies)
    (aside,) = [p for p in copies if p != stored]
    with open(aside, "rb") as f:
        expect(f.read() == damaged, "the damaged copy is kept aside")


def case_verify_sets_aside(c):
    """inspect --verify that finds a placed file damaged in the store's own copy sets that copy aside, so
    its advice to run again comes true."""
    digest, stored = first_run(c)
    damaged = damage(stored)
    status, out, err = program(c, "inspect", "--verify", "r1")
    expect(status == 1 and "sheet#1: files/sheet/image.png differs from its recorded digest" in rows(out, "differs"),
           "inspect finds the damage", status, out, err)
    copies = stored_copies(c, digest)
    expect(len(copies) == 1 and copies[0] != stored, "the store's copy is set aside", copies)
    with open(copies[0], "rb") as f:
        expect(f.read() == damaged, "with its bytes")
    status, out, err = program(c, *SHEET, "--run", "r2")
    expect(status == 0 and sheet_cache(c, "r2") == "miss" and placed_whole(c, "r2", digest),
           "running again makes it", status, out, err)


def case_store_not_files(c):
    """A stored file that is a link to the user's own file of the same size, a pipe or a folder counts as not
    in the store: the step runs again, the user's file is neither linked nor changed, and nothing waits."""
    digest, stored = first_run(c)
    mine = os.path.join(c.project, "mine.png")
    with open(mine, "wb") as f:
        f.write(b"m" * os.path.getsize(stored))
    os.chmod(mine, 0o644)
    mine_before = os.stat(mine)
    shapes = [("a link to the user's file", lambda: os.symlink(mine, stored)),
              ("a pipe", lambda: os.mkfifo(stored)),
              ("a folder", lambda: os.mkdir(stored))]
    for n, (what, make) in enumerate(shapes, start=2):
        os.rename(stored, stored + ".whole-%d" % n)
        make()
        status, out, err = program(c, *SHEET, "--run", "r%d" % n)
        expect(status == 0 and sheet_cache(c, "r%d" % n) == "miss", what + ": the step runs again", status, out, err)
        expect(placed_whole(c, "r%d" % n, digest), what + ": the run places the recorded bytes")
        placed = os.stat(os.path.join(c.project, "r%d" % n, "files", "sheet", "image.png"))
        expect(placed.st_ino != mine_before.st_ino, what + ": the run folder does not hold the user's file")
    mine_after = os.stat(mine)
    expect((mine_after.st_nlink, mine_after.st_mode, mine_after.st_size) ==
           (1, mine_before.st_mode, mine_before.st_size) and open(mine, "rb").read() == b"m" * mine_before.st_size,
           "the user's file is as it was", mine_after)
    aside = [p for p in stored_copies(c, digest) if os.path.islink(p)]
    expect(len(aside) == 1 and os.readlink(aside[0]) == mine, "the link is kept as it was made",
           stored_copies(c, digest))


def store_records(c, family):
    return sorted(os.path.join(base, n) for base, _, names in os.walk(os.path.join(c.project, ".zu", "cache",
                                                                                     "stand-in", family))
                  for n in names if n.endswith(".json"))


def sparse_file(path):
    """5 GB that take no room on the disk."""
    with open(path, "wb") as f:
        f.truncate(5 << 30)


def case_records_not_files(c):
    """Result and call records that are pipes, links to a device, files past their bound or folders are
    misses like garbage: the run neither waits on them nor reads them whole, and makes the step again."""
    digest, _ = first_run(c)
    records = store_records(c, "results") + store_records(c, "calls")
    expect(len(records) == 2, "one result and one call record", records)
    shapes = [("a pipe", os.mkfifo),
              ("a link to /dev/zero", lambda p: os.symlink("/dev/zero", p)),
              ("a file past its bound", sparse_file),
              ("a folder", os.mkdir)]
    for n, (what, make) in enumerate(shapes, start=2):
        for record in records:
            if os.path.isdir(record) and not os.path.islink(record):
                os.rmdir(record)
            elif os.path.lexists(record):
                os.remove(record)
            make(record)
        try:
            status, out, err = program(c, *SHEET, "--run", "r%d" % n)
        except subprocess.TimeoutExpired:
            raise AssertionError(what + ": the run waits on the record")
        expect(status == 0 and rows(out, "cached") == ["0 of 1 known steps"] and sheet_cache(c, "r%d" % n) == "miss",
               what + ": a miss", status, out, err)
        expect(placed_whole(c, "r%d" % n, digest), what + ": the run places the recorded bytes")


def snapshot(root):
    """Every entry below root with its type, size and modification time, by relative path."""
    found = {}
    for base, folders, names in os.walk(root):
        for name in folders + names:
            path = os.path.join(base, name)
            st = os.lstat(path)
            found[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), st.st_size, st.st_mtime_ns)
    return found


def case_deliver_into_own(c):
    """--deliver never writes into the run folder being written, a run folder the project's index records,
    or the project's cache, through a link or not: refused before the run starts, in the words of the
    other delivery refusals."""
    digest, _ = first_run(c)
    os.symlink(os.path.join(c.project, ".zu", "cache"), os.path.join(c.project, "link"))
    os.symlink(os.path.join(c.project, "r1"), os.path.join(c.project, "to-r1"))
    dated = "runs/sheet/%s-1" % time.strftime("%Y-%m-%d")
    refusals = [
        ("own", "own/events.jsonl", "the run folder own"),
        ("own", "own/plan.json", "the run folder own"),
        ("own", "own/outputs/other.png", "the run folder own"),
        ("r2", "r1/outputs/image.png", "the run folder r1"),
        ("r2", "to-r1/files/x.png", "the run folder r1"),
        ("r2", "r1", "the run folder r1"),
        ("r2", ".zu/cache/x.png", "the project's cache .zu/cache"),
        ("r2", "link/stand-in/files/" + digest[:2] + "/x", "the project's cache .zu/cache"),
        (None, dated + "/events.jsonl", "the run folder " + dated),
    ]
    before = snapshot(c.project)
    for folder, target, named in refusals:
        where = ["--run", folder] if folder else []
        status, out, err = program(c, *SHEET, *where, "--deliver", "image=" + target)
        expect(status == 2 and out == "" and
               err == "zezuv-ud: --deliver image=%s: %s is inside %s\n" % (target, target, named),
               "refused: " + target, status, out, err)
        # A dated run's folders above its own stay, as after the run's other refusals.
        after = {k: v for k, v in snapshot(c.project).items() if folder or k not in ("runs", "runs/sheet")}
        expect(after == before, "nothing written for " + target, sorted(set(after.items()) ^ set(before.items())))
    status, out, err = program(c, *SHEET, "--run", "own", "--deliver", "image=got/image.png")
    expect(status == 0 and rows(out, "delivered") == ["got/image.png"]
           and sha256_of(os.path.join(c.project, "got", "image.png")) == digest, "elsewhere it delivers",
           status, out, err)


def case_runs_behind_link(c):
    """A runs folder moved elsewhere and left behind a symbolic link lists each run once, whether its index
    entry was made before the move or after, and removing a run leaves no entry that cache prune trips
    over."""
    for _ in range(2):
        status, out, err = program(c, "run", "free", "--no-view")
        expect(status == 0, "a dated run", status, out, err)
    elsewhere = os.path.join(c.root, "elsewhere")
    os.makedirs(elsewhere)
    os.rename(os.path.join(c.project, "runs"), os.path.join(elsewhere, "runs"))
    os.symlink(os.path.join(elsewhere, "runs"), os.path.join(c.project, "runs"))
    status, out, err = program(c, "run", "free", "--no-view")
    expect(status == 0, "a dated run through the link", status, out, err)

    def listed():
        status, out, err = program(c, "runs", "list", "--json")
        expect(status == 0 and err == "", "the runs list", status, out, err)
        return json.loads(out)["runs"]

    runs = listed()
    places = sorted(os.path.realpath(os.path.join(c.project, r["folder"])) for r in runs)
    expect(len(runs) == 3 and len(set(places)) == 3 and all(r["placement"] == "allocated" for r in runs),
           "each run listed once, as allocated", runs)
    status, out, err = program(c, "cache", "prune")
    expect(status == 0 and rows(out, "runs") == ["3 runs name what stays"], "the prune counts each run once",
           status, out, err)

    (first,) = [r["folder"] for r in runs if r["folder"].endswith("-1")]
    status, out, err = program(c, "runs", "remove", "runs/free/" + os.path.basename(first), "--yes")
    expect(status == 0 and not os.path.exists(os.path.realpath(os.path.join(c.project, first))), "the run is removed",
           status, out, err)
    expect(len(listed()) == 2, "and no longer listed", listed())
    recorded = []
    for entry in glob.glob(os.path.join(c.project, ".zu", "runs", "*.json")):
        with open(entry, encoding="utf-8") as f:
            recorded.append(json.load(f)["folder"])
    expect(len(recorded) == 2 and all(os.path.isdir(os.path.join(c.project, r)) for r in recorded),
           "the index names no removed folder", recorded)
    status, out, err = program(c, "cache", "prune", "--yes")
    expect(status == 0 and rows(out, "runs") == ["2 runs name what stays"] and "refused" not in out,
           "the prune finds no ghost of it", status, out, err)


def rewrite_events(c, folder, change):
    """The run's log with CHANGE(event) applied to every event, written back whole."""
    path = os.path.join(c.project, folder, "events.jsonl")
    events = c.events(folder)
    for event in events:
        change(event)
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(json.dumps(e, separators=(",", ":")) + "\n" for e in events))


def case_spent_amounts(c):
    """inspect shows what a run spent only when the recorded charge reads as a USD amount, as the runs list
    does; --json copies the recorded value as it is."""
    status, out, err = program(c, "run", "free", "--no-view", "--run", "r1")
    expect(status == 0, "a run", status, out, err)
    for recorded, shown in [(0, ["$0.00"]), (0.25, ["$0.25"]), (1234.5, ["$1234.50"]), (-1, []), (1e30, []),
                            (0.1234567, []), ("0.25", []), (None, [])]:
        def charge(event):
            if event["event"] == "run_finished":
                event["charged_usd"] = recorded
        rewrite_events(c, "r1", charge)
        status, out, err = program(c, "inspect", "r1")
        expect(status == 0 and rows(out, "spent") == shown, "spent for %r" % (recorded,), status, out, err)
        status, out, err = program(c, "inspect", "r1", "--json")
        expect(status == 0 and json.loads(out)["run"]["charged_usd"] == recorded, "recorded for %r" % (recorded,),
               status, out, err)


def case_resume_puts_back(c):
    """A resumed run puts back every file it placed, step files as well as outputs, from the store, or runs
    the step again where the store no longer has it; inspect --verify then finds them all."""
    digest, stored = first_run(c)
    step_file = os.path.join(c.project, "r1", "files", "sheet", "image.png")
    output = os.path.join(c.project, "r1", "outputs", "image.png")
    for what, harm in [("missing", lambda p: os.remove(p)),
                       ("replaced", lambda p: (os.remove(p), open(p, "wb").write(b"not the picture")))]:
        harm(step_file)
        harm(output)
        status, out, err = program(c, *SHEET, "--run", "r1")
        expect(status == 0 and rows(out, "result") == ["ok   spent $0.00"], "the resume with its files " + what,
               status, out, err)
        status, out, err = program(c, "inspect", "--verify", "r1")
        expect(status == 0 and rows(out, "verified") == ["2 files"], "every file put back: " + what, status, out, err)
        expect(os.stat(step_file).st_ino == os.stat(stored).st_ino, "from the store: " + what)

    os.rename(stored, os.path.join(c.root, "kept.png"))
    os.remove(step_file)
    status, out, err = program(c, *SHEET, "--run", "r1")
    expect(status == 0, "the resume without the store's copy", status, out, err)
    started = [e for e in c.events("r1") if e["event"] == "node_started"]
    status, out, err = program(c, "inspect", "--verify", "r1")
    expect(status == 0 and rows(out, "verified") == ["2 files"] and len(started) == 2,
           "the step ran again and placed its file", status, out, err, started)


def case_plan_deleted(c):
    """run --run into a folder whose plan.json was deleted says what is wrong, and writes nothing there."""
    status, out, err = program(c, "run", "free", "--no-view", "--run", "r1")
    expect(status == 0, "a run", status, out, err)
    os.remove(os.path.join(c.project, "r1", "plan.json"))
    before = snapshot(os.path.join(c.project, "r1"))
    status, out, err = program(c, "run", "free", "--no-view", "--run", "r1")
    expect(status == 2 and err == "zezuv-ud: r1 holds a run record but no plan.json; choose a new folder\n",
           "refused in words", status, out, err)
    expect(snapshot(os.path.join(c.project, "r1")) == before, "nothing written in the folder")


def case_state_links(c):
    """A symbolic link in place of a run's events.jsonl or of a workflow's takes file is refused by every verb
    that reads it, in the words it has for a pipe there, and nothing is read or written through it."""
    status, out, err = program(c, "run", "free", "--no-view", "--run", "r1")
    expect(status == 0, "a run", status, out, err)
    log = os.path.join(c.project, "r1", "events.jsonl")
    real_log = os.path.join(c.project, "real-events.jsonl")
    os.rename(log, real_log)
    takes = os.path.join(c.project, "workflows", "free.takes.yaml")
    real_takes = os.path.join(c.project, "elsewhere.yaml")
    with open(real_takes, "w", encoding="utf-8") as f:
        f.write("a:\n  take: 2\n")
    kept = {p: (open(p, "rb").read(), os.stat(p).st_mtime_ns) for p in (real_log, real_takes)}

    def as_for_a_pipe(path, target, verbs):
        for verb in verbs:
            answers = []
            for make in (os.mkfifo, lambda p: os.symlink(target, p)):
                make(path)
                answers.append(program(c, *verb))
                os.remove(path)
            (pipe_status, pipe_out, pipe_err), (status, out, err) = answers
            expect(status == pipe_status and out == pipe_out and err == pipe_err, " ".join(verb) + ": as for a pipe",
                   answers)
            expect(status != 0 or "is not a regular file" in err, " ".join(verb) + " refuses it", answers)

    as_for_a_pipe(log, real_log, [["inspect", "r1"], ["inspect", "--verify", "r1"], ["project", "r1"],
                                  ["observe", "r1"], ["observe", "r1", "--snapshot"], ["export", "r1", "--out", "x"],
                                  ["runs", "list"], ["pick", "r1", "a", "1"], ["reroll", "r1", "a"],
                                  ["run", "free", "--no-view", "--run", "r1"]])
    os.rename(real_log, log)
    as_for_a_pipe(takes, real_takes, [["takes", "list", "free"], ["plan", "free"],
                                      ["run", "free", "--no-view", "--run", "r2"], ["pick", "r1", "a", "1"],
                                      ["reroll", "r1", "a"], ["takes", "mv", "free", "a", "b"]])
    kept[log] = kept.pop(real_log)
    expect(all((open(p, "rb").read(), os.stat(p).st_mtime_ns) == v for p, v in kept.items()),
           "what the links named is as it was")
    expect(not os.path.exists(os.path.join(c.project, "r2")) and not os.path.exists(os.path.join(c.project, "x")),
           "nothing was made")


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_verb_cases.main(sys.argv, __doc__, CASES))
