// The document checks: every answer the page uses is refused unless it has the exact expected shape.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";
import { D, plan, instance, run, runNode, layout, snapshot, batch, changes, event, catalog, catalogEntry, scope, PROJECT } from "./fixtures.mjs";

const GRAPH_MISMATCH = "The graph response does not match zu-graph-v1.";
const RUN_MALFORMED = "The run response is incomplete or malformed.";

function nested(depth) {
  let v = 1;
  for (let i = 0; i < depth; i++) v = [v];
  return v;
}

test("plan check", () => {
  const cases = [
    ["the fixture", () => {}, true],
    ["an extra root member", (p) => { p.extra = 1; }, false],
    ["an extra instance member", (p) => { p.instances[0].extra = 1; }, false],
    ["a missing instance member", (p) => { delete p.instances[0].reads; }, false],
    ["an extra step entry member", (p) => { p.steps = { a: { title: "A", extra: 1 } }; }, false],
    ["a partial step entry", (p) => { p.steps = { a: { title: null, order: 0 } }; }, true],
    ["a step order below 0", (p) => { p.steps = { a: { order: -1 } }; }, false],
    ["an extra scope member", (p) => { p.scopes = [{ ...scope("scope:g#"), extra: 1 }]; }, false],
    ["workflow id with upper case", (p) => { p.workflow.id = "Demo"; }, false],
    ["workflow id with underscore", (p) => { p.workflow.id = "demo_flow"; }, false],
    ["workflow id with a double hyphen", (p) => { p.workflow.id = "demo--flow"; }, false],
    ["workflow id of 96 characters", (p) => { p.workflow.id = "a".repeat(96); }, true],
    ["workflow id of 97 characters", (p) => { p.workflow.id = "a".repeat(97); }, false],
    ["an empty take", (p) => { p.instances[0].take = []; }, false],
    ["a take of 0", (p) => { p.instances[0].take = [0]; }, false],
    ["phase 0", (p) => { p.instances[0].phase = 0; }, false],
    ["an unknown state", (p) => { p.instances[0].state = "running"; }, false],
    ["identity in upper case", (p) => { p.instances[0].identity = D("A"); }, false],
    ["a valid route", (p) => { p.instances[0].routes = { "image.generate": { route: "gpt-image-1@openai", fingerprint: D("b") } }; }, true],
    ["a capability with upper case", (p) => { p.instances[0].routes = { "Image.generate": { route: "m@openai", fingerprint: D("b") } }; }, false],
    ["a route without provider", (p) => { p.instances[0].routes = { "image.generate": { route: "gpt-image-1", fingerprint: D("b") } }; }, false],
    ["a route member too many", (p) => { p.instances[0].routes = { "image.generate": { route: "m@p", fingerprint: D("b"), x: 1 } }; }, false],
    ["a negative price", (p) => { p.instances[0].price.low_usd = -1; }, false],
    ["duplicate instance ids", (p) => { p.instances[1].id = "a"; }, false],
    ["a binding", (p) => { p.instances[1].bindings = [{ source: "a", source_port: "image", target_port: "image", source_kind: "output" }]; }, true],
    ["a fact binding with any port text", (p) => { p.instances[1].bindings = [{ source: "a", source_port: "Width px", target_port: "image", source_kind: "fact" }]; }, true],
    ["an output binding with a bad port", (p) => { p.instances[1].bindings = [{ source: "a", source_port: "Image", target_port: "image", source_kind: "output" }]; }, false],
    ["a scope kind in plain bindings", (p) => { p.instances[1].bindings = [{ source: "a", source_port: "x", target_port: "image", source_kind: "scope_input" }]; }, false],
    ["two equal bindings", (p) => { const b = { source: "a", source_port: "image", target_port: "image", source_kind: "output" }; p.instances[1].bindings = [b, { ...b }]; }, false],
    ["a scope_input interface binding", (p) => { p.instances[1].interface_bindings = [{ source: "scope:w#", source_port: "x", target_port: "image", source_kind: "scope_input" }]; }, true],
    ["with: 512 levels pass", (p) => { p.instances[0].with = { v: nested(512) }; }, true],
    ["with: 513 levels fail", (p) => { p.instances[0].with = { v: nested(513) }; }, false],
    ["with: pending of distinct texts", (p) => { p.instances[0].with = { v: { pending: ["a", "b"] } }; }, true],
    ["with: pending repeating a text", (p) => { p.instances[0].with = { v: { pending: ["a", "a"] } }; }, false],
    ["a built-in type with source", (p) => { p.types["zu/image.resize"].source = { files: { "a.py": D("c") }, resources: {} }; }, false],
    ["a built-in type with a leading zero", (p) => { p.types["zu/image.resize"].identity = "zu/image.resize@01.0"; }, false],
    ["a project type", (p) => { p.types["nodes/x.py#Tint@2"] = { identity: "nodes/x.py#Tint@2", source: { files: { "nodes/x.py": D("c") }, resources: {} } }; }, true],
    ["a project type by source digest", (p) => { p.types.t = { identity: `x.py#Tint@source:${D("d")}`, source: { files: { "x.py": D("c") }, resources: {} } }; }, true],
    ["a project type without source", (p) => { p.types.t = { identity: "x.py#Tint@2" }; }, false],
    ["a project type from a dotted file", (p) => { p.types.t = { identity: ".x.py#Tint@2", source: { files: { "x.py": D("c") }, resources: {} } }; }, false],
    ["a project type with empty files", (p) => { p.types.t = { identity: "x.py#Tint@2", source: { files: {}, resources: {} } }; }, false],
    ["a port type with subtype, list and optional", (p) => { p.types["zu/image.resize"].ports.inputs.image = "image/png[]?"; }, true],
    ["an unknown port type", (p) => { p.types["zu/image.resize"].ports.inputs.image = "picture"; }, false],
    ["a takes file going up", (p) => { p.takes_file = "../demo.takes.yaml"; }, false],
    ["a takes file", (p) => { p.takes_file = "flows/demo.takes.yaml"; }, true],
    ["stand_in false", (p) => { p.stand_in = false; }, false],
    ["a pending repeat", (p) => { p.pending = [{ path: "r", max: 3, phase: 2, high_usd: 0.5, step: "r", waiting_on: ["a"] }]; }, true],
    ["a pending repeat of max 0", (p) => { p.pending = [{ path: "r", max: 0, phase: 2, high_usd: 0 }]; }, false],
    ["two pending repeats of one path", (p) => { p.pending = [{ path: "r", max: 1, phase: 2, high_usd: 0 }, { path: "r", max: 1, phase: 3, high_usd: 0 }]; }, false],
    ["a ceiling", (p) => { p.estimate.ceiling_usd = 2; }, true],
    ["an estimate member missing", (p) => { delete p.estimate.ceiling_usd; }, false],
    ["problems", (p) => { p.problems = [{ where: "a", message: "bad" }]; }, true],
    ["a problem with an extra member", (p) => { p.problems = [{ where: "a", message: "bad", code: 1 }]; }, false],
    ["two scopes of one id", (p) => { p.scopes = [scope("scope:g#"), scope("scope:g#")]; }, false],
    ["a scope id without #", (p) => { p.scopes = [scope("scope:g#", { id: "scope:g" })]; }, false],
    ["a node in two scopes", (p) => { p.scopes = [scope("scope:g#", { nodes: ["a"] }), scope("scope:h#", { nodes: ["a"] })]; }, false],
    ["a scope parent cycle", (p) => { p.scopes = [scope("scope:g#", { parent: "scope:h#" }), scope("scope:h#", { parent: "scope:g#" })]; }, false],
    ["an unknown scope parent", (p) => { p.scopes = [scope("scope:g#", { parent: "scope:x#" })]; }, false],
    ["nested scopes", (p) => { p.scopes = [scope("scope:g#"), scope("scope:g.h#", { parent: "scope:g#" })]; }, true],
  ];
  for (const [what, mutate, ok] of cases) {
    const p = plan();
    mutate(p);
    const result = app.checkPlan(p);
    assert.equal(result.ok, ok, what);
    if (!ok) assert.equal(result.message, GRAPH_MISMATCH, what);
  }
  assert.equal(app.checkPlan([]).message, "This viewer does not support the returned graph format.");
  assert.equal(app.checkPlan({ ...plan(), kind: "zu-graph-v2" }).message, "This viewer does not support the returned graph format.");
  const p = plan();
  assert.equal(app.checkPlan(p).value, p, "the value comes back unchanged");
});

