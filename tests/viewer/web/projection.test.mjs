// The projection of plans and runs onto the canvas, and scope navigation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";
import { D, plan, instance, run, runNode, scope } from "./fixtures.mjs";

const out = (source, port, target, kind = "output") => ({ source, source_port: port, target_port: target, source_kind: kind });
const ids = (list) => list.map((x) => x.id);

test("run previews: the first available picture, distinct pictures counted", () => {
  const art = (c, kind = "image/png") => ({ digest: D(c), kind, name: c + ".png", size: 1, available: true, url: `/api/artifacts/${D(c)}` });
  const file = (c) => ({ file: { digest: D(c), kind: "image/png", name: c, size: 1 } });
  const r = run({
    artifacts: [art("c"), art("d"), art("e", "json")],
    nodes: [runNode("a", { outputs: { sheet: { file: { digest: D("e"), kind: "json", name: "e", size: 1 } }, image: file("c"), more: { list: [file("c"), { collection: [["k", file("d")]] }] } } })],
  });
  const [node] = app.projectGraph(r, null, "/api").nodes;
  assert.deepEqual(node.preview, { url: `/api/artifacts/${D("c")}`, label: "image: c.png", count: 2 });
  // Under another API base the same urls are not this page's.
  assert.equal(app.projectGraph(r, null, "/p/x/api").nodes[0].preview, null);
});

test("ports: inputs, bound parameters, settings and fact ports, sorted", () => {
  const p = plan({
    types: {
      t: {
        identity: "zu/t@1.0",
        ports: {
          inputs: { zeta: "image", alpha: "text" },
          outputs: { out: "image" },
          params: { width: { type: "integer" }, mode: { enum: ["a"] }, union: { type: ["string", "null"] }, raw: {} },
        },
      },
    },
    instances: [
      instance("a", { uses: "t" }),
      instance("b", { uses: "t", bindings: [out("a", "width_px", "width", "fact"), out("a", "out", "zeta")] }),
    ],
  });
  const g = app.projectGraph(p, null, "/api");
  const [a, b] = g.nodes;
  assert.deepEqual(b.ports.inputs, [
    { name: "alpha", type: "text", kind: "artifact" },
    { name: "width", type: "integer", kind: "parameter" },
    { name: "zeta", type: "image", kind: "artifact" },
  ]);
  assert.deepEqual(b.ports.settings, [{ name: "mode", type: "enum" }, { name: "raw", type: "value" }, { name: "union", type: "string | null" }]);
  assert.deepEqual(a.ports.outputs, [{ name: "out", type: "image", kind: "artifact" }, { name: "width_px", type: "fact", kind: "fact" }]);
  assert.deepEqual(ids(g.edges), [
    JSON.stringify(["data", "instance:a", "fact", "width_px", "instance:b", "width"]),
    JSON.stringify(["data", "instance:a", "output", "out", "instance:b", "zeta"]),
  ]);
  assert.equal(g.edges[0].source_kind, "fact");
});

test("edges: missing ports, self reads, merged relations", () => {
  const p = plan({
    instances: [
      instance("a"),
      instance("b", { bindings: [out("a", "nothing", "image")], reads: ["a", "b"], needs: ["a"] }),
      instance("c", { judges: "b", waiting_on: ["x.y"], reads: ["b"] }),
      instance("d", { path: "x.y", step: "x.y" }),
    ],
  });
  const g = app.projectGraph(p, null, "/api");
  assert.deepEqual(
    g.edges.map((e) => [e.kind, e.source, e.target, e.kinds]),
    [
      ["control", "instance:a", "instance:b", ["needs", "reads"]],
      ["control", "instance:b", "instance:c", ["judges", "reads"]],
      ["dependency", "instance:d", "instance:c", ["waiting"]],
    ],
  );
});

