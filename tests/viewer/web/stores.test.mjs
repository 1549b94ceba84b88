// The loaders on a fake clock: what they request, when, and what the page then shows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";
import { Clock, settle, answer, fakeFetch } from "./fake.mjs";
import { D, plan, instance, run, runNode, event, layout, snapshot, changes, catalog, catalogEntry, scope, PROJECT } from "./fixtures.mjs";

const gone = () => {
  throw new TypeError("Failed to fetch");
};

test("the service root shows the index and reloads it after 2, 4, 8 and again 2 seconds", async () => {
  const clock = new Clock();
  let reload = () => answer(200, catalog());
  const server = fakeFetch((url) => (url === "/api/view" ? answer(200, catalog()) : reload()));
  const store = new app.RouteStore("/", { ...clock, fetch: server.fetch });
  await store.refresh();
  assert.equal(store.state.status, "catalog");
  assert.equal(server.calls[0].init.cache, "no-store");
  assert.equal(clock.pendingDelay(), 2000);
  const shown = store.state.catalog;

  reload = () => answer(500, {});
  const delays = [];
  for (let i = 0; i < 3; i++) {
    await clock.fire();
    delays.push(clock.pendingDelay());
  }
  assert.deepEqual(delays, [4000, 8000, 8000]);
  assert.equal(store.state.error, "ZU could not be read (HTTP 500).");
  assert.equal(store.state.catalog, shown, "the index stays");

  reload = () => answer(200, catalog());
  await clock.fire();
  assert.equal(clock.pendingDelay(), 2000);
  assert.equal(store.state.error, null);
  assert.equal(store.state.catalog, shown, "an equal catalog changes nothing");
  assert.deepEqual(server.urls(), ["/api/view", "/api/catalog", "/api/catalog", "/api/catalog", "/api/catalog"]);

  reload = () => answer(200, catalog([catalogEntry("run", D("2"))]));
  await clock.fire();
  assert.notEqual(store.state.catalog, shown);
  const changed = store.state.catalog;

  reload = () => answer(200, catalog([], { project_id: D("9") }));
  await clock.fire();
  assert.equal(store.state.error, "A different project now owns this address. Reload to open that project.");
  assert.equal(store.state.catalog, changed);

  reload = gone;
  await clock.fire();
  assert.equal(store.state.error, "The ZU project could not be loaded.");
  store.dispose();
  assert.equal(clock.pendingDelay(), null);
});

test("a viewer root becomes a viewer page and never asks for the catalog", async () => {
  for (const doc of [plan(), run()]) {
    const clock = new Clock();
    const server = fakeFetch(() => answer(200, doc));
    const store = new app.RouteStore("/", { ...clock, fetch: server.fetch });
    await store.refresh();
    assert.equal(store.state.status, "viewer");
    assert.equal(store.state.viewKind, doc.kind === "zu-graph-v1" ? "plan" : "run");
    assert.equal(clock.pendingDelay(), null);
    assert.deepEqual(server.urls(), ["/api/view"]);
  }
});

test("entry addresses refuse the wrong kind of answer", async () => {
  const base = `/p/${PROJECT}/runs/${D("2")}`;
  const cases = [
    [`${base}/`, plan(), "The server returned a different kind of workflow entry."],
    [`/p/${PROJECT}/plans/${D("2")}/`, run(), "The server returned a different kind of workflow entry."],
    [`${base}/`, { kind: "zu-viewer-run-v2" }, "This viewer does not support the returned run format."],
    [`${base}`, catalog(), "The server returned a project for a workflow address."],
    [`${base}/`, "{oops", "The ZU project could not be loaded."],
  ];
  for (const [path, doc, message] of cases) {
    const clock = new Clock();
    const server = fakeFetch(() => answer(200, doc));
    const store = new app.RouteStore(path, { ...clock, fetch: server.fetch });
    await store.refresh();
    assert.equal(store.state.error, message, path);
    assert.equal(store.state.status, "loading");
    const api = app.parsePageRoute(path).api_base;
    assert.deepEqual(server.urls(), [`${api}/view`, `${api}/layout`], "the layout beside the view");
  }
  const server = fakeFetch(() => answer(200, run()));
  const store = new app.RouteStore(`/p/${PROJECT}/run/${D("2")}/`, { fetch: server.fetch });
  await store.refresh();
  assert.equal(store.state.error, "This is not a supported ZU viewer address.");
  assert.deepEqual(server.urls(), []);
});

