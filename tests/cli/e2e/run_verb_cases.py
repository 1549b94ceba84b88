#!/usr/bin/env python3
"""The run verb end to end: the built program runs workflows in a fresh project, with a stand-in peer
that this script plays on a socketpair given as the program's standard input (it answers, declines or
holds a call until "$/cancel"), a second process that cancels a run, and resumes with --run.

usage: run_verb_cases.py BINARY CASE
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile

from stand_in_peer import Peer, png_bytes


class Case:
    def __init__(self, binary, root):
        self.binary, self.root = binary, root
        self.project = os.path.join(root, "project")
        os.makedirs(os.path.join(self.project, "workflows"))
        self.write("ve.veve", "zu: project/v1\nroutes:\n  image.generate: openai/gpt-image-2.5-sunburst@nq\n")
        self.write("workflows/free.yaml", """zu: workflow/v1
id: free
title: Free steps
steps:
  a:
    uses: zu/select@1
    with: {first_of: ["./ref.png"]}
  b:
    uses: zu/select@1
    with: {first_of: ["${{ steps.a.outputs.value }}", "./ref.png"]}
""")
        with open(os.path.join(self.project, "ref.png"), "wb") as f:
            f.write(png_bytes(2, 2))
        self.write("workflows/sheet.yaml", """zu: workflow/v1
id: sheet
title: One sheet
steps:
  sheet:
    uses: zu/image.generate@1
    with: {prompt: "a plain sheet"}
outputs:
  image: ${{ steps.sheet.outputs.image }}