test("run check", () => {
  const api = "/api";
  const art = (extra = {}) => ({ digest: D("c"), kind: "image/png", name: "a.png", size: 10, available: true, url: `/api/artifacts/${D("c")}`, ...extra });
  const cases = [
    ["the fixture", () => {}, true],
    ["an extra member", (r) => { r.extra = 1; }, true],
    ["a node with an extra member", (r) => { r.nodes[0].extra = 1; }, true],
    ["no charged_usd", (r) => { delete r.charged_usd; }, false],
    ["no estimate", (r) => { delete r.estimate; }, false],
    ["no warnings", (r) => { delete r.warnings; }, false],
    ["charged and estimate null", (r) => { r.charged_usd = null; r.estimate = null; }, true],
    ["a negative elapsed time", (r) => { r.elapsed_ms = -1; }, false],
    ["recorded at a day that does not exist", (r) => { r.recorded_at = "2026-02-30T10:00:00Z"; }, false],
    ["recorded with an offset", (r) => { r.recorded_at = "2026-03-01T10:00:00+01:00"; }, false],
    ["recorded without a fraction", (r) => { r.recorded_at = "2026-03-01T10:00:00Z"; }, true],
    ["an artifact", (r) => { r.artifacts = [art()]; }, true],
    ["an unavailable artifact", (r) => { r.artifacts = [art({ available: false, url: null })]; }, true],
    ["an artifact under another API base", (r) => { r.artifacts = [art({ url: `/p/${D("1")}/runs/${D("2")}/api/artifacts/${D("c")}` })]; }, false],
    ["an artifact named by another digest", (r) => { r.artifacts = [art({ url: `/api/artifacts/${D("d")}` })]; }, false],
    ["waited_ms 1.5", (r) => { r.nodes[0].waited_ms = 1.5; }, false],
    ["a started_at stamp", (r) => { r.nodes[0].started_at = "2026-03-01T10:00:00.250Z"; }, true],
    ["node ports", (r) => { r.nodes[0].ports = { inputs: {}, outputs: { image: "image" }, params: {} }; }, true],
    ["node ports with a bad port type", (r) => { r.nodes[0].ports = { inputs: {}, outputs: { image: "pic" }, params: {} }; }, false],
    ["uses missing", (r) => { delete r.nodes[0].uses; }, false],
    ["a valid scope list", (r) => { r.scopes = [scope("scope:g#", { nodes: ["a"] })]; }, true],
    ["an invalid scope list", (r) => { r.scopes = [scope("scope:g#", { kind: "box" })]; }, false],
  ];
  for (const [what, mutate, ok] of cases) {
    const r = run();
    mutate(r);
    const result = app.checkRun(r, api);
    assert.equal(result.ok, ok, what);
    if (!ok) assert.equal(result.message, RUN_MALFORMED, what);
  }
  assert.equal(app.checkRun(plan(), api).message, "This viewer does not support the returned run format.");
  assert.equal(app.checkView(plan(), api).ok, true);
  assert.equal(app.checkView({ kind: "zu-graph-v1" }, api).message, GRAPH_MISMATCH);
  assert.equal(app.checkView(null, api).message, "This viewer does not support the returned run format.");
});