test("a plan's pending repeats become pending cards; titles and subtitles", () => {
  const p = plan({
    steps: { a: { title: "Draw", order: 0 } },
    instances: [instance("a"), instance("b", { uses: "" })],
    pending: [{ path: "r", step: "r", max: 3, phase: 2, high_usd: 0, waiting_on: [] }],
  });
  const g = app.projectGraph(p, null, "/api");
  assert.deepEqual(g.nodes.map((n) => [n.id, n.title, n.subtitle, n.state]), [
    ["instance:a", "Draw", "zu/image.resize", "planned"],
    ["instance:b", "b", "Type not recorded", "planned"],
    ["pending:r", "r", "Up to 3 items · phase 2", "unexpanded"],
  ]);
  assert.equal(g.nodes[2].pending, true);
});

test("a pending repeat connects to what it waits on and to the step that reads its collection", () => {
  // notes feeds the repeat's list; pack reads the repeat's collection (no binding names notes), while
  // direct reads notes itself and keeps its edge.
  const p = plan({
    instances: [
      instance("notes"), instance("draw"),
      instance("pack", { reads: ["notes"], waiting_on: ["notes"], with: { files: { pending: ["notes"] } } }),
      instance("direct", { reads: ["notes"], waiting_on: ["notes"], bindings: [out("notes", "image", "image")] }),
    ],
    pending: [{ path: "icon", step: "icon", max: 1, phase: 2, high_usd: 0, waiting_on: ["notes"] }],
  });
  const edges = app.projectGraph(p, null, "/api").edges.map((e) => [e.kind, e.source, e.target, e.kinds]);
  assert.deepEqual(edges, [
    ["data", "instance:notes", "instance:direct", ["reads"]],
    ["dependency", "pending:icon", "instance:pack", ["reads"]],
    ["dependency", "instance:notes", "pending:icon", ["waiting"]],
  ]);
});

test("a run step cut off by the run's end or a cancel shows as interrupted, not failed", () => {
  const r = run({ state: "cancelled", nodes: [runNode("a"), runNode("b", { state: "failed", interrupted: true, error: "The run ended before this step finished." }), runNode("c", { state: "failed" })] });
  assert.deepEqual(app.projectGraph(r, null, "/api").nodes.map((n) => n.state), ["succeeded", "interrupted", "failed"]);
});

test("aggregated states", () => {
  const plans = [[[], "empty"], [["done", "failed"], "failed"], [["done", "maybe"], "maybe"], [["absent"], "absent"], [["done", "absent"], "done"], [["done", "odd"], "unknown"]];
  for (const [states, result] of plans) assert.equal(app.aggregateState(states, false), result, states.join());
  const runs = [
    [["succeeded", "running", "failed"], "running"], [["failed", "waiting"], "waiting"], [["succeeded", "blocked"], "blocked"],
    [["succeeded", "pending"], "pending"], [["skipped", "absent"], "skipped"], [["succeeded", "cached", "skipped"], "succeeded"],
    [["succeeded", "interrupted"], "interrupted"], [["interrupted", "failed"], "failed"], [["succeeded", "odd"], "unknown"],
  ];
  for (const [states, result] of runs) assert.equal(app.aggregateState(states, true), result, states.join());
});

function nestedPlan() {
  return plan({
    instances: [
      instance("load", { bindings: [] }),
      instance("sub.draw", {
        step: "sub.draw", path: "sub.draw", state: "failed", reason: "no picture",
        bindings: [out("load", "image", "image")], reads: ["load"],
        interface_bindings: [out("scope:sub#", "picture", "image", "scope_input")],
      }),
      instance("after", { bindings: [out("sub.draw", "image", "image")], reads: ["sub.draw"] }),
      instance("g.one", { step: "g.one", path: "g.one" }),
    ],
    scopes: [
      scope("scope:sub#", {
        kind: "workflow", title: "Sub flow", source: "flows/sub.yaml",
        ports: { inputs: { picture: { type: "file", kind: "image" }, count: { type: "integer", optional: true } }, outputs: ["result"] },
        input_bindings: [out("load", "image", "picture")],
        output_bindings: [out("sub.draw", "image", "result")],
        nodes: ["sub.draw"],
      }),
      scope("scope:g#", { title: "Group", nodes: ["g.one"] }),
      scope("scope:empty#"),
    ],
  });
}