// A server of a run still going whose view, layout, changes and snapshots the test scripts.
function runServer() {
  const s = {
    snapshots: 0,
    views: 0,
    layouts: 0,
    view: () => answer(200, run({ state: "unfinished" })),
    layout: () => answer(200, layout()),
    changes: () => answer(200, changes()),
    snapshot: () => answer(200, snapshot({ cursor: `zu1.s${s.snapshots}`, view: run({ state: "unfinished" }) })),
  };
  s.server = fakeFetch((url, init) => {
    if (url === "/api/view") {
      s.views += 1;
      return s.view(init);
    }
    if (url === "/api/layout") {
      s.layouts += 1;
      return s.layout();
    }
    if (url === "/api/snapshot") {
      s.snapshots += 1;
      return s.snapshot();
    }
    if (url.startsWith("/api/changes?")) return s.changes(url);
    return answer(404, {});
  });
  return s;
}

test("a run polls what changed each second and puts the changed steps in place", async () => {
  const clock = new Clock();
  const s = runServer();
  const store = new app.ViewerStore("/api", { ...clock, fetch: s.server.fetch });
  const opened = () => run({ state: "unfinished", nodes: [runNode("a", { state: "pending" }), runNode("b", { state: "pending" })] });
  s.view = () => answer(200, opened());
  s.snapshot = () => answer(200, snapshot({ cursor: "zu1.s1", view: opened() }));
  await store.refresh();
  assert.deepEqual(s.server.urls(), ["/api/view", "/api/layout", "/api/snapshot"]);
  assert.equal(store.state.view.kind, "zu-viewer-run-v1");
  assert.equal(store.state.loading, false);
  assert.equal(clock.pendingDelay(), 1000);
  s.snapshot = () => { throw new Error("no second snapshot"); };
  const shown = () => store.state.view.nodes.map((n) => `${n.id} ${n.state}`);
  s.view = () => { throw new Error("the view is not read again"); };

  s.changes = () => answer(200, changes(null, { cursor: "zu1.moved+/=" }));
  await clock.fire();
  assert.equal(s.server.urls()[3], "/api/changes?after=zu1.s1");
  const before = store.state.view;
  await clock.fire();
  assert.equal(s.server.urls()[4], "/api/changes?after=zu1.moved%2B%2F%3D");
  assert.equal(store.state.view, before, "nothing changed, nothing drawn again");

  // The changed step alone, with the run's own members; the other step stays as shown.
  const picture = { digest: D("c"), kind: "image/png", name: "c.png", size: 1, available: true, url: `/api/artifacts/${D("c")}` };
  s.changes = () => answer(200, changes(run({ state: "unfinished", charged_usd: 0.5, nodes: [runNode("b", { state: "running" })], artifacts: [picture] }),
    { events: [event("node_started")], cursor: "zu1.after-start" }));
  await clock.fire();
  assert.deepEqual(shown(), ["a pending", "b running"]);
  assert.equal(store.state.view.charged_usd, 0.5);
  assert.deepEqual(store.state.view.artifacts, [picture]);
  assert.equal(s.layouts, 1, "the same steps need no new layout");
  assert.equal(clock.pendingDelay(), 1000);

  // A step the run named first brings the layout along; the whole run replaces what is shown.
  s.layout = () => answer(200, layout({ order: ["a", "b", "c"] }));
  s.changes = () => answer(200, changes(run({ state: "unfinished", nodes: [runNode("c", { state: "running" })] }),
    { events: [event("node_started")], cursor: "zu1.after-c" }));
  await clock.fire();
  assert.deepEqual(shown(), ["a pending", "b running", "c running"]);
  assert.deepEqual(store.state.layout.order, ["a", "b", "c"]);
  s.changes = () => answer(200, changes(run({ state: "unfinished", nodes: [runNode("a")] }), { events: [event("scopes_updated")], cursor: "zu1.whole", whole: true }));
  await clock.fire();
  assert.deepEqual(shown(), ["a succeeded"]);
  assert.equal(s.server.urls().at(-1), "/api/layout");
  s.changes = () => answer(200, changes(null, { cursor: "zu1.whole" }));
  await clock.fire();
  assert.equal(s.server.urls().at(-1), "/api/changes?after=zu1.whole");
  store.dispose();
});