test("time stamps", () => {
  for (const [stamp, ok] of [
    ["2026-03-01T10:00:00Z", true],
    ["2026-03-01T10:00:00.5Z", true],
    ["2024-02-29T23:59:59.999Z", true],
    ["2026-02-29T00:00:00Z", false],
    ["2026-02-30T00:00:00Z", false],
    ["2026-13-01T00:00:00Z", false],
    ["2026-03-01T24:00:00Z", false],
    ["2026-03-01T10:00:60Z", false],
    ["2026-03-01 10:00:00Z", false],
    ["2026-03-01T10:00:00", false],
    ["2026-03-01T10:00:00.Z", false],
  ])
    assert.equal(app.isTimeStamp(stamp), ok, stamp);
});

test("layout, snapshot, batch and observation error checks", () => {
  const LAYOUT = "The layout response does not match zu-layout-report-v1.";
  assert.equal(app.checkLayout(layout()).ok, true);
  assert.equal(app.checkLayout(layout({ cells: { a: { column: 0, row: 2, source: "authored" } }, extra: 1 })).ok, true);
  const bad = [
    (l) => { delete l.cursor; },
    (l) => { l.kind = "zu-layout-v1"; },
    (l) => { l.state = "done"; },
    (l) => { l.cells = { a: { column: -1, row: 0, source: "automatic" } }; },
    (l) => { l.cells = { a: { column: 0.5, row: 0, source: "automatic" } }; },
    (l) => { l.cells = { a: { column: 0, row: 0, source: "manual" } }; },
    (l) => { l.diagnostics = [{ code: "x" }]; },
    (l) => { l.order = [1]; },
  ];
  for (const mutate of bad) {
    const l = layout();
    mutate(l);
    assert.deepEqual(app.checkLayout(l), { ok: false, message: LAYOUT });
  }

  assert.equal(app.checkSnapshot(snapshot(), "/api").ok, true);
  const noLayout = snapshot();
  delete noLayout.layout;
  assert.equal(app.checkSnapshot(noLayout, "/api").ok, true);
  const SNAP = "The run snapshot is incomplete or malformed.";
  for (const [mutate, message] of [
    [(s) => { s.kind = "zu-run-batch-v1"; }, "This viewer does not support the returned observation format."],
    [(s) => { s.cursor = ""; }, SNAP],
    [(s) => { s.events[0].offset_ms = -1; }, SNAP],
    [(s) => { s.events[0].offset_ms = 1.5; }, SNAP],
    [(s) => { s.events[0].plan = D("A"); }, SNAP],
    [(s) => { s.events[0].invocation_id = ""; }, SNAP],
    [(s) => { s.plan.extra = 1; }, GRAPH_MISMATCH],
    [(s) => { s.view.nodes = {}; }, RUN_MALFORMED],
    [(s) => { s.layout = { kind: "zu-layout-report-v1" }; }, LAYOUT],
  ]) {
    const s = snapshot();
    mutate(s);
    assert.deepEqual(app.checkSnapshot(s, "/api"), { ok: false, message }, message);
  }

  assert.equal(app.checkEventBatch(batch([event("node_started")])).ok, true);
  const BATCH = "The run event batch is incomplete or malformed.";
  for (const mutate of [(b) => { delete b.has_more; }, (b) => { b.cursor = 3; }, (b) => { b.events = [event("")]; }]) {
    const b = batch();
    mutate(b);
    assert.deepEqual(app.checkEventBatch(b), { ok: false, message: BATCH });
  }

  for (const c of [changes(), changes(run(), { events: [event("node_started")] }), changes(run(), { whole: true })])
    assert.equal(app.checkChanges(c, "/api").ok, true);
  const CHANGES = "The run changes are incomplete or malformed.";
  for (const [c, message] of [
    [{ ...changes(), kind: "zu-run-event-batch-v1" }, "This viewer does not support the returned observation format."],
    [changes(null, { whole: true }), CHANGES],
    [changes(null, { cursor: "" }), CHANGES],
    [changes(null, { events: [event("")] }), CHANGES],
    [{ ...changes(), view: undefined }, CHANGES],
    [changes(run({ nodes: [{ id: "a" }] })), RUN_MALFORMED],
  ])
    assert.deepEqual(app.checkChanges(JSON.parse(JSON.stringify(c)), "/api"), { ok: false, message }, message);

  const error = { kind: "zu-run-observation-error-v1", code: "run_changed", message: "Changed." };
  assert.deepEqual(app.readObservationError(error), { code: "run_changed", message: "Changed." });
  assert.equal(app.readObservationError({ ...error, code: 409 }), null);
  assert.equal(app.readObservationError({ error: "x" }), null);
});

