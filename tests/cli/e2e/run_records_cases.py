#!/usr/bin/env python3
"""A run's own records, as a new user reads them after real runs of the built program: the project's
run index names every run folder (so the takes verbs find a run's project and runs stay listed when
the runs folder moves), no placed file takes another's place, a damaged event log is an error rather
than a false state, a run leaves no work lock behind, and what a stand-in says is redacted and cut.

usage: run_records_cases.py BINARY CASE
"""

import hashlib
import json
import os
import subprocess
import sys

import run_verb_cases
from run_verb_cases import expect, rows

STAND_IN = '''"""Pictures that differ by their prompt, and answers that go wrong as a stand-in's can."""
import hashlib, struct, zlib
from velto import Refused

SECRET = "token=sk-proj-abcdefghijkl12345\\n\\x1b[31mred " + "word " * 1000

def _png(seed):
    rgb = hashlib.sha256(seed.encode()).digest()[:3]
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\\x00" + rgb * 2 for _ in range(2))
    header = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
    return b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")

def by_prompt(call):
    return {"files": {"image": (_png(str(call.request.get("prompt"))), "image/png")}, "data": None}

def raises(call):
    raise ValueError(SECRET)

def refuses(call):
    raise Refused(SECRET)

def misnames(call):
    return {"files": {"image": (_png("x"), "image/png"), SECRET: (_png("y"), "image/png")}, "data": None}
'''

KEYS = ["a b", "a_b", "", ".", ".."]
MULTI = """zu: workflow/v1
id: multi
title: One picture per key
steps:
  each:
    for_each: %s
    key: "${{ item }}"
    uses: zu/image.generate@1
    with: {prompt: "picture ${{ item }}"}
outputs:
  all: ${{ steps.each.*.outputs.image }}
""" % json.dumps(KEYS)

COPY = """zu: workflow/v1
id: copy
title: A copy made by a node host
steps:
  copy:
    uses: zu/files.copy@1
    with: {file: ./ref.png}
"""