test("a nested workflow collapses into a card with its interface", () => {
  const g = app.projectGraph(nestedPlan(), null, "/api");
  assert.deepEqual(ids(g.nodes), ["instance:load", "scope:sub#", "instance:after", "instance:g.one"]);
  const card = g.nodes[1];
  assert.equal(card.kind, "workflow");
  assert.equal(card.title, "Sub flow");
  assert.equal(card.subtitle, "flows/sub.yaml");
  assert.equal(card.state, "failed");
  assert.equal(card.child_count, 1);
  assert.equal(card.failure_count, 1);
  assert.deepEqual(card.errors, [{ id: "sub.draw", title: "sub.draw", message: "no picture" }]);
  assert.deepEqual(card.ports.inputs, [
    { name: "count", type: "integer?", kind: "parameter" },
    { name: "picture", type: "image", kind: "artifact" },
  ]);
  assert.deepEqual(card.ports.outputs, [{ name: "result", type: "unknown", kind: "value" }]);
  // The data edge into the collapsed step yields to the interface's own data edge; the one out of it
  // becomes a dependency.
  assert.deepEqual(
    g.edges.map((e) => [e.kind, e.source, e.target, e.source_port ?? null]),
    [
      ["dependency", "scope:sub#", "instance:after", null],
      ["data", "instance:load", "scope:sub#", "image"],
    ],
  );
  assert.deepEqual(g.frames.map((f) => [f.id, f.title, f.nodes, f.parent]), [["scope:g#", "Group", ["instance:g.one"], null]]);
});

test("inside a workflow: boundaries and interface edges", () => {
  const g = app.projectGraph(nestedPlan(), "scope:sub#", "/api");
  assert.deepEqual(ids(g.nodes), ["boundary:input:scope:sub#", "instance:sub.draw", "boundary:output:scope:sub#"]);
  assert.deepEqual(g.nodes[0].ports.outputs.map((p) => p.name), ["count", "picture"]);
  assert.deepEqual(g.nodes[2].ports.inputs.map((p) => p.name), ["result"]);
  assert.equal(g.nodes[0].title, "Workflow inputs");
  assert.equal(g.nodes[2].title, "Workflow outputs");
  assert.deepEqual(
    g.edges.map((e) => [e.kind, e.source, e.source_port, e.target, e.target_port]),
    [
      ["data", "boundary:input:scope:sub#", "picture", "instance:sub.draw", "image"],
      ["data", "instance:sub.draw", "image", "boundary:output:scope:sub#", "result"],
    ],
  );
  assert.deepEqual(g.frames, []);
});

test("navigation remembers each scope's selection", () => {
  const nav = new app.ScopeNavigator();
  nav.setScopes(app.workflowScopes(nestedPlan()), "Demo");
  nav.remember("instance:after");
  assert.equal(nav.open("scope:nope#"), false);
  assert.equal(nav.open("scope:sub#"), true);
  assert.deepEqual(nav.snapshot().breadcrumbs, [{ id: null, title: "Demo" }, { id: "scope:sub#", title: "Sub flow" }]);
  assert.equal(nav.snapshot().selection, null);
  nav.remember("instance:sub.draw");
  assert.equal(nav.back(), true);
  assert.deepEqual(nav.snapshot(), { current: null, breadcrumbs: [{ id: null, title: "Demo" }], selection: "instance:after" });
  assert.equal(nav.goTo("scope:sub#"), false, "only scopes on the breadcrumb path");
  nav.open("scope:sub#");
  nav.setScopes([], "Demo");
  assert.equal(nav.snapshot().current, null, "a scope that went away falls back to its ancestor");
});