""")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "LANG": "C.UTF-8",
                    "VELTO_ZU_DISABLE_DOTENV": "1"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "VELTO_ZU_PYTHON"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def write(self, rel, text):
        path = os.path.join(self.project, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def start(self, *args, peer=None):
        """The program started with ARGS; with a peer mode, its standard input is the peer's socket."""
        stdin, mine = subprocess.DEVNULL, None
        if peer:
            mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            stdin = theirs
        proc = subprocess.Popen([self.binary, *args], cwd=self.project, env=self.env, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        served = None
        if peer:
            theirs.close()
            served = Peer(mine, peer)
        return proc, served

    def run(self, *args, peer=None, timeout=120):
        proc, served = self.start(*args, peer=peer)
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode(), err.decode(), served

    def events(self, folder):
        with open(os.path.join(self.project, folder, "events.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


def expect(condition, what, *context):
    if not condition:
        raise AssertionError(what + "".join("\n" + str(c) for c in context))


def rows(out, label):
    return [line[10:] for line in out.splitlines() if line[:10].rstrip() == label and len(line) > 10]


def case_free_steps(c):
    status, out, err, peer = c.run("run", "free", "--stand-in", "-", "--no-view", "--run", "r1", peer="answer")
    expect(status == 0, "a stand-in run of free steps exits 0", status, out, err)
    expect(rows(out, "stand-in") == ["-"], "the stand-in row", out)
    expect(rows(out, "result") == ["ok   spent $0.00"], "the result row", out)
    events = c.events("r1")
    expect(events[0]["event"] == "run_started" and events[0]["stand_in"] is True, "run_started of a stand-in run",
           events[0])
    expect(events[-1]["event"] == "run_finished" and events[-1]["ok"] is True, "ends run_finished ok", events[-1])
    expect(peer.asked == [], "free steps ask the stand-in nothing", peer.asked)
    expect("control   available" in err.splitlines(), "the run has local control", err)


def case_image_answered(c):
    status, out, err, peer = c.run("run", "sheet", "--stand-in", "-", "--no-view", "--run", "r1",
                                   "--deliver", "image=delivered.png", peer="answer")
    expect(status == 0, "a stand-in image run exits 0", status, out, err)
    expect(len(peer.asked) == 1 and peer.asked[0]["capability"] == "image.generate", "the peer answered one call",
           peer.asked)
    expect(peer.asked[0]["request"].get("prompt") == "a plain sheet", "the request carries the prompt", peer.asked)
    events = c.events("r1")
    expect(events[-1]["event"] == "run_finished" and events[-1]["ok"] is True, "ends run_finished ok", events[-1])
    expect(any(e["event"] == "node_finished" and e["id"] == "sheet#1" for e in events), "the step finished", events)
    with open(os.path.join(c.project, "delivered.png"), "rb") as f:
        expect(f.read() == png_bytes(), "the delivered file holds the peer's picture")
    # The step's folder is named by its path, not by its instance id.
    with open(os.path.join(c.project, "r1", "files", "sheet", "image.png"), "rb") as f:
        expect(f.read() == png_bytes(), "the run placed the step's picture in files/sheet")


def case_declined(c):
    status, out, err, peer = c.run("run", "sheet", "--stand-in", "-", "--no-view", "--run", "r1", peer="decline")
    expect(status == 1, "a declined paid call fails the run", status, out, err)
    expect(rows(out, "result") == ["failed   spent $0.00"], "the result row", out)
    failed = rows(out, "failed")
    expect(len(failed) == 1 and failed[0].startswith("sheet#1: ") and "declined" in failed[0], "the failed row", out)
    expect(c.events("r1")[-1]["ok"] is False, "run_finished not ok")


def case_live_no_adapter(c):
    c.write("routes.yaml", """zu: routes/v1
routes:
  - capability: image.generate
    route: sketch@nowhere
    price: {usd: 0.01}
""")
    c.write("workflows/live.yaml", """zu: workflow/v1
id: live
title: A paid sheet
steps:
  sheet:
    uses: zu/image.generate@1
    route: sketch@nowhere
    with: {prompt: "a plain sheet"}
""")
    status, out, err, _ = c.run("run", "live", "--live", "--max-usd", "1", "--no-view", "--run", "r1",
                                "--routes", "routes.yaml")
    expect(status == 1, "a live paid step no adapter serves fails the run", status, out, err)
    failed = rows(out, "failed")
    expect(len(failed) == 1 and "no adapter serves image.generate on sketch@nowhere" in failed[0],
           "the no-adapter reason", out, err)
    expect(not any(e["event"] == "call" for e in c.events("r1")), "nothing was sent")


def case_resume(c):
    status, out, err, _ = c.run("run", "free", "--no-view", "--run", "r1")
    expect(status == 0, "the first run ends ok", status, out, err)
    first = c.events("r1")
    status, out, err, _ = c.run("run", "free", "--no-view", "--run", "r1")
    expect(status == 0, "the resumed run ends ok", status, out, err)
    events = c.events("r1")
    expect(events[:len(first)] == first, "a resume keeps the earlier lines")
    later = events[len(first):]
    expect(later[0]["event"] == "run_started" and later[0]["resumed"] is True, "the resume says so", later[0])
    expect(later[0]["created_at"] == first[0]["created_at"], "the resume keeps the creation time")
    expect(not any(e["event"] == "node_started" for e in later), "finished steps are not run again", later)
    expect(later[-1]["event"] == "run_finished" and later[-1]["ok"] is True, "ends ok again", later[-1])


def case_resume_after_a_failure(c):
    """A run whose paid step was declined resumes: what finished stays done, whether a later step reads
    it (a list repeated over, a condition) or nothing does, and only the failed step and what waits on it
    run; the result, outputs and files are those of a run that went through at once."""
    c.write("workflows/mixed.yaml", """zu: workflow/v1
id: mixed
title: Mixed
steps:
  free:
    uses: zu/select@1
    for_each: ["p", "q"]
    with: {first_of: ["${{ item }}"]}
  list:
    uses: zu/select@1
    with: {first_of: [["x", "y"]]}
  each:
    uses: zu/select@1
    for_each: "${{ steps.list.outputs.value }}"
    max: 3
    with: {first_of: ["${{ item }}"]}
  sheet:
    uses: zu/image.generate@1
    with: {prompt: "a plain sheet"}
  framed:
    uses: zu/select@1
    if: "${{ steps.list.outputs.value }}"
    with: {first_of: ["${{ steps.sheet.outputs.image }}"]}
outputs:
  image: ${{ steps.framed.outputs.value }}
""")
    done_first = ["free['0']#1", "free['1']#1", "list#1", "each['0']#1", "each['1']#1"]
    status, out, err, _ = c.run("run", "mixed", "--stand-in", "-", "--no-view", "--run", "r1", peer="decline")
    expect(status == 1, "the declined step fails the first run", status, out, err)
    first = c.events("r1")
    expect(sorted(e["id"] for e in first if e["event"] == "node_finished") == sorted(done_first),
           "the free steps finished", first)
    status, out, err, peer = c.run("run", "mixed", "--stand-in", "-", "--no-view", "--run", "r1",
                                   "--deliver", "image=out.png", peer="answer")
    expect(status == 0 and rows(out, "result") == ["ok   spent $0.00"], "the resume ends ok", status, out, err)
    later = c.events("r1")[len(first):]
    expect(later[0]["event"] == "run_started" and later[0]["resumed"] is True, "the resume says so", later[0])
    expect([e["id"] for e in later if e["event"] == "node_started"] == ["sheet#1", "framed#1"],
           "only the failed step and what waits on it ran", later)
    expect(len(peer.asked) == 1, "one call was asked", peer.asked)
    scopes = [e for e in later if e["event"] == "scopes_updated"]
    expect(scopes and [row["id"] for row in scopes[0]["instances"]] == done_first + ["sheet#1", "framed#1"],
           "the resume announces every instance once it starts", scopes[:1])
    finished = later[-1]
    expect(finished["event"] == "run_finished" and finished["ok"] is True and finished["failed"] == [],
           "the resume finishes ok", finished)
    with open(os.path.join(c.project, "out.png"), "rb") as f:
        expect(f.read() == png_bytes(), "the output is the answered picture")


def case_cancel(c):
    proc, peer = c.start("run", "sheet", "--stand-in", "-", "--no-view", "--run", "r1", peer="hold")
    try:
        expect(peer.held.wait(60), "the peer was asked")
        done = subprocess.run([c.binary, "cancel", "r1", "--json"], cwd=c.project, env=c.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        expect(done.returncode == 0, "cancel succeeds", done.returncode, done.stdout, done.stderr)
        result = json.loads(done.stdout)
        expect(result["kind"] == "zu-run-control-v1" and result["outcome"] != "error", "a control result", result)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    expect(proc.returncode == 130, "the cancelled run exits 130", proc.returncode, out, err)
    events = c.events("r1")
    expect(events[-1]["event"] == "run_cancelled", "ends run_cancelled", events[-1])
    cancels = [e for e in events if e["event"] == "cancel_requested"]
    expect(len(cancels) == 1 and cancels[0]["source"] == "cli", "one cancel from the cli", cancels)
    expect(rows(out.decode(), "result") == [], "no outcome lines after a cancel", out)


def case_interrupt(c):
    proc, peer = c.start("run", "sheet", "--stand-in", "-", "--no-view", "--run", "r1", peer="hold")
    try:
        expect(peer.held.wait(60), "the peer was asked")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    expect(proc.returncode == 130, "a first SIGINT cancels the run: exit 130", proc.returncode, out, err)
    events = c.events("r1")
    expect(events[-1]["event"] == "run_cancelled", "ends run_cancelled", events[-1])
    cancels = [e for e in events if e["event"] == "cancel_requested"]
    expect(len(cancels) == 1 and cancels[0]["source"] == "signal", "one cancel from the signal", cancels)
    expect(peer.finish() and peer.cancelled, "the held call was cancelled at the peer")


def case_broken_value(c):
    # A field that only the run's own value can lack: planning cannot see it, the run can.
    c.write("workflows/broken.yaml", """zu: workflow/v1
id: broken
title: A value the workflow reads wrongly
steps:
  a:
    uses: zu/select@1
    with: {first_of: [{x: 1}]}
  b:
    uses: zu/select@1
    with: {first_of: ["${{ steps.a.outputs.value.nothere }}"]}
""")
    stopped = "a value the run produced breaks the workflow: b.with.first_of: no field 'nothere'"
    status, out, err, _ = c.run("run", "broken", "--no-view", "--run", "r1")
    expect(status == 1, "a run stopped by a broken value exits 1, as a run that did not end ok", status, out, err)
    expect(rows(out, "result") == ["incomplete   spent $0.00"], "the result row", out)
    expect(rows(out, "stopped") == [stopped], "the stopped row names the broken value", out)
    last = c.events("r1")[-1]
    expect(last["event"] == "run_finished" and last["ok"] is False and last["incomplete"] is True
           and last["stopped"] == stopped, "run_finished records the stop", last)
    shown = subprocess.run([c.binary, "inspect", "r1"], cwd=c.project, env=c.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
    expect(shown.returncode == 0 and rows(shown.stdout, "stopped") == [stopped], "inspect shows why the run stopped",
           shown.returncode, shown.stdout, shown.stderr)
    listed = subprocess.run([c.binary, "runs", "list"], cwd=c.project, env=c.env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60)
    expect(" incomplete " in listed.stdout, "runs list calls it incomplete", listed.stdout, listed.stderr)


CARDS = """zu: workflow/v1
id: cards
title: A card for each name
steps:
%s  card:
    uses: zu/image.generate@1
    for_each: %s
    with: {prompt: "a card for ${{ item }}"}
outputs:
  cards: ${{ steps.card.outputs.image }}
"""
# The names come from the workflow itself, or from a step only the run carries out.
LITERAL = ("", '["ada", "bo"]')
PENDING = ("  names:\n    uses: zu/select@1\n    with: {first_of: [[\"ada\", \"bo\"]]}\n",
           '"${{ steps.names.outputs.value }}"\n    max: 2')


def case_deliver_keys_before_run(c):
    """A delivery of two or more files without {key} is refused before anything runs where the plan
    knows the count, and after the run where only the run does."""
    message = "--deliver cards=out2: name each element with {key}"
    c.write("workflows/cards.yaml", CARDS % LITERAL)
    def tree():
        return sorted(os.path.relpath(os.path.join(b, n), c.project) for b, ds, fs in os.walk(c.project)
                      for n in ds + fs)

    for folder_args in (["--run", "r1"], ["--name", "named"], []):
        before = tree()
        status, out, err, _ = c.run("run", "cards", "--stand-in", "-", "--no-view", "--deliver", "cards=out2",
                                        *folder_args, peer="answer")
        expect(status == 2 and message in err, "refused with the delivery's own message", folder_args, status, out,
               err)
        expect(rows(out, "result") == [], "nothing ran", folder_args, out)
        expect(tree() == before, "nothing written: no run folder, no delivery", folder_args, before, tree())
    # With {key} the same request delivers each card.
    status, out, err, _ = c.run("run", "cards", "--stand-in", "-", "--no-view", "--run", "r2",
                                "--deliver", "cards=out/{key}.png", peer="answer")
    expect(status == 0 and len(rows(out, "delivered")) == 2, "each card delivered", status, out, err)

    c.write("workflows/cards.yaml", CARDS % PENDING)
    status, out, err, _ = c.run("run", "cards", "--stand-in", "-", "--no-view", "--run", "r3",
                                "--deliver", "cards=out2", peer="answer")
    expect(status == 2 and message in err, "a count only the run knows is checked after the run", status, out, err)
    expect(rows(out, "result") == ["ok   spent $0.00"], "the run ran", out)
    expect(not os.path.exists(os.path.join(c.project, "out2")), "nothing delivered")


def case_plan_sees_kinds(c):
    """A value the plan already knows is not a file, given to a picture's port, is a plan problem: plan
    --check exits 1 and a run pays for nothing; a file, and a value only the run makes, still plan."""
    flow = """zu: workflow/v1
id: kinds
title: What a picture port is given
inputs:
  place: {type: string, default: a quiet harbour}
steps:
  sheet:
    uses: zu/image.generate@1
    with: {prompt: "a plain sheet"}
  small:
    uses: zu/image.resize@1
    with: {image: %s, longest_side: 64}
"""
    cases = [  # (the image's value, the problem's text or None)
        ('"${{ inputs.place }}"', "small.with.image: input image takes one file, not text"),
        ("3", "small.with.image: input image takes one file, not a number"),
        ('["a", "b"]', "small.with.image: input image takes one file, not a list"),
        ("./ref.png", None),
        ('"${{ steps.sheet.outputs.image }}"', None),
    ]
    for value, problem in cases:
        c.write("workflows/kinds.yaml", flow % value)
        status, out, err, _ = c.run("plan", "kinds", "--check")
        if problem is None:
            expect(status == 0, "plans", value, status, out, err)
            continue
        expect(status == 1 and problem in out, "plan --check names the problem", value, status, out, err)
        status, out, err, peer = c.run("run", "kinds", "--stand-in", "-", "--no-view", "--run", "r1", peer="answer")
        expect(status == 1 and problem in out and peer.finish() and peer.asked == [], "a run asks for nothing", value,
               status, out, err)
        expect(not os.path.exists(os.path.join(c.project, "r1")), "and makes no run folder", value)


def case_plan_sees_names_and_settings(c):
    """A step's output the type does not have, and a written setting its schema refuses, are plan problems
    at the field that reads or holds them: plan --check exits 1 and a run pays for nothing."""
    flow = """zu: workflow/v1
id: names
title: What a resize reads and is set to
steps:
  draw:
    uses: zu/image.generate@1
    with: {prompt: "a plain sheet"}
  small:
    uses: zu/image.resize@1
    with: {image: %s, longest_side: %s}
"""
    cases = [  # (the image's value, the longest side, the problem's text or None)
        ('"${{ steps.draw.outputs.img }}"', "64",
         "small.with.image: no field 'img'; the outputs of image.generate are 'image'"),
        ('"${{ steps.draw.outputs[\'img\'] }}"', "64",
         "small.with.image: no field 'img'; the outputs of image.generate are 'image'"),
        ('"${{ steps.draw.outputs.img ?? \'./ref.png\' }}"', "64",
         "small.with.image: no field 'img'; the outputs of image.generate are 'image'"),
        ("./ref.png", "big", "small.with.longest_side: setting longest_side: expected integer, found string"),
        ("./ref.png", "[64]", "small.with.longest_side: setting longest_side: expected integer, found array"),
        ('"${{ steps.draw.outputs.image }}"', "64", None),
        ('"${{ steps.draw.outputs }}"', "64", None),
        ("./ref.png", "64.0", None),
        ("./ref.png", '"${{ 32 * 2 }}"', None),
    ]
    for image, side, problem in cases:
        c.write("workflows/names.yaml", flow % (image, side))
        status, out, err, _ = c.run("plan", "names", "--check")
        if problem is None:
            expect(status == 0, "plans", image, side, status, out, err)
            continue
        expect(status == 1 and problem in out, "plan --check names the problem", image, side, status, out, err)
        status, out, err, peer = c.run("run", "names", "--stand-in", "-", "--no-view", "--run", "r1", peer="answer")
        expect(status == 1 and problem in out and peer.finish() and peer.asked == [], "a run asks for nothing",
               image, side, status, out, err)
        expect(not os.path.exists(os.path.join(c.project, "r1")), "and makes no run folder", image, side)


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main(argv, doc=__doc__, cases=CASES):
    """Runs the case argv[2] on a fresh project; other scripts of cases on the same project pass theirs."""
    if len(argv) != 3 or argv[2] not in cases:
        print(doc + "cases: " + ", ".join(cases), file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="zu-run-") as tmp:
        try:
            cases[argv[2]](Case(os.path.abspath(argv[1]), os.path.realpath(tmp)))
        except AssertionError as failure:
            print(f"{argv[2]}: {failure}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
