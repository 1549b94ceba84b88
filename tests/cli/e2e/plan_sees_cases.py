#!/usr/bin/env python3
"""Mistakes a plan can see before anything is paid: a route no adapter serves, a setting its node can
never take, a value an input can never carry, a group member that is not there, a built-in with no
implementation and a live run short of a provider key. Each is refused by plan --check (exit 1, the
problem at its step) and by a run, which asks its stand-in nothing and makes no run folder; what is
right beside it still plans and runs.

usage: plan_sees_cases.py BINARY CASE
"""

import os
import sys

from run_verb_cases import expect, main
from stand_in_peer import picture

STEPS = """zu: workflow/v1
id: flow
title: A mistake to see
steps:
  draw:
    uses: zu/image.generate@1
    with: {prompt: "a plain sheet"}
%s
"""


def refused(c, problem, label, target="flow", *run_args):
    """plan --check names the problem; a stand-in run of the same plan asks for nothing, makes no folder."""
    status, out, err, _ = c.run("plan", target, "--check")
    expect(status == 1 and problem in out, f"{label}: plan --check names the problem", problem, status, out, err)
    status, out, err, peer = c.run("run", target, "--stand-in", "-", "--no-view", "--run", "r1", *run_args,
                                   peer="answer")
    expect(status == 1 and problem in out and peer.finish() and peer.asked == [],
           f"{label}: a run asks for nothing", status, out, err)
    expect(not os.path.exists(os.path.join(c.project, "r1")), f"{label}: and makes no run folder")


def plans(c, label, target="flow"):
    status, out, err, _ = c.run("plan", target, "--check")
    expect(status == 0, f"{label}: plans", status, out, err)
    return out


def case_route_contracts(c):
    """A route whose contract names an adapter the program does not have, or on a provider the program
    serves but not for that capability, is no route: doctor names what is missing and the plan refuses
    the step that uses it. A contract that names the provider's adapter, and a provider only a stand-in
    answers, plan as before."""
    c.write("ve.veve", "zu: project/v1\nroute_tables: [routes.yaml]\n"
                       "routes:\n  image.generate: openai/gpt-image-2.5-sunburst@nq\n")
    table = """zu: routes/v1
routes:
  - capability: background.remove
    route: birefnet@fal
    price: {usd: 0.01}
    contract: %s
  - capability: background.remove
    route: birefnet@openai
    price: {usd: 0.01}
  - capability: background.remove
    route: birefnet@nowhere
    price: {usd: 0.01}
"""
    cut = """  cut:
    uses: zu/background.remove@1
    route: %s
    with: {image: "${{ steps.draw.outputs.image }}"}"""
    c.write("routes.yaml", table % "{adapter: no-such-adapter-xyz}")
    c.write("workflows/flow.yaml", STEPS % (cut % "birefnet@fal"))
    refused(c, "cut.route: no adapter no-such-adapter-xyz serves background.remove on birefnet@fal", "another adapter")
    env = dict(c.env)
    c.env["FAL_KEY"] = "fal-test-key"
    status, out, err, _ = c.run("doctor", "workflows/flow.yaml")
    c.env = env
    expect(status == 1 and "uses      background.remove birefnet@fal no adapter (no-such-adapter-xyz) (1 step)" in out,
           "doctor names the adapter the contract asks for", status, out, err)

    c.write("workflows/flow.yaml", STEPS % (cut % "birefnet@openai"))
    refused(c, "cut.route: no adapter serves background.remove on birefnet@openai", "a provider's other capability")

    c.write("routes.yaml", table % "{adapter: fal-run-birefnet}")
    c.write("workflows/flow.yaml", STEPS % (cut % "birefnet@fal"))
    plans(c, "the provider's own adapter")
    c.env["FAL_KEY"] = "fal-test-key"
    status, out, err, _ = c.run("doctor", "workflows/flow.yaml")
    c.env = env
    expect("uses      background.remove birefnet@fal servable (1 step)" in out, "doctor finds it servable", out, err)
    c.write("workflows/flow.yaml", STEPS % (cut % "birefnet@nowhere"))
    plans(c, "a stand-in's own provider")