test("catalog check", () => {
  const INVALID = "The project response contains an invalid entry.";
  const run1 = () => catalogEntry("run", D("2"), { name: "first-run" });
  const cases = [
    ["a run and a plan", (c) => { c.entries = [run1(), catalogEntry("plan", D("3"))]; }, null],
    ["a run and a plan sharing an id", (c) => { c.entries = [run1(), catalogEntry("plan", D("2"))]; }, null],
    ["two runs of one id", (c) => { c.entries = [run1(), run1()]; }, "The project response contains duplicate entries."],
    ["another kind", (c) => { c.kind = "zu-service-status-v1"; }, "This viewer does not support the returned project format."],
    ["a short project id", (c) => { c.project_id = "abc"; }, "The project response is incomplete or malformed."],
    ["entries not a list", (c) => { c.entries = {}; }, "The project response is incomplete or malformed."],
    ["a url of another project", (c) => { c.entries = [catalogEntry("run", D("2"), { url: `/p/${D("9")}/runs/${D("2")}/` })]; }, INVALID],
    ["a url without its slash", (c) => { c.entries = [catalogEntry("run", D("2"), { url: `/p/${PROJECT}/runs/${D("2")}` })]; }, INVALID],
    ["a plan with a name", (c) => { c.entries = [catalogEntry("plan", D("2"), { name: "p" })]; }, INVALID],
    ["a name with a leading hyphen", (c) => { c.entries = [catalogEntry("run", D("2"), { name: "-run" })]; }, INVALID],
    ["a name of 65 characters", (c) => { c.entries = [catalogEntry("run", D("2"), { name: "a".repeat(65) })]; }, INVALID],
    ["a name of 64 characters", (c) => { c.entries = [catalogEntry("run", D("2"), { name: "a".repeat(64) })]; }, null],
    ["no created_at", (c) => { const e = run1(); delete e.created_at; c.entries = [e]; }, null],
    ["a created_at with an offset", (c) => { c.entries = [catalogEntry("run", D("2"), { created_at: "2026-03-01T10:00:00+01:00" })]; }, INVALID],
    ["an upper-case id", (c) => { c.entries = [catalogEntry("run", D("A"))]; }, INVALID],
    ...["/abs/flow.yaml", "C:flow.yaml", "c:\\flow.yaml", "file:flow.yaml", "https://x/flow.yaml", "flows\\demo.yaml", "a\u0007b", ""].map(
      (source) => [`source ${JSON.stringify(source)}`, (c) => { c.entries = [catalogEntry("run", D("2"), { workflow: { id: "demo", source } })]; }, INVALID],
    ),
    ["a relative source", (c) => { c.entries = [catalogEntry("run", D("2"), { workflow: { id: "demo", source: "a/b:c.yaml" } })]; }, null],
    ["a workflow id with a control character", (c) => { c.entries = [catalogEntry("run", D("2"), { workflow: { id: "de\u007fmo", source: "a.yaml" } })]; }, INVALID],
  ];
  for (const [what, mutate, message] of cases) {
    const c = catalog();
    mutate(c);
    const result = app.checkCatalog(c);
    if (message === null) assert.equal(result.ok, true, what);
    else assert.deepEqual(result, { ok: false, message }, what);
  }
});
