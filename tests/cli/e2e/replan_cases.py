#!/usr/bin/env python3
"""A run keeps to its priced plan when what its steps produce changes the plan: the built program runs
workflows of the live cases' project against the loopback fake of OpenRouter or a stand-in peer on a
socketpair, and each case checks what reached the provider and what the events say, in order.

usage: replan_cases.py BINARY FIXTURES CASE
"""

import json
import os
import shutil
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_case  # noqa: E402
from live_case import expect, rows  # noqa: E402
from stand_in_peer import Peer  # noqa: E402

KEY = "sk-or-live-test-4c7e19a0b25d83f6"
STRUCTURED = "openai/gpt-5.6-sol@openrouter"  # a hold of $0.60 a call

SHOTS_NODE = '''"""Three pictures in one list output."""
import struct
import zlib

from velto import node


def _png(shade):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\\x00" + bytes([shade, 90, 200]) * 4 for _ in range(4))
    return (b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


@node(outputs={"images": "image[]"})
def shots(ctx):
    paths = []
    for i in range(3):
        path = ctx.path("shot%d.png" % i)
        with open(path, "wb") as f:
            f.write(_png(40 * i))
        paths.append(path)
    return {"images": paths}
'''


class Case(live_case.Case):
    def write(self, rel, text):
        path = os.path.join(self.project, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def live(self, fake, *args, folder="r1"):
        env = {"OPENROUTER_API_KEY": KEY, "OPENROUTER_BASE_URL": fake.origin + "/api/v1"}
        return self.run("run", *args, "--live", "--no-view", "--run", folder, env=env)

    def with_peer(self, *args):
        """Runs the program with a stand-in peer that answers every call on its standard input."""
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        peer = Peer(mine, "answer")
        try:
            status, out, err = self.run(*args, stdin=theirs)
        finally:
            theirs.close()
        peer.finish()
        mine.close()
        return status, out, err, peer


def answer(content, cost=0.001):
    """A structured call's answer holding `content`, reporting `cost` (none when None)."""
    body = {"id": "gen-1", "choices": [{"index": 0, "message": {"role": "assistant", "content": json.dumps(content)}}]}
    if cost is not None:
        body["usage"] = {"cost": cost}
    return {"headers": [("Content-Type", "application/json")], "body": json.dumps(body)}


def named(fake, names=("Rusty",)):
    """The structured calls the fake takes are answered with small objects of the names in turn, the
    last for good."""
    fake.route("POST /api/v1/chat/completions", [answer({"name": n}) for n in names])


def forget(c):
    """No run folder r1 and no store: the next run buys everything again."""
    shutil.rmtree(os.path.join(c.project, "r1"), ignore_errors=True)
    shutil.rmtree(os.path.join(c.project, ".zu", "cache"), ignore_errors=True)


def wait_for_log(c, proc, seen):
    """Until `seen` holds for the lines of r1's events.jsonl, or the run has ended."""
    log = os.path.join(c.project, "r1", "events.jsonl")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists(log):
            with open(log, encoding="utf-8") as f:
                if seen(f.readlines()):
                    return
        time.sleep(0.02)


def kill_when_logged(c, proc, seen):
    """SIGKILLs the run once `seen` holds for the lines of r1's events.jsonl, or when it has ended."""
    try:
        wait_for_log(c, proc, seen)
        proc.kill()
        proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def kinds_in_order(events, wanted):
    return [(e["event"], e.get("id", e.get("phase"))) for e in events if e["event"] in wanted]


def broke_the_workflow(status, out, err, events, where, message):
    """The run stopped at the re-expansion that met the problem: the outcome rows of a run that did not
    end ok, one problem event, and the run's end says why."""
    text = "a value the run produced breaks the workflow: %s: %s" % (where, message)
    lines = out.splitlines()
    expect(status == 1 and any(line.startswith("result    incomplete   spent $") for line in lines)
           and "stopped   " + text in lines, "the run stops with the problems", status, out, err)
    problems = [(e["where"], e["message"]) for e in events if e["event"] == "problem"]
    expect((where, message) in problems, "a problem event at the repeat", problems)
    finished = events[-1]
    expect(finished["event"] == "run_finished" and finished["ok"] is False and finished["stopped"] == text,
           "the run's end carries the problems", finished, err)


def case_max_exceeded_by_a_run(c):
    """A repeat planned for at most two items meets three: no item starts, nothing is asked of the
    stand-in, and the run says which repeat broke."""
    c.write("nodes/shots.py", SHOTS_NODE)
    c.write("workflows/each.yaml", """zu: workflow/v1
id: each
title: A picture for each shot, two at most
steps:
  shots:
    uses: ./nodes/shots.py#shots
  each:
    uses: zu/image.edit@1
    route: gpt-image-2.5-sunburst@openai
    for_each: "${{ steps.shots.outputs.images }}"
    max: 2
    with: {image: "${{ item }}", prompt: "the same in blue"}
""")
    status, out, err = c.run("plan", "each")
    expect(status == 0 and "each (up to 2)" in out, "the plan counts two items at most", status, out, err)
    status, out, err, peer = c.with_peer("run", "each", "--stand-in", "-", "--no-view", "--run", "r1")
    expect(os.path.exists(os.path.join(c.project, "r1", "events.jsonl")), "the run started", status, out, err)
    events = c.events("r1")
    broke_the_workflow(status, out, err, events, "each.for_each", "3 items exceed max: 2")
    expect(peer.asked == [], "no item's call was made", peer.asked)
    started = [e["id"] for e in events if e["event"] == "node_started"]
    expect(started == ["shots#1"], "only the node that made the list ran", started)


def case_list_only_a_run_knows(c):
    """A repeat over a step's JSON output, which a run makes as a file: the run stops there instead of
    dropping the repeat and its readers."""
    fake = c.fake()
    named(fake)
    c.write("workflows/names.yaml", """zu: workflow/v1
id: names
title: A name, then a line for each
steps:
  name:
    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "name the fox", schema: ./schemas/fox.json}
  each:
    uses: zu/structured.generate@1
    route: %s
    for_each: "${{ steps.name.outputs.json }}"
    max: 3
    with: {prompt: "a line about ${{ item }}", schema: ./schemas/fox.json}
""" % (STRUCTURED, STRUCTURED))
    status, out, err = c.live(fake, "names", "--max-usd", "5")
    events = c.events("r1")
    broke_the_workflow(status, out, err, events, "each.for_each", "must be a list")
    expect(len(fake.taken()) == 1, "only the first step's call was made", [r.body for r in fake.taken()])


GROUP_FLOW = """zu: workflow/v1
id: pairs
title: Two answers for each name, the second reading the first
steps:
  list:
    uses: zu/select@1
    with: {first_of: [["fox", "owl"]]}
  each:
    for_each: "${{ steps.list.outputs.value }}"
    key: "${{ item }}"
    max: 2
    steps:
      name:
        uses: zu/structured.generate@1
        route: %s
        with: {prompt: "name the ${{ item }}", schema: ./schemas/fox.json}
      more:
        uses: zu/structured.generate@1
        route: %s
        with:
          prompt: "say more"
          schema: ./schemas/fox.json
          context: ["${{ steps.name.outputs.json }}"]
""" % (STRUCTURED, STRUCTURED)


def case_phase_of_waiting_members(c):
    """A phase whose members wait on others of it is priced whole before any of them starts: past the
    approval the run stops before a hold is opened; approved, it is announced before its first step."""
    fake = c.fake()
    # Answers that differ, so that no member's work is another's and each makes its call.
    named(fake, ("Rusty", "Ada", "Bo", "Cy"))
    c.write("workflows/pairs.yaml", GROUP_FLOW)
    status, out, err = c.live(fake, "pairs", "--max-usd", "10", "--yes-up-to", "1")
    stop = ("phase 2 may cost up to $2.40, which takes the run past --yes-up-to 1; approve it with a higher "
            "--yes-up-to")
    expect(status == 1 and rows(out, "stopped") == [stop], "the phase past the approval stops the run", status, out,
           err)
    expect(fake.taken() == [], "nothing reached the provider", [r.body for r in fake.taken()])
    events = c.events("r1")
    expect(not any(e["event"] == "budget_reserved" for e in events), "no hold was opened", events)
    phases = [(e["phase"], e["steps"], e["high_usd"]) for e in events if e["event"] == "phase_planned"]
    expect(phases == [(1, 1, 0), (2, 4, 2.4)], "both phases, the second with all four members", phases)
    expect(events[-1]["event"] == "run_finished" and events[-1]["stopped"] == stop, "the run's end says why",
           events[-1])

    before = len(events)
    status, out, err = c.live(fake, "pairs", "--max-usd", "10", "--yes-up-to", "3")
    expect(status == 0, "approved, the run ends ok", status, out, err)
    expect(len(fake.taken()) == 4, "every member's call was made", len(fake.taken()))
    order = kinds_in_order(c.events("r1")[before:], ("phase_planned", "node_started"))
    expect(order[0] == ("phase_planned", 2) and all(kind == "node_started" for kind, _ in order[1:]),
           "the phase is announced before its first member starts", order)


def case_chain_announced_first(c):
    """Two paid steps, the second reading the first: their phase is announced before either starts."""
    fake = c.fake()
    named(fake)
    c.write("workflows/chain.yaml", """zu: workflow/v1
id: chain
title: An answer, then one that reads it
steps:
  a:
    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "name the fox", schema: ./schemas/fox.json}
  b:
    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "say more", schema: ./schemas/fox.json, context: ["${{ steps.a.outputs.json }}"]}
""" % (STRUCTURED, STRUCTURED))
    status, out, err = c.live(fake, "chain", "--max-usd", "5")
    expect(status == 0, "the run ends ok", status, out, err)
    events = c.events("r1")
    order = kinds_in_order(events, ("phase_planned", "node_started"))
    expect(order == [("phase_planned", 1), ("node_started", "a#1"), ("node_started", "b#1")],
           "phase 1 is announced before its first step", order)
    [phase] = [e for e in events if e["event"] == "phase_planned"]
    expect((phase["steps"], phase["high_usd"]) == (2, 1.2), "with both steps and their price", phase)


def case_matrix_past_max(c):
    """A matrix over a list a run makes keeps to its max: more combinations than it stop the run at
    the repeat before any of them reaches the provider."""
    fake = c.fake()
    named(fake)
    c.write("workflows/tiles.yaml", """zu: workflow/v1
id: tiles
title: Each subject in each palette, two at most
steps:
  list:
    uses: zu/select@1
    with: {first_of: [["fox", "owl", "cat"]]}
  tile:
    matrix: {subject: "${{ steps.list.outputs.value }}", palette: [red, blue]}
    max: 2
    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "${{ matrix.subject }} in ${{ matrix.palette }}", schema: ./schemas/fox.json}
""" % STRUCTURED)
    status, out, err = c.run("plan", "tiles")
    expect(status == 0 and "tile (up to 2)" in out, "the plan counts two combinations at most", status, out, err)
    status, out, err = c.live(fake, "tiles", "--max-usd", "5")
    events = c.events("r1")
    broke_the_workflow(status, out, err, events, "tile.matrix", "6 combinations exceed max: 2")
    expect(fake.taken() == [], "no combination was bought", [r.body for r in fake.taken()])
    expect(not any(e["event"] == "budget_reserved" for e in events), "no hold was opened", events)


GATE_NODE = '''"""Ends once its gate file exists, so a case decides when it ends."""
import os
import time

from velto import node


@node(name="gate", inputs={}, outputs={}, params={"gate": {"type": "string"}})
def gate(ctx, gate):
    deadline = time.monotonic() + 60
    while not os.path.exists(gate) and time.monotonic() < deadline:
        time.sleep(0.02)
    ctx.fact("animal", "owl")
    return {}
'''


def case_earlier_phase_not_yet_held(c):
    """A later phase is approved against what the earlier phase may still spend: a paid step of phase
    1 that has not yet been held counts at its high, whichever step finishes first."""
    fake = c.fake()
    named(fake, ("Rusty", "Ada", "Bo"))
    c.write("nodes/gate.py", GATE_NODE)
    gate = os.path.join(c.root, "gate")
    c.write("workflows/late.yaml", """zu: workflow/v1
id: late
title: A list, a slow step, a paid step after it, then a paid step for each
steps:
  list:
    uses: zu/select@1
    with: {first_of: [["fox", "owl"]]}
  slow:
    uses: ./nodes/gate.py#gate
    with: {gate: %s}
  first:
    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "name the ${{ steps.slow.facts.animal }}", schema: ./schemas/fox.json}
  each:
    uses: zu/structured.generate@1
    route: %s
    for_each: "${{ steps.list.outputs.value }}"
    max: 2
    with: {prompt: "name the ${{ item }}", schema: ./schemas/fox.json}
""" % (json.dumps(gate), STRUCTURED, STRUCTURED))
    env = {"OPENROUTER_API_KEY": KEY, "OPENROUTER_BASE_URL": fake.origin + "/api/v1"}
    proc = c.start("run", "late", "--live", "--no-view", "--run", "r1", "--max-usd", "5", "--yes-up-to", "1.5",
                   env=env)
    try:
        # The gate opens once phase 2 is announced, which is when the approval is checked.
        wait_for_log(c, proc, lambda lines: any('"phase_planned"' in line and '"phase":2' in line.replace(" ", "")
                                                for line in lines))
        with open(gate, "w"):
            pass
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    out, err = out.decode(), err.decode()
    c.outputs.append(out + err)
    stop = ("phase 2 may cost up to $1.20, which takes the run past --yes-up-to 1.5 with $0.60 that earlier phases "
            "may still hold; approve it with a higher --yes-up-to")
    expect(proc.returncode == 1 and rows(out, "stopped") == [stop], "the phase past the approval stops the run",
           proc.returncode, out, err)
    expect(fake.taken() == [], "nothing past the approval was bought", [r.body for r in fake.taken()])


NAME_THEN_EACH = """zu: workflow/v1
id: %s
title: A paid name, then a step for each item
steps:
  list:
    uses: zu/select@1
    with: {first_of: [["fox", "owl"]]}
  name:
    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "name the fox", schema: ./schemas/fox.json}
  each:
    for_each: "${{ steps.list.outputs.value }}"
    max: 2
%s"""


def case_free_phase_past_the_approval(c):
    """A later phase that costs nothing never stops a run, even when what was spent is already past the
    approval."""
    fake = c.fake()
    fake.route("POST /api/v1/chat/completions", answer({"name": "Rusty"}, 0.3))
    c.write("workflows/free.yaml", NAME_THEN_EACH % ("free", STRUCTURED, """    uses: zu/select@1
    with: {first_of: [["${{ item }} ${{ steps.name.outputs.json.name }}"]]}
"""))
    status, out, err = c.live(fake, "free", "--max-usd", "5", "--yes-up-to", "0.1")
    expect(status == 0 and rows(out, "stopped") == [], "the free phase runs", status, out, err)
    events = c.events("r1")
    phases = [(e["phase"], e["high_usd"]) for e in events if e["event"] == "phase_planned"]
    expect((2, 0) in phases, "the free phase was announced", phases)
    started = sorted(e["id"] for e in events if e["event"] == "node_started")
    expect("each['0']#1" in started and "each['1']#1" in started, "both free items ran", started)


TRIES_NODE = '''"""A value, and a check and a judge that refuse every value."""
from velto import node


@node(name="make", inputs={}, outputs={}, params={})
def make(ctx):
    ctx.fact("value", "a try")
    return {}


@node(name="check", inputs={}, outputs={}, params={"value": {"type": "string"}})
def check(ctx, value):
    ctx.fact("verdict", "reject")
    return {}


@node(name="refuse", inputs={}, outputs={}, params={"value": {"type": "string"}}, judge=True)
def refuse(ctx, value):
    ctx.fact("verdict", "reject")
    return {}
'''


def case_group_rejected_every_take(c):
    """A regenerating group whose every take its check refuses, left to fail as it does by default,
    fails the run as a failed step does: exit 1, the failure named in the rows and in inspect."""
    c.write("nodes/tries.py", TRIES_NODE)
    c.write("workflows/tries.yaml", """zu: workflow/v1
id: tries
title: Three tries, each refused
steps:
  attempt:
    regenerate: {max: 3, until: "${{ steps.check.facts.verdict == 'accept' }}"}
    steps:
      make:
        uses: ./nodes/tries.py#make
      check:
        uses: ./nodes/tries.py#check
        with: {value: "${{ steps.make.facts.value }}"}
outputs:
  last: "${{ steps.attempt.check.facts.verdict }}"
""")
    status, out, err = c.run("run", "tries", "--no-view", "--run", "r1")
    events = c.events("r1")
    started = [e["id"] for e in events if e["event"] == "node_started"]
    expect(len(started) == 6, "every take ran", started)
    expect(status == 1, "the exhausted group fails the run", status, out, err)
    expect(any(row.startswith("attempt.check#3.1") for row in rows(out, "failed")), "the failure is named", out)
    finished = events[-1]
    expect(finished["event"] == "run_finished" and finished["ok"] is False
           and "attempt.check#3.1" in finished["failed"], "the run's end carries the failure", finished)
    status, out, err = c.run("inspect", "r1")
    expect(status == 0 and "succeeded" in out and "1 failed" in out, "inspect counts the failure", status, out, err)


JUDGED_FLOW = """zu: workflow/v1
id: judged
title: A value and a check that refuses it, read only by the outputs
steps:
  make:
    uses: ./nodes/tries.py#make
%s  check:
    uses: ./nodes/tries.py#refuse
    judges: make
%s    with: {value: "${{ steps.make.facts.value }}"}
outputs:
  value: "${{ steps.make.facts.value }}"
"""


def case_judge_rejection_fails_the_run(c):
    """A rejection whose rule is to fail fails the run whatever reads the judged step: once, after the
    last take a regeneration allows, and when every take of `takes:` with `pick: first_accepted` is
    rejected; a rejection that skips leaves the run ok with the output absent."""
    c.write("nodes/tries.py", TRIES_NODE)
    table = [
        # (what, the judged step's settings, the judge's rule, the failed take, how many takes ran)
        ("fail", "", "    on_reject: fail\n", "make#1", 1),
        ("regenerate", "", "    on_reject: {regenerate: {max: 3}}\n", "make#3", 3),
        ("first_accepted", "    takes: 3\n    pick: first_accepted\n", "", "make#3", 3),
        ("skip", "", "    on_reject: skip\n", None, 1),
    ]
    for what, takes, rule, failed_id, made in table:
        c.write("workflows/judged.yaml", JUDGED_FLOW % (takes, rule))
        forget(c)
        status, out, err = c.run("run", "judged", "--no-view", "--run", "r1")
        events = c.events("r1")
        started = [e["id"] for e in events if e["event"] == "node_started" and e["id"].startswith("make")]
        expect(len(started) == made, what, "the takes ran", started)
        finished = events[-1]
        if failed_id is None:
            expect(status == 0 and finished["ok"] is True, what, "a skipped rejection is no failure", status, out, err)
            continue
        expect(status == 1, what, "the rejection fails the run", status, out, err)
        expect(any(row.startswith(failed_id) for row in rows(out, "failed")), what, "the failure is named", out)
        expect(finished["event"] == "run_finished" and finished["ok"] is False and failed_id in finished["failed"],
               what, "the run's end carries the failure", finished)
        status, out, err = c.run("inspect", "r1")
        expect(status == 0 and "1 failed" in out, what, "inspect counts the failure", status, out, err)


def case_clip_past_max_units(c):
    """A clip longer than its route carries in one call is a problem at the step, and no estimate has
    its low end above its high end; within the limit the clip plans at its range."""
    c.write("workflows/vid.yaml", """zu: workflow/v1
id: vid
title: One clip of the asked length
inputs:
  duration: {type: number}
  resolution: {type: string, default: "480p"}
steps:
  clip:
    uses: zu/video.generate@1
    route: alibaba/wan-3.0@nq
    with: {prompt: "a fox runs", duration: "${{ inputs.duration }}", resolution: "${{ inputs.resolution }}"}
""")
    status, out, err = c.run("plan", "vid", "--duration", "40", "--resolution", "1080p")
    problem = "clip.with.duration: alibaba/wan-3.0@nq takes at most 30 seconds a call, not 40"
    expect(rows(out, "refused") == [problem], "the request past the route's limit is refused", status, out, err)
    expect("$8.00 – $6.00" not in out + err, "no range runs backwards", out, err)
    status, out, err = c.run("plan", "vid", "--duration", "30", "--resolution", "1080p")
    expect(status == 0 and rows(out, "estimate") == ["$6.00"] and rows(out, "refused") == [],
           "at the limit the clip plans", status, out, err)


SUBJECT_FLOW = """zu: workflow/v1
id: sub
title: A subject
inputs:
  subject: {type: string}
steps: {}
"""

# A step whose prompt reads two optional inputs through `??`; the route is filled in.
OPTIONAL_DRAW = """inputs:
  opt: {$ref: "workflows/lib/sub.yaml#/inputs/subject", optional: true}
  typed: {type: string, optional: true}
steps:
  draw:
    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "a picture of ${{ inputs.opt ?? 'none' }} and ${{ inputs.typed ?? 'nobody' }}"""


def case_optional_input_left_out(c):
    """A declared optional input left out is there as null, so `??` gives its default; a declared
    input is read strictly, so a name the workflow does not declare is still a problem."""
    c.write("workflows/lib/sub.yaml", SUBJECT_FLOW)
    flow = """zu: workflow/v1
id: draw
title: A picture of an optional subject
%s%%s",
           schema: ./schemas/fox.json}
""" % OPTIONAL_DRAW
    c.write("workflows/draw.yaml", flow % (STRUCTURED, ""))
    status, out, err = c.run("expand", "draw")
    expect(status == 0 and "a picture of none and nobody" in out, "the left-out inputs take their defaults", status,
           out[-2000:], err)
    status, out, err = c.run("expand", "draw", "--opt", "a fox")
    expect(status == 0 and "a picture of a fox and nobody" in out, "a given input is read", status, out[-2000:], err)
    c.write("workflows/draw.yaml", flow % (STRUCTURED, " ${{ inputs.nothere ?? 'd1' }}"))
    status, out, err = c.run("plan", "draw")
    expect(rows(out, "refused") == ["draw.with.prompt: no field 'nothere'"], "an undeclared input is a problem",
           status, out, err)


def case_group_input_left_out(c):
    """A group step whose `with` leaves out an optional input of the workflow it imports binds that
    input as null inside the group, as the run's own optional inputs are; a given one is read."""
    c.write("workflows/lib/sub.yaml", SUBJECT_FLOW)
    c.write("workflows/lib/one.yaml", """zu: workflow/v1
id: one
title: One picture of an optional subject
%s",
           schema: ./schemas/fox.json}
""" % (OPTIONAL_DRAW % STRUCTURED))
    c.write("workflows/many.yaml", """zu: workflow/v1
id: many
title: Pictures through an imported workflow
steps:
  bare:
    uses: ./workflows/lib/one.yaml
  given:
    uses: ./workflows/lib/one.yaml
    with: {typed: "an owl"}
""")
    status, out, err = c.run("expand", "many")
    expect(status == 0 and "a picture of none and nobody" in out and "a picture of none and an owl" in out,
           "inputs the group step leaves out are null inside the group", status, out[-2000:], err)
    status, out, err = c.run("plan", "many")
    expect(status == 0 and rows(out, "refused") == [], "the group plans", status, out, err)


def case_repeat_over_a_pending_repeat(c):
    """A repeat over the items of a repeat whose list a run makes is planned in the phase after those
    items, and the run announces the phases the plan priced."""
    fake = c.fake()
    named(fake, ("Rusty", "Ada", "Bo", "Cy"))
    c.write("workflows/again.yaml", """zu: workflow/v1
id: again
title: A name for each animal, then a line for each name
steps:
  list:
    uses: zu/select@1
    with: {first_of: [["fox", "owl"]]}
  names:
    uses: zu/structured.generate@1
    route: %s
    for_each: "${{ steps.list.outputs.value }}"
    max: 2
    with: {prompt: "name the ${{ item }}", schema: ./schemas/fox.json}
  lines:
    uses: zu/structured.generate@1
    route: %s
    for_each: "${{ steps.names.*.outputs.json }}"
    max: 2
    with: {prompt: "a line about ${{ item.name }}", schema: ./schemas/fox.json}
""" % (STRUCTURED, STRUCTURED))
    status, out, err = c.run("plan", "again")
    expect(status == 0 and out.splitlines()[:1] == ["again  ·  3 phases"], "the plan has three phases", status,
           out, err)
    expect(any(line.startswith("phase 3") and "lines (up to 2)" in line for line in out.splitlines()),
           "the second repeat is phase 3", out)
    status, out, err = c.live(fake, "again", "--max-usd", "10")
    expect(status == 0, "the run ends ok", status, out, err)
    phases = [(e["phase"], e["steps"]) for e in c.events("r1") if e["event"] == "phase_planned"]
    last = {p: steps for p, steps in phases}
    expect(sorted(last) == [1, 2, 3] and last[3] == 2, "the run announces the plan's phases", phases)


ITEMS_SCHEMA = """{"type": "object", "properties": {"items": {"type": "array", "items": {"type": "string"}}},
 "required": ["items"]}
"""

MULTI_NODE = '''"""As many paid names as its setting asks, in the tone it is given."""
from velto import node

SCHEMA = {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}


@node(name="multi", inputs={}, outputs={},
      params={"n": {"type": "integer", "minimum": 1, "maximum": 3},
              "tone": {"enum": ["warm", "cool"], "default": "warm"}},
      calls={"structured.generate": "n"})
def multi(ctx, n, tone):
    for i in range(n):
        ctx.capability("structured.generate", {"prompt": "a %s name %d" % (tone, i), "schema": SCHEMA})
    return {}
'''

IDEAS_FLOW = """zu: workflow/v1
id: ideas
title: Ideas, then names
%s
steps:
  ideas:
    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "list ideas", schema: ./schemas/items.json}
  m:
    uses: ./nodes/multi.py#multi
    route: %s
    with: %s
"""


def listed(fake, items, names=("Rusty",)):
    """The first structured call is answered with the list, every later one with names in turn."""
    fake.route("POST /api/v1/chat/completions", [answer({"items": items})] + [answer({"name": n}) for n in names])


def ideas_flow(c, with_values, head=""):
    c.write("nodes/multi.py", MULTI_NODE)
    c.write("schemas/items.json", ITEMS_SCHEMA)
    c.write("workflows/ideas.yaml", IDEAS_FLOW % (head, STRUCTURED, STRUCTURED, with_values))


def case_setting_broken_by_a_run(c):
    """A setting whose value a run produces is held to its declaration when the value arrives: past its
    maximum or outside its enum, the run stops at the step in the words the plan gives the same value
    written out, before the step starts or anything is held for it."""
    table = [
        ("n", '"${{ len(steps.ideas.outputs.json.items) }}"', 5, ["a", "b", "c", "d", "e"]),
        ("tone", '"${{ steps.ideas.outputs.json.items[0] }}"', "purple", ["purple"]),
    ]
    for name, expression, written, items in table:
        other = "tone: cool" if name == "n" else "n: 1"
        ideas_flow(c, "{%s: %s, %s}" % (name, json.dumps(written), other))
        status, out, err = c.run("plan", "ideas")
        [refused] = rows(out, "refused")
        where, message = refused.split(": ", 1)
        expect(where == "m.with." + name and message.startswith("setting %s: " % name),
               "written out, the value is refused by the plan", out, err)
        ideas_flow(c, "{%s: %s, %s}" % (name, expression, other))
        status, out, err = c.run("plan", "ideas")
        expect(status == 0 and rows(out, "refused") == [], "the plan waits for the value", name, out, err)
        fake = c.fake()
        listed(fake, items)
        forget(c)
        status, out, err = c.live(fake, "ideas", "--max-usd", "5")
        events = c.events("r1")
        broke_the_workflow(status, out, err, events, where, message)
        expect(len(fake.taken()) == 1, "only the list was bought", name, [r.body for r in fake.taken()])
        started = [e["id"] for e in events if e["event"] == "node_started"]
        expect(started == ["ideas#1"], "the step whose setting broke never started", started)
        held = [e["node_id"] for e in events if e["event"] == "budget_reserved"]
        expect(all(h.startswith("ideas#1/") for h in held), "nothing was held for it", held)


def case_workflow_assert_on_a_run_value(c):
    """A workflow assertion about a value a run produces stops the run with its message once the value
    is known and the check is false, before anything that reads the value is bought; when it holds,
    the run goes on."""
    ideas_flow(c, '{n: "${{ len(steps.ideas.outputs.json.items) }}"}',
               head='assert:\n  - check: "${{ len(steps.ideas.outputs.json.items) <= 1 }}"\n    message: too many ideas')
    fake = c.fake()
    listed(fake, ["a", "b"])
    status, out, err = c.live(fake, "ideas", "--max-usd", "5")
    events = c.events("r1")
    broke_the_workflow(status, out, err, events, "workflow.assert[0]", "too many ideas")
    expect(len(fake.taken()) == 1, "nothing that reads the list was bought", [r.body for r in fake.taken()])
    fake = c.fake()
    listed(fake, ["a"])
    forget(c)
    status, out, err = c.live(fake, "ideas", "--max-usd", "5")
    expect(status == 0 and len(fake.taken()) == 2, "a check that holds lets the run go on", status, out, err)


def case_group_budget(c):
    """A group's budget bounds every paid call inside it, its holds and charges counted together: of
    three $0.60 calls under $1.30 two are bought and the third is refused in the step-budget words;
    the same for a workflow imported for each of three items."""
    c.write("workflows/lib/one.yaml", """zu: workflow/v1
id: one
title: One name
inputs:
  subject: {type: string}
steps:
  name:
    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "name the ${{ inputs.subject }}", schema: ./schemas/fox.json}
""" % STRUCTURED)
    named_step = """      %s:
        uses: zu/structured.generate@1
        route: %s
        with: {prompt: "name the %s", schema: ./schemas/fox.json}
"""
    inline = "  pack:\n    budget: {max_usd: 1.3}\n    steps:\n" + "".join(
        named_step % (n, STRUCTURED, n) for n in ("fox", "owl", "cat"))
    imported = """  pack:
    uses: ./workflows/lib/one.yaml
    for_each: [fox, owl, cat]
    budget: {max_usd: 1.3}
    with: {subject: "${{ item }}"}
"""
    for shape, steps in (("inline", inline), ("imported", imported)):
        c.write("workflows/pack.yaml", "zu: workflow/v1\nid: pack\ntitle: Three names\nsteps:\n" + steps)
        fake = c.fake()
        # No reported cost: each call is charged its whole hold.
        fake.route("POST /api/v1/chat/completions", answer({"name": "Rusty"}, None))
        forget(c)
        status, out, err = c.live(fake, "pack", "--max-usd", "5")
        events = c.events("r1")
        expect(len(fake.taken()) == 2, shape, "two calls fit the group's budget", [r.body for r in fake.taken()])
        refused = [e for e in events if e["event"] == "budget_refused"]
        expect(len(refused) == 1 and refused[0]["ceiling_usd"] == 1.3, shape, "the third is refused by it", refused)
        failed = [e for e in events if e["event"] == "node_failed"]
        expect(len(failed) == 1 and "step budget of pack reached: " in failed[0]["error"], shape,
               "the refused step fails in the step-budget words", failed)
        expect(status == 1 and events[-1]["event"] == "run_finished" and events[-1]["ok"] is False
               and events[-1]["charged_usd"] == 1.2, shape, "the run spent no more than the budget", status, out, err)


def case_approval_counts_what_is_spent(c):
    """A later phase is approved against what was spent and held and what earlier phases may still
    hold, not against an earlier step's high once it has settled below it; a refusal says what it
    counted."""
    fake = c.fake()
    fake.route("POST /api/v1/chat/completions", answer({"name": "Rusty"}, 0.03))
    c.write("workflows/spent.yaml", NAME_THEN_EACH % ("spent", STRUCTURED, """    uses: zu/structured.generate@1
    route: %s
    with: {prompt: "a name for the ${{ item }}", schema: ./schemas/fox.json}
""" % STRUCTURED))
    status, out, err = c.live(fake, "spent", "--max-usd", "5", "--yes-up-to", "1.2")
    stop = ("phase 2 may cost up to $1.20, which takes the run past --yes-up-to 1.2 with $0.03 spent and held; "
            "approve it with a higher --yes-up-to")
    expect(status == 1 and rows(out, "stopped") == [stop], "past the approval, the refusal counts what was spent",
           status, out, err)
    expect(len(fake.taken()) == 1, "only phase 1 was bought", len(fake.taken()))
    forget(c)
    status, out, err = c.live(fake, "spent", "--max-usd", "5", "--yes-up-to", "1.3")
    expect(status == 0 and rows(out, "stopped") == [], "$0.03 spent and $1.20 ahead are within 1.3", status, out, err)
    expect(len(fake.taken()) == 4, "every item was bought", len(fake.taken()))


def case_resumed_phases(c):
    """A run killed while the members of its second phase run, then resumed, announces the members of
    its third phase in that phase, as the plan gives them."""
    fake = c.fake()
    named(fake, ("Rusty", "Ada"))
    c.write("nodes/gate.py", GATE_NODE)
    gate = os.path.join(c.root, "gate")
    c.write("workflows/chain3.yaml", """zu: workflow/v1
id: chain3
title: A list, a slow step for each, then a paid name for each
steps:
  ideas:
    uses: zu/select@1
    with: {first_of: [["fox", "owl"]]}
  detail:
    uses: ./nodes/gate.py#gate
    for_each: "${{ steps.ideas.outputs.value }}"
    max: 2
    with: {gate: "%s-${{ item }}"}
  draw:
    uses: zu/structured.generate@1
    route: %s
    for_each: "${{ steps.detail.*.facts.animal }}"
    max: 2
    with: {prompt: "name the ${{ item }}", schema: ./schemas/fox.json}
""" % (gate, STRUCTURED))
    env = {"OPENROUTER_API_KEY": KEY, "OPENROUTER_BASE_URL": fake.origin + "/api/v1"}
    proc = c.start("run", "chain3", "--live", "--no-view", "--run", "r1", "--max-usd", "5", env=env)
    kill_when_logged(c, proc, lambda lines: sum('"node_started"' in line and "detail[" in line for line in lines) == 2)
    before = len(c.events("r1"))
    first = [(e["phase"], e["steps"]) for e in c.events("r1") if e["event"] == "phase_planned"]
    for item in ("fox", "owl"):
        with open(gate + "-" + item, "w"):
            pass
    status, out, err = c.live(fake, "chain3", "--max-usd", "5")
    expect(status == 0, "the resumed run ends ok", status, out, err)
    later = [(e["phase"], e["steps"], e["high_usd"]) for e in c.events("r1")[before:] if e["event"] == "phase_planned"]
    expect((1, 2, 1.2) not in later and any(p == 3 and steps == 2 for p, steps, _ in later),
           "the names are announced in phase 3", first, later)


def case_resumed_budget_of_a_keyed_step(c):
    """A run killed after a step inside a repeated group was charged, then resumed, still counts that
    charge against the step's budget when the group's key holds a "#": of two $0.60 calls under the
    step's $1.00 the second is refused after the resume as it would have been without the kill."""
    fake = c.fake()
    # No reported cost: each call is charged its whole hold.
    fake.route("POST /api/v1/chat/completions", answer({"name": "Rusty"}, None))
    c.write("nodes/gate.py", GATE_NODE)
    gate = os.path.join(c.root, "gate-")
    c.write("workflows/keyed.yaml", """zu: workflow/v1
id: keyed
title: A paid name for each key, keys that hold a hash
steps:
  ideas:
    uses: zu/select@1
    with: {first_of: [["a#b", "c#d"]]}
  entity:
    for_each: "${{ steps.ideas.outputs.value }}"
    key: "${{ item }}"
    max: 2
    steps:
      wait:
        uses: ./nodes/gate.py#gate
        with: {gate: "%s${{ item }}"}
      draw:
        uses: zu/structured.generate@1
        route: %s
        budget: {max_usd: 1.0}
        with: {prompt: "name the ${{ steps.wait.facts.animal }} ${{ item }}", schema: ./schemas/fox.json}
""" % (gate, STRUCTURED))
    with open(gate + "a#b", "w"):
        pass
    env = {"OPENROUTER_API_KEY": KEY, "OPENROUTER_BASE_URL": fake.origin + "/api/v1"}
    proc = c.start("run", "keyed", "--live", "--no-view", "--run", "r1", "--max-usd", "5", env=env)
    kill_when_logged(c, proc, lambda lines: any('"node_finished"' in line and "entity['a#b'].draw#1" in line
                                                 for line in lines))
    charged = [e for e in c.events("r1") if e["event"] == "budget_settled"]
    expect(len(charged) == 1 and charged[0]["node_id"].startswith("entity['a#b'].draw#1/"),
           "the first run was charged for the first key alone", charged)
    with open(gate + "c#d", "w"):
        pass
    status, out, err = c.live(fake, "keyed", "--max-usd", "5")
    events = c.events("r1")
    expect(len(fake.taken()) == 1, "the resumed run bought nothing past the step's budget",
           [r.body for r in fake.taken()])
    refused = [e for e in events if e["event"] == "budget_refused"]
    expect(len(refused) == 1 and refused[0]["ceiling_usd"] == 1.0, "the second key is refused by it", refused)
    failed = [e for e in events if e["event"] == "node_failed"]
    expect(len(failed) == 1 and failed[0]["id"] == "entity['c#d'].draw#1"
           and "step budget of entity.draw reached: " in failed[0]["error"],
           "the refused step fails in the step-budget words", failed)
    expect(status == 1, "the run does not end ok", status, out, err)


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main(argv):
    return live_case.main(argv, __doc__, CASES, lambda args, root: Case(args[0], args[1], "live", root))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