test("cancelling follows the events of what changed", async () => {
  const clock = new Clock();
  const s = runServer();
  const store = new app.ViewerStore("/api", { ...clock, fetch: s.server.fetch });
  await store.refresh();
  assert.equal(store.state.cancelling, false);
  s.changes = () => answer(200, changes(null, { events: [event("cancel_requested")], cursor: "zu1.p2" }));
  await clock.fire();
  assert.equal(store.state.cancelling, true, "the snapshot's run_started and the cancel of the same invocation");
  // A failed read keeps the cursor, so the same events are read again.
  s.changes = () => answer(500, {});
  await clock.fire();
  assert.equal(store.state.error, "The run could not be observed (HTTP 500).");
  assert.equal(store.state.cancelling, true);
  s.changes = () => answer(200, changes(run({ state: "cancelled" }), { events: [event("run_cancelled")], cursor: "zu1.p3", whole: true }));
  await clock.fire();
  assert.equal(s.server.urls().at(-1), "/api/changes?after=zu1.p2");
  assert.equal(store.state.cancelling, false);
  assert.equal(store.state.error, null);
  store.dispose();
});

test("the first cards come from the opened view before the snapshot answers", async () => {
  const clock = new Clock();
  const s = runServer();
  let release;
  const held = new Promise((resolve) => (release = resolve));
  s.snapshot = async () => {
    await held;
    return answer(200, snapshot({ cursor: "zu1.late", view: run({ state: "unfinished" }) }));
  };
  const store = new app.ViewerStore("/api", { ...clock, fetch: s.server.fetch });
  const opened = run({ state: "unfinished", nodes: [runNode("a"), runNode("b")] });
  const loading = store.refresh(opened);
  await settle();
  assert.deepEqual(s.server.urls(), ["/api/layout", "/api/snapshot"], "the opened view is not read again");
  assert.deepEqual(store.state.graph.nodes.map((n) => n.id), ["instance:a", "instance:b"], "drawn while the snapshot is out");
  assert.equal(store.state.view, opened);
  release();
  await loading;
  assert.equal(store.cursor, "zu1.late");
  assert.equal(clock.pendingDelay(), 1000);
  store.dispose();
});

test("a run that ended or stopped asks every two seconds with its tag, and follows a resume", async () => {
  for (const state of ["succeeded", "failed", "cancelled", "interrupted"]) {
    const clock = new Clock();
    const s = runServer();
    const asked = [];
    s.view = (init) => {
      asked.push(init.headers?.["if-none-match"] ?? null);
      return answer(304, "");
    };
    const store = new app.ViewerStore("/api", { ...clock, fetch: s.server.fetch });
    await store.refresh(run({ state }), null, '"t1"');
    assert.deepEqual(s.server.urls(), ["/api/layout"], state);
    assert.equal(clock.pendingDelay(), 2000, state);
    const shown = store.state.view;
    await clock.fire();
    await clock.fire();
    assert.deepEqual(asked, ['"t1"', '"t1"'], `${state}: only the tag is asked about`);
    assert.equal(store.state.view, shown);
    assert.equal(s.snapshots, 0);
    // Resumed: the run is live again, observed from a snapshot and polled each second.
    s.view = () => answer(200, run({ state: "unfinished" }), { etag: '"t2"' });
    await clock.fire();
    assert.equal(store.state.view.state, "unfinished", state);
    assert.equal(s.snapshots, 1);
    assert.equal(clock.pendingDelay(), 1000);
    store.dispose();
  }
  // A run going on that ends takes the end's tag and then asks with it.
  const clock = new Clock();
  const s = runServer();
  const store = new app.ViewerStore("/api", { ...clock, fetch: s.server.fetch });
  await store.refresh();
  s.changes = () => answer(200, changes(run({ state: "failed" }), { events: [event("run_finished", { ok: false })], whole: true }), { etag: '"end"' });
  await clock.fire();
  assert.equal(store.state.view.state, "failed");
  assert.equal(clock.pendingDelay(), 2000, "the poll that saw the end is the last of each second");
  let tag = null;
  s.view = (init) => {
    tag = init.headers?.["if-none-match"];
    return answer(304, "");
  };
  await clock.fire();
  assert.equal(tag, '"end"');
  store.dispose();
});

test("a stale cursor leads to a snapshot at once; other refusals count as failures", async () => {
  const clock = new Clock();
  const s = runServer();
  const store = new app.ViewerStore("/api", { ...clock, fetch: s.server.fetch });
  await store.refresh();
  const refusal = (code) => answer(409, { kind: "zu-run-observation-error-v1", code, message: `Refused: ${code}.` });
  for (const code of ["invalid_cursor", "run_changed"]) {
    const before = s.snapshots;
    s.changes = () => refusal(code);
    await clock.fire();
    assert.equal(s.snapshots, before + 1, code);
    assert.equal(store.state.error, null);
    assert.equal(clock.pendingDelay(), 1000, "no failure counted");
  }
  s.changes = () => refusal("unsupported_version");
  await clock.fire();
  assert.equal(store.state.error, "Refused: unsupported_version.");
  assert.equal(clock.pendingDelay(), 2000);
  s.changes = () => answer(502, "bad gateway");
  await clock.fire();
  assert.equal(store.state.error, "The run could not be observed (HTTP 502).");
  assert.equal(store.state.gone, null, "an answer, even a failed one, is no lost server");
  assert.equal(clock.pendingDelay(), 4000);
  s.changes = () => answer(200, changes());
  await clock.fire();
  assert.equal(store.state.error, null);
  assert.equal(clock.pendingDelay(), 1000);
  store.dispose();
});

