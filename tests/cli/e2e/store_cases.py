#!/usr/bin/env python3
"""The content store stays what its records say, as a user of the built program meets it: a stored file
damaged in place is never placed again, nothing in the store that is not a regular file (a link to the
user's own file, a pipe, a folder, a device) is followed or waited on, and records past their bound are
misses like garbage records.

usage: store_cases.py BINARY CASE
"""

import json
import os
import stat
import subprocess
import sys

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


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_verb_cases.main(sys.argv, __doc__, CASES))
