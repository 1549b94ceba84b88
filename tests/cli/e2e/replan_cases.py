#!/usr/bin/env python3
"""A run keeps to its priced plan when what its steps produce changes the plan: the built program runs
workflows of the live cases' project against the loopback fake of OpenRouter or a stand-in peer on a
socketpair, and each case checks what reached the provider and what the events say, in order.

usage: replan_cases.py BINARY FIXTURES CASE
"""

import json
import os
import socket
import sys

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


def named(fake, names=("Rusty",)):
    """The structured calls the fake takes are answered with small objects of the names in turn, the
    last for good."""
    fake.route("POST /api/v1/chat/completions", [{"headers": [("Content-Type", "application/json")], "body": json.dumps(
        {"id": "gen-1", "choices": [{"index": 0, "message": {"role": "assistant", "content": json.dumps({"name": n})}}],
         "usage": {"cost": 0.001}})} for n in names])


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


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main(argv):
    return live_case.main(argv, __doc__, CASES, lambda args, root: Case(args[0], args[1], "live", root))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