def run_program(c, *args, cwd=None):
    done = subprocess.run([c.binary, *args], cwd=cwd or c.project, env=c.env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def only_run_folder(c, workflow):
    folders = os.listdir(os.path.join(c.project, "runs", workflow))
    expect(len(folders) == 1, "one run folder of " + workflow, folders)
    return "runs/%s/%s" % (workflow, folders[0])


def index_entry(root, folder_text):
    return os.path.join(root, ".zu", "runs", hashlib.sha256(folder_text.encode()).hexdigest() + ".json")


def case_index(c):
    """Every run folder is recorded in the project's run index, the runs folder's own too."""
    status, out, err = run_program(c, "run", "free", "--no-view")
    expect(status == 0, "a free run exits 0", status, out, err)
    folder = only_run_folder(c, "free")
    with open(index_entry(c.project, folder), encoding="utf-8") as f:
        expect(f.read() == json.dumps({"folder": folder}, separators=(",", ":")) + "\n", "the index entry")

    # reroll and pick find the run's project through it and print the command that runs it again.
    status, out, err = run_program(c, "pick", folder, "a", "1")
    expect(status == 0 and rows(out, "next") == ["zezuv-ud run free"], "pick prints the command", status, out, err)
    status, out, err = run_program(c, "reroll", folder, "a")
    expect(status == 0 and rows(out, "next") == ["zezuv-ud run free"], "reroll prints the command", status, out, err)
    takes = os.path.join(c.project, "workflows", "free.takes.yaml")
    expect(os.path.exists(takes), "the run's own takes file", os.listdir(os.path.dirname(takes)))

    # From another project and from a folder outside any, the run's own takes file is written.
    os.remove(takes)
    other = os.path.join(c.root, "other")
    outside = os.path.join(c.root, "outside")
    os.makedirs(os.path.join(other, "workflows"))
    os.makedirs(outside)
    with open(os.path.join(other, "ve.veve"), "w", encoding="utf-8") as f:
        f.write("zu: project/v1\n")
    for cwd in (other, outside):
        status, out, err = run_program(c, "pick", os.path.relpath(os.path.join(c.project, folder), cwd), "a", "2",
                                       cwd=cwd)
        expect(status == 0 and out.startswith("free.takes.yaml: a uses take 2\n"), "pick from " + cwd, status, out,
               err)
        expect(os.path.exists(takes), "the run's project has the takes file")
        expect(not os.path.exists(os.path.join(cwd, "workflows", "free.takes.yaml")), "nothing written in " + cwd)
        os.remove(takes)

    # The runs folder moves: the earlier run is still listed, and can be removed.
    with open(os.path.join(c.project, "ve.veve"), "a", encoding="utf-8") as f:
        f.write("runs: elsewhere\n")
    status, out, err = run_program(c, "runs", "list", "--json")
    listed = [r["folder"] for r in json.loads(out)["runs"]] if status == 0 else None
    expect(listed == [folder], "the run is listed after runs: changed", status, out, err)
    status, out, err = run_program(c, "runs", "remove", folder, "--yes")
    expect(status == 0 and not os.path.exists(os.path.join(c.project, folder)), "and removed", status, out, err)
    expect(not os.path.exists(index_entry(c.project, folder)), "with its index entry")


def case_places(c):
    """Repeat keys that are made safe alike ("a b" and "a_b"; "", "." and "..") each keep their file:
    in the step folders, the workflow's outputs and delivery; inspect, export and the files agree."""
    c.write("stand_ins/answers.py", STAND_IN)
    c.write("workflows/multi.yaml", MULTI)
    status, out, err = run_program(c, "run", "multi", "--stand-in", "stand_ins/answers.py#by_prompt", "--no-view",
                                   "--deliver", "all=out/{key}.png")
    expect(status == 0, "the run ends ok", status, out, err)
    folder = only_run_folder(c, "multi")
    events = c.events(folder)
    made = {e["path"]: e["outputs"]["image"]["file"]["digest"] for e in events if e["event"] == "node_finished"}
    expect(len(set(made.values())) == len(KEYS), "one picture per key", made)

    def digests_under(sub):
        found = {}
        for base, _, names in os.walk(os.path.join(c.project, sub)):
            for name in names:
                with open(os.path.join(base, name), "rb") as f:
                    found[os.path.relpath(os.path.join(base, name), c.project)] = hashlib.sha256(f.read()).hexdigest()
        return found

    for sub in (folder + "/files", folder + "/outputs/all", "out"):
        placed = digests_under(sub)
        expect(sorted(placed.values()) == sorted(made.values()), "every picture under " + sub, placed, made)
    delivered = rows(out, "delivered")
    expect(len(delivered) == len(KEYS) and len(set(delivered)) == len(KEYS), "a delivered row per file", out)
    # The names made safe stay as they were where they are unique.
    expect(os.path.exists(os.path.join(c.project, folder, "files", "each__a_b", "image.png"))
           and os.path.exists(os.path.join(c.project, folder, "outputs", "all", "a_b.png"))
           and os.path.exists(os.path.join(c.project, folder, "outputs", "all", "_.png")), "plain names first")

    status, out, err = run_program(c, "inspect", "--verify", folder)
    # Each picture twice: in its step's folder and in the workflow's outputs.
    expect(status == 0 and rows(out, "verified") == ["%d files" % (2 * len(KEYS))], "inspect verifies every file",
           status, out, err)
    status, out, err = run_program(c, "inspect", "--json", folder)
    places = [f["path"] for s in json.loads(out)["run"]["steps"] for f in s["files"]]
    expect(len(set(places)) == len(KEYS), "inspect names a place per file", places)
    # The viewer's read model finds each file where the run put it.
    status, out, err = run_program(c, "export", folder, "--out", "exported", "--json")
    exported = json.loads(out) if status == 0 else {}
    expect(exported.get("files") == len(KEYS) and exported.get("omitted_artifacts") == [], "export finds them all",
           status, out, err)


def case_damaged_log(c):
    """A middle line of events.jsonl that cannot be read is the verb's error, status 2; a torn last
    line is left out as a run may leave it."""
    status, out, err = run_program(c, "run", "free", "--no-view", "--run", "r1")
    expect(status == 0, "a free run exits 0", status, out, err)
    path = os.path.join(c.project, "r1", "events.jsonl")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines(keepends=True)
    status, whole, err = run_program(c, "inspect", "r1")
    expect(status == 0 and rows(whole, "state") == ["succeeded   2 steps: 2 succeeded"], "inspect of the run",
           status, whole, err)
    with open(path, "a", encoding="utf-8") as f:
        f.write('{"event":"node_sta')
    for verb in ("inspect", "project"):
        status, out, err = run_program(c, verb, "r1")
        expect(status == 0, verb + " leaves a torn last line out", verb, status, out, err)
    status, out, err = run_program(c, "inspect", "r1")
    expect(out == whole, "the same summary", out, whole)

    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(lines[:1] + ["{not json\n"] + lines[2:]))
    for verb in ("inspect", "project"):
        status, out, err = run_program(c, verb, "r1")
        expect(status == 2 and out == "" and err == "zezuv-ud: r1/events.jsonl: line 2 is not an event\n",
               verb + " refuses the damaged log", status, out, err)


def case_work_lock(c):
    """A run whose step ran in a node host leaves no work lock in the store."""
    c.write("workflows/copy.yaml", COPY)
    status, out, err = run_program(c, "run", "copy", "--no-view", "--run", "r1")
    expect(status == 0, "the run ends ok", status, out, err)
    expect(any(e["event"] == "node_finished" for e in c.events("r1")), "the step ran", c.events("r1"))
    left = []
    for base, _, names in os.walk(os.path.join(c.project, ".zu")):
        if os.path.basename(base) == "work":
            left += [os.path.join(base, n) for n in names]
    expect(left == [], "nothing left under work/", left)


def strings_of(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from strings_of(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings_of(v)


def case_redaction(c):
    """What a stand-in says reaches the events and the terminal rows redacted, on one line, cut, and
    without control characters, whichever way it says it."""
    c.write("stand_ins/answers.py", STAND_IN)
    for function in ("raises", "refuses", "misnames"):
        run = "r-" + function
        status, out, err = run_program(c, "run", "sheet", "--stand-in", "stand_ins/answers.py#" + function,
                                       "--no-view", "--run", run)
        expect(status == 1, function + ": the run fails", status, out, err)
        texts = [t for e in c.events(run) for t in strings_of(e) if "[31mred" in t]
        texts += [line for line in out.splitlines() if "[31mred" in line]
        expect(texts and any("token=[redacted]" in t for t in texts), function + ": the stand-in's text is shown",
               out, c.events(run))
        for t in texts:
            expect("sk-proj-" not in t and "\n" not in t and "\x1b" not in t and len(t) < 700,
                   function + ": redacted, one line, no ESC, cut", repr(t)[:1000])
        expect("\x1b" not in out, function + ": no ESC on standard output", repr(out)[:1000])


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_verb_cases.main(sys.argv, __doc__, CASES))