def case_setting_forms(c):
    """A setting written out that its node can never take: a side outside the range a resize takes, a
    size no picture route accepts. The range is the setting's own schema, which nodes shows."""
    resize = """  small:
    uses: zu/image.resize@1
    with: {image: "${{ steps.draw.outputs.image }}", %s}"""
    cases = [  # (the setting written, the problem's text or None)
        ("longest_side: -5", "small.with.longest_side: setting longest_side: "),
        ("width: 20000", "small.with.width: setting width: "),
        ("longest_side: 0", "small.with.longest_side: setting longest_side: "),
        ("longest_side: 1", None),
        ("width: 16384", None),
    ]
    for setting, problem in cases:
        c.write("workflows/flow.yaml", STEPS % (resize % setting))
        if problem is None:
            plans(c, setting)
        else:
            refused(c, problem, setting)
    status, out, err, _ = c.run("nodes", "zu/image.resize@1")
    expect(status == 0 and '"minimum": 1' in out and '"maximum": 16384' in out, "nodes shows the range", out, err)

    sized = """zu: workflow/v1
id: flow
title: A size to see
inputs:
  size: {type: string, default: banana}
steps:
  draw:
    uses: zu/image.generate@1
    with: {prompt: "a plain sheet", size: %s}
"""
    cases = [
        ("banana", "draw.with.size: openai/gpt-image-2.5-sunburst@nq takes a size of auto or WIDTHxHEIGHT, not 'banana'"),
        ("1024X1024", "draw.with.size: openai/gpt-image-2.5-sunburst@nq takes a size of auto or WIDTHxHEIGHT, not '1024X1024'"),
        ('"${{ inputs.size }}"', "draw.with.size: openai/gpt-image-2.5-sunburst@nq takes a size of auto or WIDTHxHEIGHT, not 'banana'"),
        ("auto", None),
        ("1024x1024", None),
    ]
    for size, problem in cases:
        c.write("workflows/flow.yaml", sized % size)
        if problem is None:
            plans(c, size)
        else:
            refused(c, problem, size)


def case_input_values(c):
    """A collection of every instance given to a paid node's list of files is refused where the plan
    sees it (the provider takes a list); a list of the instances' files, and a collection given to a
    node a host runs, plan."""
    flow = """zu: workflow/v1
id: flow
title: Pictures read together
steps:
  draw:
    uses: zu/image.generate@1
    for_each: [a, b, c]
    with: {prompt: "${{ item }}"}
  script:
    uses: zu/structured.generate@1
    with: {prompt: "a story", schema: ./schema.json, context: %s}
"""
    c.write("ve.veve", "zu: project/v1\nroutes:\n  image.generate: openai/gpt-image-2.5-sunburst@nq\n"
                       "  structured.generate: openai/gpt-5.6-sol@nq\n")
    c.write("schema.json", '{"type": "object"}')
    c.write("workflows/flow.yaml", flow % '"${{ steps.draw.*.outputs.image }}"')
    refused(c, "script.with.context: input context takes a list of files, not a collection", "a collection")
    c.write("workflows/flow.yaml", flow % '["${{ steps.draw[\'0\'].outputs.image }}", "${{ steps.draw[\'1\'].outputs.image }}"]')
    plans(c, "a list")


def case_inline_schema(c):
    """The schema of a structured call written inline in the workflow is sent as the schema itself."""
    c.write("ve.veve", "zu: project/v1\nroutes:\n  structured.generate: openai/gpt-5.6-sol@nq\n")
    c.write("workflows/script.yaml", """zu: workflow/v1
id: script
title: A script
steps:
  script:
    uses: zu/structured.generate@1
    with:
      prompt: "a story in three scenes"
      schema: {type: object, properties: {scenes: {type: array, items: {type: string}}}, required: [scenes]}
outputs:
  script: ${{ steps.script.outputs.json }}
""")
    plans(c, "an inline schema", "script")
    status, out, err, peer = c.run("run", "script", "--stand-in", "-", "--no-view", "--run", "r1",
                                   peer=lambda params: {"files": {}, "data": {"json": {"scenes": ["a", "b"]}}})
    expect(status == 0, "the run ends ok", status, out, err)
    expect(len(peer.asked) == 1 and peer.asked[0]["request"]["schema"] == {
        "type": "object", "properties": {"scenes": {"type": "array", "items": {"type": "string"}}},
        "required": ["scenes"]}, "the call carries the schema itself", peer.asked)