test("with the server gone a run keeps its data and retries after 2, 4, 8, 8 seconds", async () => {
  const clock = new Clock();
  const s = runServer();
  const store = new app.ViewerStore("/api", { ...clock, fetch: s.server.fetch });
  const seenBefore = Date.now();
  await store.refresh();
  const seenAfter = Date.now();
  const shown = store.state.view;
  s.changes = gone;
  const delays = [];
  let stoppedAt = null;
  for (let i = 0; i < 4; i++) {
    await clock.fire();
    stoppedAt ??= store.state.gone;
    delays.push(clock.pendingDelay());
  }
  assert.deepEqual(delays, [2000, 4000, 8000, 8000]);
  assert.match(store.state.error, /^This viewer has ended: .*`zezuv-ud inspect RUN --standalone`, or `zezuv-ud start --background`\.$/);
  assert.equal(store.state.view, shown);
  // The clocks stay at the last moment the run was seen, not at the first failure or later ones.
  assert.equal(store.state.gone, stoppedAt);
  assert.ok(seenBefore <= stoppedAt && stoppedAt <= seenAfter, `${seenBefore} ${stoppedAt} ${seenAfter}`);
  // A server that answers again lets the clocks run on.
  s.changes = () => answer(200, changes());
  await clock.fire();
  assert.equal(store.state.gone, null);
  assert.equal(store.state.error, null);
  store.dispose();
});


test("a plan is read once, shown without a layout when that fails", async () => {
  const clock = new Clock();
  const server = fakeFetch((url) => (url === "/api/view" ? answer(200, plan()) : answer(500, {})));
  const store = new app.ViewerStore("/api", { ...clock, fetch: server.fetch });
  await store.refresh();
  assert.deepEqual(server.urls(), ["/api/view", "/api/layout"]);
  assert.equal(store.state.view.kind, "zu-graph-v1");
  assert.equal(store.state.layout, null);
  assert.equal(store.state.error, null);
  assert.deepEqual(store.state.graph.nodes.map((n) => n.id), ["instance:a", "instance:b"]);
  assert.equal(clock.pendingDelay(), null, "a plan is never polled");

  const good = fakeFetch((url) => answer(200, url === "/api/view" ? plan() : layout({ order: ["a"] })));
  const again = new app.ViewerStore("/api", { ...clock, fetch: good.fetch });
  await again.refresh();
  assert.deepEqual(again.state.layout.order, ["a"]);
});

test("cancelling follows the latest invocation", () => {
  const started = (inv) => event("run_started", { invocation_id: inv });
  const cancel = (inv) => event("cancel_requested", { invocation_id: inv });
  assert.equal(app.isCancelling([started("i1"), cancel("i1")]), true);
  assert.equal(app.isCancelling([started("i1"), cancel("i1"), event("run_cancelled", { invocation_id: "i1" })]), false);
  assert.equal(app.isCancelling([started("i1"), cancel("i1"), started("i2")]), false);
  assert.equal(app.isCancelling([started("i2"), cancel("i1")]), false, "a cancel of an earlier invocation");
});

test("an aborted request changes nothing", async () => {
  let release;
  const slow = new Promise((resolve) => (release = resolve));
  let first = true;
  const server = fakeFetch(async (url) => {
    if (url !== "/api/view") return answer(500, {});
    if (first) {
      first = false;
      await slow;
      return answer(200, { kind: "nonsense" });
    }
    return answer(200, plan());
  });
  const clock = new Clock();
  const store = new app.ViewerStore("/api", { ...clock, fetch: server.fetch });
  const older = store.refresh();
  const newer = store.refresh();
  await newer;
  release();
  await older;
  await settle();
  assert.equal(store.state.error, null);
  assert.equal(store.state.view.kind, "zu-graph-v1");
  assert.equal(server.calls[0].init.signal.aborted, true);
});

