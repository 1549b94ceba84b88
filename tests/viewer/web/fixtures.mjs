// Small documents of each kind, fresh on every call so tests may change them.

export const D = (c) => c.repeat(64);
export const PLAN_DIGEST = D("a");

export function instance(id, extra = {}) {
  return {
    id, path: id, step: id, take: [1], uses: "zu/image.resize", type: "zu/image.resize@1.0", with: {},
    routes: {}, state: "planned", identity: null, phase: 1, key: null, judges: null, judged_by: [],
    waiting_on: [], needs: [], reads: [], price: { low_usd: 0, high_usd: 0 }, view: false,
    bindings: [], interface_bindings: [], ...extra,
  };
}

export function plan(extra = {}) {
  return {
    kind: "zu-graph-v1",
    workflow: { id: "demo-flow", title: "Demo", file: "flows/demo.yaml" },
    types: {
      "zu/image.resize": {
        identity: "zu/image.resize@1.0",
        ports: { inputs: { image: "image" }, outputs: { image: "image" }, params: { width: { type: "integer" } } },
      },
    },
    scopes: [],
    instances: [instance("a"), instance("b")],
    pending: [],
    estimate: { low_usd: 0, high_usd: 0, ceiling_usd: null },
    problems: [],
    ...extra,
  };
}

export function runNode(id, extra = {}) {
  return {
    id, path: id, title: id, uses: "zu/image.resize", state: "succeeded", reads: [], with: {}, outputs: {},
    cache: null, error: null, duration_ms: 12, interrupted: false, ...extra,
  };
}

export function run(extra = {}) {
  return {
    kind: "zu-viewer-run-v1",
    workflow: { id: "demo-flow", title: "Demo" },
    run_name: "run-1",
    state: "succeeded",
    stand_in: true,
    charged_usd: 0,
    elapsed_ms: 1500,
    recorded_at: "2026-03-01T10:00:00.000Z",
    estimate: { low_usd: 0, high_usd: 0, ceiling_usd: null },
    inputs: {},
    outputs: {},
    nodes: [runNode("a")],
    artifacts: [],
    warnings: [],
    ...extra,
  };
}

export function event(name, extra = {}) {
  return { kind: "zu-run-events-v1", event: name, invocation_id: "inv-1", plan: PLAN_DIGEST, offset_ms: 0, ...extra };
}

export function layout(extra = {}) {
  return { kind: "zu-layout-report-v1", file: null, revision: null, state: "none", cursor: null, diagnostics: [], cells: {}, order: [], ...extra };
}

export function snapshot(extra = {}) {
  return { kind: "zu-run-snapshot-v1", cursor: "zu1.c1", plan: plan(), events: [event("run_started")], view: run(), layout: layout(), ...extra };
}

export function batch(events = [], cursor = "zu1.c2") {
  return { kind: "zu-run-event-batch-v1", cursor, events, has_more: false };
}

// What changed after a cursor: nothing (no view), the changed steps, or the whole run.
export function changes(view = null, { events = [], cursor = "zu1.c2", whole = false } = {}) {
  return { kind: "zu-viewer-run-changes-v1", cursor, events, whole, view };
}

export const PROJECT = D("1");

export function catalogEntry(kind, id, extra = {}) {
  return {
    id, kind, title: "Demo", url: `/p/${PROJECT}/${kind === "run" ? "runs" : "plans"}/${id}/`, state: kind === "run" ? "succeeded" : "planned",
    created_at: "2026-03-01T10:00:00.000Z", workflow: { id: "demo-flow", source: "flows/demo.yaml" }, ...extra,
  };
}

export function catalog(entries = [], extra = {}) {
  return { kind: "zu-service-index-v1", project_id: PROJECT, title: "proj", entries, ...extra };
}

export function scope(id, extra = {}) {
  return {
    id, parent: null, kind: "group", path: id.slice(6, id.indexOf("#")), step: id.slice(6, id.indexOf("#")), take: [], title: "",
    source: null, ports: { inputs: {}, outputs: [] }, input_bindings: [], output_bindings: [], nodes: [], pending: [], ...extra,
  };
}
