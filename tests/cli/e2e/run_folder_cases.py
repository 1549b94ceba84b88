#!/usr/bin/env python3
"""What a run folder holds is never lost or misstated, as a user of the built program meets it: a
folder named with --run that holds the user's own files, a run made inside another run's folder,
takes files edited by several invocations at once, a damaged file in the content store, the outputs
that inspect --verify checks, a damaged line in the middle of a log as the runs list shows it, a run
whose project cannot be found, and state files that are symbolic links.

usage: run_folder_cases.py BINARY CASE
"""

import ctypes
import glob
import hashlib
import json
import os
import subprocess
import sys

import run_verb_cases
from run_verb_cases import expect, rows

STAND_IN = '''"""A picture that differs by its prompt."""
import hashlib, struct, zlib

def _png(seed):
    rgb = hashlib.sha256(seed.encode()).digest()[:3]
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\\x00" + rgb * 2 for _ in range(2))
    header = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
    return b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")

def answer(call):
    return {"files": {"image": (_png(str(call.request.get("prompt"))), "image/png")}, "data": None}
'''

SHEET = ["run", "sheet", "--stand-in", "stand_ins/answers.py#answer", "--no-view"]


def program(c, *args, cwd=None):
    done = subprocess.run([c.binary, *args], cwd=cwd or c.project, env=c.env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def tree(root):
    """Every entry below root with its bytes (None for a folder), by relative path."""
    found = {}
    for base, folders, names in os.walk(root):
        for name in folders:
            found[os.path.relpath(os.path.join(base, name), root)] = None
        for name in names:
            with open(os.path.join(base, name), "rb") as f:
                found[os.path.relpath(os.path.join(base, name), root)] = f.read()
    return found


def case_user_files(c):
    """A folder named with --run that holds no plan.json but entries the program did not write is refused
    before anything is written, naming the first such entry; an empty folder and a folder of an earlier
    invocation of the same run are used."""
    c.write("stand_ins/answers.py", STAND_IN)
    # Each layout is refused, and the folder is left exactly as it was; a run's record without its plan
    # is said to be one.
    for layout, message in [({"outputs/image.png": b"my own picture"},
                             "mine holds outputs/image.png, which ZU did not write; move it out first"),
                            ({"README.txt": b"mine"}, "mine holds README.txt, which ZU did not write; move it out first"),
                            ({"events.jsonl": b'{"event":"run_started"}\n'},
                             "mine holds a run record but no plan.json; choose a new folder"),
                            ({"files/sheet/notes/a.txt": b"kept"},
                             "mine holds files/sheet/notes/a.txt, which ZU did not write; move it out first")]:
        folder = os.path.join(c.project, "mine")
        for rel, data in layout.items():
            os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(data)
        before = tree(folder)
        status, out, err = program(c, *SHEET, "--run", "mine")
        expect(status == 2 and err == "zezuv-ud: %s\n" % message, "refused: " + message, status, out, err)
        expect(tree(folder) == before, "nothing written in the folder", sorted(tree(folder)), sorted(before))
        expect(not os.path.exists(os.path.join(c.project, ".zu", "runs")) or all(
            "mine" not in open(p, encoding="utf-8").read() for p in glob.glob(os.path.join(c.project, ".zu/runs/*.json"))),
            "no index entry for the refused folder")
        subprocess.run(["rm", "-rf", folder], check=True)

    # An empty folder, with an empty outputs folder of the user's, is used; a second invocation of the
    # same run resumes it.
    os.makedirs(os.path.join(c.project, "mine", "outputs"))
    for attempt in ("first", "again"):
        status, out, err = program(c, *SHEET, "--run", "mine")
        expect(status == 0 and rows(out, "result")[:1] == ["ok   spent $0.00"], attempt + " run ends ok", status, out,
               err)
    expect(os.path.isfile(os.path.join(c.project, "mine", "outputs", "image.png")), "the output is placed")


def case_nested_run(c):
    """A run made inside another run's folder, its outputs, files or views included, keeps that folder from
    being removed, named or selected by a filter; once the inner run is gone the outer one goes."""
    status, out, err = program(c, "run", "free", "--no-view")
    expect(status == 0, "a dated run", status, out, err)
    (dated,) = os.listdir(os.path.join(c.project, "runs", "free"))
    outer = "runs/free/" + dated
    for inside in ("outputs/inner", "files/a/deeper/inner", "views/inner", "notes/inner"):
        inner = outer + "/" + inside
        status, out, err = program(c, "run", "free", "--no-view", "--run", inner)
        expect(status == 0, "a run inside " + inside, status, out, err)
        status, out, err = program(c, "runs", "remove", outer, "--yes")
        expect(status == 2 and err == "zezuv-ud: %s holds other runs; remove them first\n" % outer,
               "the named outer run is refused for " + inside, status, out, err)
        status, out, err = program(c, "runs", "remove", "--state", "succeeded", "--yes")
        expect(os.path.isfile(os.path.join(c.project, inner, "plan.json")), "the inner run stays: " + inside, out,
               err)
        expect("holding other runs" in out, "the filter passes the outer run over", status, out, err)
        # The folder of the inner run is not a run of its own below the placed names: its files go with it.
        subprocess.run(["rm", "-rf", os.path.join(c.project, outer, "notes" if inside.startswith("notes") else inside)],
                       check=True)
    # A placed file that happens to be named plan.json is no run.
    placed = os.path.join(c.project, outer, "outputs", "doc")
    os.makedirs(placed)
    with open(os.path.join(placed, "plan.json"), "w", encoding="utf-8") as f:
        f.write("{}")
    status, out, err = program(c, "runs", "remove", outer, "--yes")
    expect(status == 0 and not os.path.exists(os.path.join(c.project, outer)), "then the outer run is removed",
           status, out, err)


NINE = "zu: workflow/v1\nid: nine\ntitle: Nine free steps\nsteps:\n" + "".join(
    "  s%d:\n    uses: zu/select@1\n    with: {first_of: [\"./ref.png\"]}\n" % i for i in range(1, 10))


def case_takes_at_once(c):
    """Edits of one takes file by several invocations at once are all in it; a takes file that is a
    symbolic link is refused, not replaced."""
    c.write("workflows/nine.yaml", NINE)
    status, out, err = program(c, "run", "nine", "--no-view", "--run", "r9")
    expect(status == 0, "the run of nine steps", status, out, err)
    takes = os.path.join(c.project, "workflows", "nine.takes.yaml")
    for round_ in range(6):
        if os.path.exists(takes):
            os.remove(takes)
        procs = []
        for i in range(1, 10):
            verb = ["reroll", "r9", "s%d" % i] if i % 2 or round_ % 2 else ["pick", "r9", "s%d" % i, str(i)]
            procs.append(subprocess.Popen([c.binary, *verb], cwd=c.project, env=c.env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        results = [(p.wait(timeout=120), p.stdout.read().decode(), p.stderr.read().decode()) for p in procs]
        for p in procs:
            p.stdout.close()
            p.stderr.close()
        expect(all(r[0] == 0 for r in results), "every edit says it succeeded", results)
        status, out, err = program(c, "takes", "list", "nine")
        listed = sorted(line.split()[0] for line in out.splitlines())
        expect(status == 0 and listed == ["s%d" % i for i in range(1, 10)], "round %d keeps every edit" % round_,
               status, out, err)

    # A link where the takes file would be is left as it is, and so is what it points at.
    os.remove(takes)
    with open(os.path.join(c.project, "elsewhere.yaml"), "w", encoding="utf-8") as f:
        f.write("s1:\n  take: 2\n")
    os.symlink("../elsewhere.yaml", takes)
    for verb in (["reroll", "r9", "s1"], ["pick", "r9", "s2", "1"], ["takes", "mv", "nine", "s1", "s5"]):
        status, out, err = program(c, *verb)
        expect(status == 2 and err == "zezuv-ud: nine.takes.yaml is not a regular file\n", verb[0] + " refuses the link",
               status, out, err)
        expect(os.path.islink(takes) and open(os.path.join(c.project, "elsewhere.yaml")).read() == "s1:\n  take: 2\n",
               verb[0] + " leaves the link and its target")


PAIR = """zu: workflow/v1
id: pair
title: Two sheets
steps:
  first:
    uses: zu/image.generate@1
    with: {prompt: "the first sheet"}
  second:
    uses: zu/image.generate@1
    with: {prompt: "the second sheet"}
outputs:
  a: ${{ steps.first.outputs.image }}
  b: ${{ steps.second.outputs.image }}
"""


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def stored_copies(c, digest):
    """The store's files named by the digest (or set aside from that name), anywhere below the case."""
    found = []
    for base, _, names in os.walk(c.root):
        if os.path.basename(os.path.dirname(base)) != "files" or os.path.basename(base) != digest[:2]:
            continue
        found += [os.path.join(base, n) for n in names if n.startswith(digest)]
    return sorted(found)


def damage(stored, keep_times=False):
    """Flips one byte of a read-only stored file in place, as a careless hand would, or with its times
    kept, as a failing disk would; returns the damaged bytes."""
    before = os.stat(stored)
    os.chmod(stored, 0o644)
    with open(stored, "r+b") as f:
        f.seek(20)
        byte = f.read(1)
        f.seek(20)
        f.write(bytes([byte[0] ^ 0xFF]))
    os.chmod(stored, 0o444)
    if keep_times:
        os.utime(stored, ns=(before.st_atime_ns, before.st_mtime_ns))
    with open(stored, "rb") as f:
        return f.read()


def case_damaged_store(c):
    """A stored file damaged with its times kept (which a reused result does not hash) is found out where
    its bytes are read for delivery, moved aside (kept), and the next run makes it again, as the advice
    says."""
    c.write("stand_ins/answers.py", STAND_IN)
    status, out, err = program(c, *SHEET, "--run", "r1")
    expect(status == 0, "the first run", status, out, err)
    digest = sha256_of(os.path.join(c.project, "r1", "outputs", "image.png"))
    (stored,) = stored_copies(c, digest)
    damaged = damage(stored, keep_times=True)

    status, out, err = program(c, *SHEET, "--run", "r2", "--deliver", "image=out.png")
    expect(status != 0 and "out.png: the store's copy of " in err and "run again to make it" in err
           and rows(out, "delivered") == [], "the damaged copy is not delivered", status, out, err)
    expect(not os.path.exists(os.path.join(c.project, "out.png")), "nothing delivered")
    copies = stored_copies(c, digest)
    expect(len(copies) == 1 and copies[0] != stored, "the damaged copy is set aside", copies)
    with open(copies[0], "rb") as f:
        expect(f.read() == damaged, "with its bytes kept")

    status, out, err = program(c, *SHEET, "--run", "r3", "--deliver", "image=out.png")
    expect(status == 0 and rows(out, "delivered") == ["out.png"], "running again makes it", status, out, err)
    expect(sha256_of(os.path.join(c.project, "out.png")) == digest
           and sha256_of(os.path.join(c.project, "r3", "outputs", "image.png")) == digest
           and sha256_of(stored) == digest, "the delivered, placed and stored bytes are the recorded ones")
    expect(len(stored_copies(c, digest)) == 2, "the damaged copy is still kept", stored_copies(c, digest))


CLONE_NEWNS = 0x00020000
SKIPPED = 77


def another_file_system(path):
    """A tmpfs at `path` in a mount namespace of this process's own, which the program's runs inherit;
    False where none can be made (not root, no namespaces)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    os.makedirs(path)
    private = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True).returncode == 0
    return private and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", path],
                                      capture_output=True).returncode == 0


def case_damaged_store_copied(c):
    """A run folder on another file system than the store gets copies, and the copy reads the stored
    bytes: a stored file that fails its digest on the way is set aside (kept), nothing damaged is
    placed, and the next run makes the file again."""
    c.write("stand_ins/answers.py", STAND_IN)
    status, out, err = program(c, *SHEET, "--run", "r1")
    expect(status == 0, "the first run", status, out, err)
    digest = sha256_of(os.path.join(c.project, "r1", "outputs", "image.png"))
    (stored,) = stored_copies(c, digest)
    elsewhere = os.path.join(c.project, "elsewhere")
    if not another_file_system(elsewhere):
        print("cannot mount a file system of the case's own here (needs root)", file=sys.stderr)
        sys.exit(SKIPPED)
    try:
        damaged = damage(stored, keep_times=True)

        status, out, err = program(c, *SHEET, "--run", "elsewhere/r2")
        expect(status != 0 and "does not match its digest; run again to make it" in out + err,
               "the damaged copy is not placed", status, out, err)
        placed = [p for p in glob.glob(os.path.join(elsewhere, "r2", "**", "*.png"), recursive=True)]
        expect(all(open(p, "rb").read() != damaged for p in placed), "no damaged bytes in the run folder", placed)
        copies = stored_copies(c, digest)
        expect(len(copies) == 1 and copies[0] != stored, "the damaged copy is set aside", copies)
        with open(copies[0], "rb") as f:
            expect(f.read() == damaged, "with its bytes kept")

        status, out, err = program(c, *SHEET, "--run", "elsewhere/r3")
        expect(status == 0, "running again makes it", status, out, err)
        expect(sha256_of(os.path.join(elsewhere, "r3", "outputs", "image.png")) == digest and sha256_of(stored) == digest,
               "the placed and stored bytes are the recorded ones")
        expect(os.stat(os.path.join(elsewhere, "r3", "outputs", "image.png")).st_dev != os.stat(stored).st_dev,
               "the run folder is on another file system")
    finally:
        subprocess.run(["umount", elsewhere], capture_output=True)


def case_verify_outputs(c):
    """inspect --verify checks the workflow's outputs where the run placed them, beside the step files."""
    c.write("stand_ins/answers.py", STAND_IN)
    c.write("workflows/pair.yaml", PAIR)
    status, out, err = program(c, "run", "pair", "--stand-in", "stand_ins/answers.py#answer", "--no-view", "--run",
                               "r1")
    expect(status == 0, "the run", status, out, err)
    status, out, err = program(c, "inspect", "--verify", "r1")
    expect(status == 0 and rows(out, "verified") == ["4 files"], "two step files and two outputs", status, out, err)
    a = os.path.join(c.project, "r1", "outputs", "a.png")
    os.remove(a)
    with open(a, "wb") as f:
        f.write(b"not the picture")
    os.remove(os.path.join(c.project, "r1", "outputs", "b.png"))
    status, out, err = program(c, "inspect", "--verify", "r1")
    expect(status == 1 and rows(out, "differs") == ["outputs.a: outputs/a.png differs from its recorded digest",
                                                     "outputs.b: outputs/b.png is missing"]
           and rows(out, "verified") == [], "the outputs differ", status, out, err)
    status, out, err = program(c, "inspect", "--verify", "--json", "r1")
    expect(status == 1 and json.loads(out)["verification"]["verified"] is False, "and in JSON", status, out, err)


def case_deliver_twice(c):
    """Two --deliver requests that would put different files at one path are refused before anything is
    delivered; the same file twice is delivered once."""
    c.write("stand_ins/answers.py", STAND_IN)
    c.write("workflows/pair.yaml", PAIR)
    base = ["run", "pair", "--stand-in", "stand_ins/answers.py#answer", "--no-view"]
    status, out, err = program(c, *base, "--run", "r1", "--deliver", "a=got/out.png", "--deliver", "b=got/../got/out.png")
    expect(status == 2 and err.endswith(
        "zezuv-ud: --deliver b=got/../got/out.png: got/../got/out.png is also where --deliver a=got/out.png delivers "
        "a file\n") and rows(out, "delivered") == [], "the second request is refused", status, out, err)
    expect(not os.path.exists(os.path.join(c.project, "got", "out.png")), "nothing is delivered")
    status, out, err = program(c, *base, "--run", "r1", "--deliver", "a=out.png", "--deliver", "a=./out.png")
    expect(status == 0 and rows(out, "delivered") == ["out.png"], "the same file twice", status, out, err)
    expect(sha256_of(os.path.join(c.project, "out.png")) ==
           sha256_of(os.path.join(c.project, "r1", "outputs", "a.png")), "holds the output")


def case_damaged_middle_line(c):
    """A run whose log has a damaged line before its end is shown by the runs list as a log that cannot be
    read, naming the folder and the line, and no state filter selects it; a torn last line is no damage."""
    status, out, err = program(c, "run", "free", "--no-view")
    expect(status == 0, "a dated run", status, out, err)
    (dated,) = os.listdir(os.path.join(c.project, "runs", "free"))
    folder = "runs/free/" + dated
    path = os.path.join(c.project, folder, "events.jsonl")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines(keepends=True)
    expect(len(lines) > 3 and json.loads(lines[-1])["event"] == "run_finished", "a finished log", lines)
    with open(path, "a", encoding="utf-8") as f:
        f.write('{"event":"node_sta')
    status, out, err = program(c, "runs", "list", "--json")
    listed = json.loads(out)["runs"] if status == 0 else []
    expect([(r["folder"], r["state"]) for r in listed] == [(folder, "succeeded")], "a torn last line is left out",
           status, out, err)

    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(lines[:2] + ["{not json\n"] + lines[3:]))
    status, out, err = program(c, "runs", "list")
    expect(status == 0 and out == "" and err == "skipped   %s: events.jsonl: line 3 is not an event\n" % folder,
           "the runs list says the log cannot be read", status, out, err)
    status, out, err = program(c, "runs", "list", "--json")
    document = json.loads(out) if status == 0 else {}
    expect(document.get("runs") == [] and [(s["folder"], s["code"], s["message"]) for s in document["skipped"]] ==
           [(folder, "unreadable_run", "events.jsonl: line 3 is not an event")], "and in JSON", status, out, err)
    for state in ("unfinished", "succeeded", "failed"):
        status, out, err = program(c, "runs", "remove", "--state", state, "--yes")
        expect(os.path.isfile(path), "--state %s leaves the run" % state, status, out, err)


def case_foreign_project(c):
    """reroll and pick of a run whose own project no run index names are refused in words from another
    project and from outside any, writing nothing; from the run's project they edit its takes file."""
    elsewhere = os.path.join(c.root, "elsewhere", "p2one")
    status, out, err = program(c, "run", "free", "--no-view", "--run", elsewhere)
    expect(status == 0, "a run outside its project", status, out, err)
    other = os.path.join(c.root, "other")
    outside = os.path.join(c.root, "outside")
    os.makedirs(os.path.join(other, "workflows"))
    os.makedirs(outside)
    with open(os.path.join(other, "ve.veve"), "w", encoding="utf-8") as f:
        f.write("zu: project/v1\n")
    for cwd in (other, outside):
        before = tree(cwd)
        run = os.path.relpath(elsewhere, cwd)
        for verb in (["pick", run, "a", "1"], ["reroll", run, "a"]):
            status, out, err = program(c, *verb, cwd=cwd)
            expect(status == 2 and err == "zezuv-ud: cannot tell which project %s belongs to: no project's run index "
                   "records it\n" % run, verb[0] + " from " + cwd, status, out, err)
        expect(tree(cwd) == before, "nothing written in " + cwd, sorted(tree(cwd)))
    expect(not os.path.exists(os.path.join(c.project, "workflows", "free.takes.yaml")), "nor in the run's project")
    status, out, err = program(c, "pick", elsewhere, "a", "1")
    expect(status == 0 and out.startswith("free.takes.yaml: a uses take 1\n"), "from the run's own project", status,
           out, err)
    expect(os.path.isfile(os.path.join(c.project, "workflows", "free.takes.yaml")), "its takes file")


def case_plan_link(c):
    """A plan.json that is a symbolic link is refused by every reader of the run's own state, and nothing
    is written through it."""
    status, out, err = program(c, "run", "free", "--no-view", "--run", "r1")
    expect(status == 0, "a run", status, out, err)
    folder = os.path.join(c.project, "r1")
    os.rename(os.path.join(folder, "plan.json"), os.path.join(c.project, "real-plan.json"))
    os.symlink("../real-plan.json", os.path.join(folder, "plan.json"))
    before = tree(folder)
    with open(os.path.join(c.project, "real-plan.json"), "rb") as f:
        plan = f.read()
    for verb, message in [(["inspect", "r1"], "r1 is not a run folder"),
                          (["inspect", "--verify", "r1"], "r1 is not a run folder"),
                          (["pick", "r1", "a", "1"], "r1 is not a run folder"),
                          (["reroll", "r1", "a"], "r1 is not a run folder"),
                          (["run", "free", "--no-view", "--run", "r1"],
                           "r1 holds a plan.json that cannot be read (not a file); choose a new folder")]:
        status, out, err = program(c, *verb)
        expect(status == 2 and err == "zezuv-ud: %s\n" % message, " ".join(verb) + " refuses the link", status, out,
               err)
    expect(tree(folder) == before and open(os.path.join(c.project, "real-plan.json"), "rb").read() == plan,
           "the folder and the link's target are as they were")
    status, out, err = program(c, "runs", "list", "--json")
    skipped = json.loads(out)["skipped"] if status == 0 else None
    expect(skipped and skipped[0]["folder"] == "r1", "the runs list skips it too", status, out, err)


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_verb_cases.main(sys.argv, __doc__, CASES))
