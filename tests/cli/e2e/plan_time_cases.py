#!/usr/bin/env python3
"""Steps declared `at: plan`, run while the program plans: a built-in Python step and a project node
whose results later steps read, one that fails, one that reads a paid step's output, a stored result
reused by the next plan, a run that starts from the plan's results, the viewer of a planned target,
and a SIGINT while a plan-time step runs. This script is a child subreaper, so whatever the program
leaves running comes back to it and fails the case.

usage: plan_time_cases.py BINARY CASE
"""

import json
import os
import signal
import struct
import sys
import urllib.request

from foreground import Served
from run_process_cases import PATIENCE, expect_no_leftovers, held_step, run_cases
from run_verb_cases import expect, rows
from stand_in_peer import png_bytes

SHRINK = """zu: workflow/v1
id: shrink
title: A picture made small while planning
steps:
  small:
    uses: zu/image.resize@1
    at: plan
    with: {image: ./art/wide.png, longest_side: 10}
  show:
    uses: zu/select@1
    with: {first_of: ["${{ steps.small.outputs.image }}"]}
outputs:
  image: ${{ steps.show.outputs.value }}
"""

# Each call of the node adds a line to the file ZU_COUNT_FILE names.
WORDS_NODE = '''import os
from velto import node, NodeFailure

@node(name="words", inputs={}, outputs={"names": "text[]"}, params={"fail": {"type": "boolean", "default": False}})
def words(ctx, fail):
    with open(os.environ["ZU_COUNT_FILE"], "a") as f:
        f.write("called\\n")
    if fail:
        raise NodeFailure("no words today")
    out = []
    for name in ("fox", "owl"):
        path = ctx.path(name + ".txt")
        with open(path, "w") as f:
            f.write(name)
        out.append(path)
    return {"names": out}
'''

WORDS = """zu: workflow/v1
id: words
title: Words found while planning, one step each
steps:
  words:
    uses: ./nodes/words.py#words
    at: plan
  each:
    uses: zu/select@1
    for_each: "${{ steps.words.outputs.names }}"
    with: {first_of: ["${{ item }}"]}
"""

def picture_size(data):
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", "a PNG", data[:8])
    return struct.unpack(">II", data[16:24])


def setup_shrink(c):
    os.makedirs(os.path.join(c.project, "art"), exist_ok=True)
    with open(os.path.join(c.project, "art", "wide.png"), "wb") as f:
        f.write(png_bytes(40, 20))
    c.write("workflows/shrink.yaml", SHRINK)


def setup_words(c, fail=False):
    c.env["ZU_COUNT_FILE"] = os.path.join(c.root, "calls.txt")
    c.write("nodes/words.py", WORDS_NODE)
    c.write("workflows/words.yaml", WORDS.replace("    at: plan\n", "    at: plan\n    with: {fail: true}\n")
            if fail else WORDS)


def calls(c):
    try:
        with open(c.env["ZU_COUNT_FILE"]) as f:
            return len(f.read().splitlines())
    except FileNotFoundError:
        return 0


def expanded(c, workflow):
    status, out, err, _ = c.run("expand", workflow)
    return status, json.loads(out), err


def instance(plan, id):
    found = [i for i in plan["instances"] if i["id"] == id]
    expect(len(found) == 1, "the plan holds " + id, [i["id"] for i in plan["instances"]])
    return found[0]


def case_builtin(c):
    """A built-in Python step resizes a project picture while planning; the step that reads it is
    planned with the known picture, on every planning verb."""
    setup_shrink(c)
    status, out, err, _ = c.run("plan", "shrink")
    expect(status == 0, "the plan is made", status, out, err)
    expect("runner" not in out + err and "problem" not in out, "no problem is shown", out, err)

    status, plan, err = expanded(c, "shrink")
    expect(status == 0 and plan["problems"] == [], "expand has no problem", status, plan["problems"], err)
    small, show = instance(plan, "small#1"), instance(plan, "show#1")
    expect(small["state"] == "done", "the plan-time step is done", small)
    expect(show["state"] == "planned", "its reader is planned", show)
    picked = show["with"]["first_of"][0]
    expect(isinstance(picked, dict) and list(picked) == ["file"], "the reader holds the made picture", show["with"])

    status, out, err, _ = c.run("identity", "shrink")
    expect(status == 0, "identity", status, out, err)
    identities = json.loads(out)
    expect(isinstance(identities["show#1"], str) and len(identities["show#1"]) == 64,
           "the reader's identity is known", identities)

    status, out, err, _ = c.run("price", "shrink")
    expect(status == 0 and json.loads(out)["estimate"]["high_usd"] == 0, "price has no problem", status, out, err)

    # The made picture is the resized one: the run delivers it.
    status, out, err, _ = c.run("run", "shrink", "--no-view", "--run", "r1", "--deliver", "image=small.png")
    expect(status == 0, "the run ends ok", status, out, err)
    with open(os.path.join(c.project, "small.png"), "rb") as f:
        expect(picture_size(f.read()) == (10, 5), "the picture was made 10 by 5")
    expect_no_leftovers()