def case_group_members(c):
    """A regenerating group's member that the group does not declare is refused before any take exists."""
    flow = """zu: workflow/v1
id: flow
title: A card drawn until accepted
steps:
  card:
    regenerate: {max: 3, until: "${{ steps.check.facts.verdict == 'accept' }}"}
    steps:
      draw:
        uses: zu/image.generate@1
        with: {prompt: "a card"}
      check:
        uses: zu/image.check_size@1
        with: {image: "${{ steps.draw.outputs.image }}", width: 4}
outputs:
  card: %s
"""
    c.write("workflows/flow.yaml", flow % '"${{ steps.card.outputs.draw }}"')
    refused(c, "outputs.card: the group has no step 'outputs'", "outputs of a group")
    c.write("workflows/flow.yaml", flow % '"${{ steps.card.drew.outputs.image }}"')
    refused(c, "outputs.card: the group has no step 'drew'", "a misspelt member")
    c.write("workflows/flow.yaml", flow % '"${{ steps.card.draw.outputs.image }}"')
    plans(c, "its own member")


def case_no_implementation(c):
    """A built-in type without an implementation is a problem at the step that uses it, and nodes marks it."""
    c.write("workflows/flow.yaml", STEPS % """  sheet:
    uses: zu/image.contact_sheet@1
    with: {images: ["${{ steps.draw.outputs.image }}"]}""")
    refused(c, "sheet: zu/image.contact_sheet@1 has no implementation yet", "a contact sheet")
    status, out, err, _ = c.run("nodes")
    expect(status == 0, "nodes lists", status, out, err)
    marked = [line for line in out.splitlines() if line.endswith("no implementation")]
    expect(len(marked) == 14 and any(line.startswith("zu/image.contact_sheet@1 ") for line in marked)
           and not any(line.startswith("zu/image.resize@1 ") for line in marked), "nodes marks the fourteen", out)


def case_live_keys(c):
    """A live run whose steps still to run need a provider key that is not set is refused before its
    folder is made, with the key and the steps; a stand-in run needs no key."""
    c.write("ve.veve", "zu: project/v1\nroutes:\n  image.generate: gpt-image-2.5-sunburst@openai\n"
                       "  structured.generate: openai/gpt-5.6-sol@nq\n")
    c.write("workflows/flow.yaml", """zu: workflow/v1
id: flow
title: A key to see
steps:
  draw:
    uses: zu/image.generate@1
    for_each: [a, b]
    with: {prompt: "${{ item }}"}
  script:
    uses: zu/structured.generate@1
    with: {prompt: "a story", schema: {type: object}}
  free:
    uses: zu/select@1
    with: {first_of: ["./ref.png"]}
""")
    c.env["NQ_API_KEY"] = "nq-test-key"
    c.env["VELTO_ZU_NETWORK"] = "off"
    status, out, err, _ = c.run("run", "flow", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    expect(status == 1, "the live run is refused", status, out, err)
    refusal = [line for line in out.splitlines() if line.startswith("refused")]
    expect(refusal == ["refused: a live run needs a provider key that is not set:"]
           and "OPENAI_API_KEY (for draw): set it in the environment or in .env" in out.splitlines(),
           "the refusal names the key and the step", out, err)
    expect("NQ_API_KEY" not in out, "a key that is set is not named", out)
    expect(not os.path.exists(os.path.join(c.project, "r1")), "no run folder was made")
    status, out, err, _ = c.run("run", "flow", "--stand-in", "-", "--no-view", "--run", "r2",
                                                peer=lambda params: {"files": {}, "data": {"json": {}}}
                                if params["capability"] == "structured.generate" else picture())
    expect("a provider key" not in out and os.path.exists(os.path.join(c.project, "r2")),
           "a stand-in run needs no key", status, out, err)


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(main(sys.argv, __doc__, CASES))