test("scopes: open, breadcrumbs, back with the remembered selection", async () => {
  const nested = plan({
    instances: [instance("a"), instance("w.x", { step: "w.x", path: "w.x" })],
    scopes: [scope("scope:w#", { kind: "workflow", title: "Inner", source: "inner.yaml", nodes: ["w.x"] })],
  });
  const server = fakeFetch((url) => answer(url.endsWith("/view") ? 200 : 404, nested));
  const store = new app.ViewerStore("/api", { fetch: server.fetch });
  await store.refresh();
  store.select("instance:a");
  assert.equal(store.state.selected, "instance:a");
  store.select("instance:nope");
  assert.equal(store.state.selected, null);
  store.select("instance:a");
  assert.equal(store.openScope("scope:w#"), true);
  assert.deepEqual(store.state.breadcrumbs.map((b) => b.title), ["Demo", "Inner"]);
  assert.equal(store.state.scopeNode.id, "scope:w#");
  assert.equal(store.state.selected, null);
  assert.deepEqual(store.state.graph.nodes.map((n) => n.id), ["instance:w.x"]);
  assert.equal(store.back(), true);
  assert.equal(store.state.scope, null);
  assert.equal(store.state.selected, "instance:a");
  assert.equal(store.openScope("instance:a"), false, "only workflow cards open");
});

test("an API base of another form refuses to start", async () => {
  const server = fakeFetch(() => answer(200, plan()));
  const store = new app.ViewerStore("/elsewhere/api", { fetch: server.fetch });
  await store.refresh();
  assert.equal(store.state.error, "This is not a supported ZU viewer API address.");
  assert.deepEqual(server.urls(), []);
});

test("artifact text previews", async () => {
  const artifact = (extra) => ({ digest: D("c"), kind: "json", name: "a.json", size: 1048576, available: true, url: `/api/artifacts/${D("c")}`, ...extra });
  const server = fakeFetch((url) => (url.includes(D("c")) ? answer(200, { a: 1 }) : answer(404, "no")));
  const loader = new app.ArtifactTextLoader({ fetch: server.fetch });
  await loader.load(artifact());
  assert.deepEqual(loader.state, { text: '{"a":1}', loading: false, error: null });
  assert.equal(server.calls[0].init.cache, undefined, "the browser's default cache");
  await loader.load(artifact({ size: 1048577 }));
  assert.equal(server.calls.length, 1, "too large: never fetched");
  await loader.load(artifact({ digest: D("d"), url: `/api/artifacts/${D("d")}` }));
  assert.equal(loader.state.error, "Artifact preview unavailable");
  loader.dispose();
});

test("a run whose document is big is read whole again at most about 250 kB a second, however slow the read", async () => {
  const clock = new Clock();
  const s = runServer();
  const slow = (ms, body) => () => {
    clock.now += ms;
    return body();
  };
  const snapshot0 = s.snapshot;
  s.snapshot = slow(300, snapshot0);
  const store = new app.ViewerStore("/api", { ...clock, fetch: s.server.fetch });
  await store.refresh();
  assert.equal(clock.pendingDelay(), 1000, "the one snapshot of the first cursor holds nothing back");

  // Polls that find nothing, or a few changed steps, come each second again; one that reads the whole
  // run waits by its size.
  s.changes = () => answer(200, changes(null, { cursor: "zu1.quiet" }));
  await clock.fire();
  assert.equal(clock.pendingDelay(), 1000);
  const sized = (chars) => {
    const body = changes(run({ state: "unfinished", warnings: [] }), { whole: true, events: [event("run_started")] });
    const base = JSON.stringify(body).length + JSON.stringify([""]).length - 2;
    body.view.warnings = ["x".repeat(Math.max(0, chars - base))];
    return body;
  };
  const cases = [
    { chars: 1125000, read_ms: 20, next: 4500 },
    { chars: 500000, read_ms: 20, next: 2000 },
    { chars: 20000, read_ms: 900, next: 1000 }, // a small run on a busy machine
  ];
  for (const { chars, read_ms, next } of cases) {
    const body = sized(chars);
    assert.equal(JSON.stringify(body).length, chars);
    s.changes = slow(read_ms, () => answer(200, body));
    await clock.fire();
    assert.equal(clock.pendingDelay(), next, `after a run of ${chars} characters read in ${read_ms} ms`);
  }
  // Failures still lengthen the wait beyond the pause.
  s.changes = () => answer(200, changes(run({ state: "unfinished", nodes: [runNode("a", { state: "running" })] }), { events: [event("node_started")] }));
  await clock.fire();
  assert.equal(clock.pendingDelay(), 1000);
  s.changes = () => answer(500, {});
  await clock.fire();
  assert.equal(clock.pendingDelay(), 2000);
  store.dispose();
});