def case_project_node(c):
    """A project node runs while planning: the repeat over its list is planned item by item, and the
    next plan reuses the stored result without asking the node again."""
    setup_words(c)
    status, out, err, _ = c.run("plan", "words")
    expect(status == 0, "the plan is made", status, out, err)
    expect(calls(c) == 1, "the node ran once", calls(c))

    status, plan, err = expanded(c, "words")
    expect(status == 0 and plan["problems"] == [] and plan["pending"] == [], "expand: no problem, nothing pending",
           plan["problems"], plan["pending"], err)
    expect(instance(plan, "words#1")["state"] == "done", "the node's instance is done")
    each = [i["id"] for i in plan["instances"] if i["step"] == "each"]
    expect(each == ["each['0']#1", "each['1']#1"], "one instance per word", each)
    expect(calls(c) == 1, "the stored result served the second plan", calls(c))
    expect_no_leftovers()


def case_fails(c):
    """A plan-time step that fails refuses the plan where it is declared."""
    setup_words(c, fail=True)
    status, out, err, _ = c.run("plan", "words", "--check")
    expect(status == 1, "the plan is refused", status, out, err)
    expect("failed while planning: no words today" in out, "the failure is shown", out, err)
    status, plan, err = expanded(c, "words")
    expect(status == 1 and plan["problems"] == [{"where": "words", "message": "failed while planning: no words today"}],
           "at the declared step", plan["problems"])
    expect(instance(plan, "words#1")["state"] == "failed", "the instance failed")
    expect_no_leftovers()


def case_values_fail(c):
    """A plan-time step whose values cannot be evaluated does not run: its one problem is the value's,
    and no node host is asked for it."""
    setup_words(c)
    c.write("workflows/words.yaml", """zu: workflow/v1
id: words
title: Words found while planning from a value that cannot be made
steps:
  words:
    uses: ./nodes/words.py#words
    at: plan
    with: {fail: "${{ 1 + 'x' }}"}
""")
    status, out, err, _ = c.run("plan", "words", "--check")
    expect(status == 1 and rows(out, "refused") == ["words.with.fail: + needs numbers, not text"],
           "the value's problem, and nothing else", status, out, err)
    expect(calls(c) == 0, "the node never ran", calls(c))
    expect_no_leftovers()


def case_reads_paid(c):
    """A plan-time step that reads a paid step's output cannot run while planning."""
    c.write("workflows/late.yaml", """zu: workflow/v1
id: late
title: A plan-time step too late
steps:
  sheet:
    uses: zu/image.generate@1
    with: {prompt: "a plain sheet"}
  small:
    uses: zu/image.resize@1
    at: plan
    with: {image: "${{ steps.sheet.outputs.image }}", longest_side: 10}
""")
    status, plan, err = expanded(c, "late")
    expect(status == 1, "the plan is refused", status, err)
    expect(plan["problems"] == [{"where": "small", "message": "an at: plan step reads something only a run produces"}],
           "at the declared step", plan["problems"])
    status, out, err, _ = c.run("plan", "late")
    expect(status == 0 and "an at: plan step reads something only a run produces" in out, "plan shows it", out, err)


def case_run(c):
    """A run starts from the plan's results: the plan-time step is not run again, its readers run."""
    setup_words(c)
    status, out, err, _ = c.run("run", "words", "--no-view", "--run", "r1")
    expect(status == 0 and rows(out, "result") == ["ok   spent $0.00"], "the run ends ok", status, out, err)
    expect(calls(c) == 1, "the node ran once, while planning", calls(c))
    events = c.events("r1")
    started = sorted(e["id"] for e in events if e["event"] == "node_started")
    expect(started == ["each['0']#1", "each['1']#1"], "only the readers ran", started)
    with open(os.path.join(c.project, "r1", "plan.json"), encoding="utf-8") as f:
        expect(instance(json.load(f), "words#1")["state"] == "done", "the run's plan holds the result")
    finished = {e["id"]: e["outputs"]["value"] for e in events if e["event"] == "node_finished"}
    expect(sorted(finished) == ["each['0']#1", "each['1']#1"], "both readers finished", finished)
    expect_no_leftovers()


def case_view(c):
    """`view TARGET` serves the plan with its plan-time result."""
    setup_shrink(c)
    served = Served(c.binary, ["view", "shrink"], c.project, c.env)
    with served.session.open(served.url + "api/view", timeout=PATIENCE) as answer:
        view = json.loads(answer.read())
    expect(instance(view, "small#1")["state"] == "done" and view["problems"] == [], "the served plan", view)
    status, out, err = served.interrupt()
    expect(status == 130, "Ctrl-C ends the viewer", status, out, err)
    expect_no_leftovers()


def case_interrupt(c):
    """A SIGINT while a plan-time step runs ends the verb with 130 and leaves no process behind."""
    for args in (("plan", "hold"), ("run", "hold", "--no-view", "--run", "r1")):
        proc, out, err, ended = held_step(c, args, lambda proc, _: proc.send_signal(signal.SIGINT), at_plan=True)
        expect(proc.returncode == 130, f"{args[0]}: a SIGINT while planning exits 130", proc.returncode, out, err)
        expect(ended, f"{args[0]}: the node host and its child were killed")
        expect_no_leftovers()
    expect(not os.path.exists(os.path.join(c.project, "r1")), "no run folder was made")


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, __doc__, sys.argv))
