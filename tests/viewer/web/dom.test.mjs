// The pages built on a stand-in document: what a person would read and the names assistive tools get.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fakeDocument, installGlobals, texts, labels } from "./fake_dom.mjs";
import { answer, settle } from "./fake.mjs";
import { D, plan, instance, run, runNode, layout, snapshot, catalog, catalogEntry, scope, PROJECT } from "./fixtures.mjs";

// The script starts itself where a document exists: give it one at an address that asks for nothing.
installGlobals(fakeDocument("/not-an-address"));
const { app } = await import("./app.mjs");

async function open(path, route) {
  const doc = fakeDocument(path);
  installGlobals(doc);
  const requests = [];
  globalThis.fetch = async (url, init) => {
    requests.push(url);
    return route(url, init);
  };
  const page = app.start(doc);
  await settle();
  return { doc, page, requests, text: () => texts(doc.root).join("\n"), labels: () => labels(doc.root) };
}

test("the script started itself and refused the address without a request", () => {
  assert.match(texts(globalThis.document.root).join("\n"), /This is not a supported ZU viewer address\./);
});

test("the project index", async () => {
  const entries = [
    catalogEntry("run", D("2"), { created_at: "2026-03-01T10:00:01.000Z", name: "newest" }),
    catalogEntry("run", D("3"), { state: "running" }),
  ];
  const v = await open("/", () => answer(200, catalog(entries)));
  const text = v.text();
  for (const expected of ["proj", "1 workflow", "Latest run", "newest", "Other unfinished runs", "History · 2 runs", "Refresh"])
    assert.ok(text.includes(expected), expected);
  assert.ok(v.labels().includes("Refresh project"));
  assert.ok(v.labels().includes("Other unfinished runs of Demo"));
  const links = [...v.doc.root.walk()].filter((e) => e.tagName === "A").map((a) => a.getAttribute("href"));
  assert.ok(links.includes(`/p/${PROJECT}/runs/${D("2")}/`));
  v.page.dispose();

  const empty = await open("/", () => answer(200, catalog()));
  assert.match(empty.text(), /No workflows yet/);
  assert.match(empty.text(), /Run a workflow or use plan --open in this project to see it here\./);
  empty.page.dispose();
});

test("a plan with a nested workflow, opened", async () => {
  const p = plan({
    instances: [instance("a"), instance("w.x", { step: "w.x", path: "w.x" })],
    scopes: [scope("scope:w#", { kind: "workflow", title: "Sub flow", source: "sub.yaml", nodes: ["w.x"] })],
    estimate: { low_usd: 0.5, high_usd: 0.75, ceiling_usd: null },
    problems: [{ where: "a", message: "bad" }, { where: "b", message: "worse" }],
  });
  const v = await open("/", (url) => answer(200, url.endsWith("/layout") ? layout() : p));
  assert.deepEqual(v.requests, ["/api/view", "/api/layout"], "the view document is read once");
  const names = v.labels();
  for (const expected of ["Workflow canvas", "Workflow location", "Details", "Workflow dependency canvas", "Zoom in", "Zoom out", "Fit workflow", "Workflow steps", "Open workflow Sub flow"])
    assert.ok(names.includes(expected), expected);
  assert.ok(names.some((n) => n.startsWith("a, planned, inputs: image (image, artifact), outputs: image (image, artifact)")));
  const text = v.text();
  assert.ok(text.includes("est. $0.50 – $0.75"));
  assert.ok(text.includes("2 problems"));
  const button = [...v.doc.root.walk()].find((e) => e.getAttribute("aria-label") === "Open workflow Sub flow");
  button.click();
  await settle();
  assert.ok(v.labels().includes("w.x, planned, inputs: image (image, artifact), outputs: image (image, artifact)"));
  const crumbs = v.doc.root.querySelector(".zu-crumbs");
  assert.deepEqual(texts(crumbs), ["Demo", "Sub flow"]);
  v.page.dispose();
});

test("a run with a failed second take, and titles shown as text", async () => {
  const takes = [
    runNode("draw#1", { path: "draw", step: "draw", take: [1], key: null, title: "<b>Draw</b>" }),
    runNode("draw#2", { path: "draw", step: "draw", take: [2], key: null, title: "<b>Draw</b>", state: "failed", error: "boom" }),
  ];
  const view = run({ nodes: takes });
  const v = await open(`/p/${PROJECT}/runs/${D("2")}/`, (url) =>
    answer(200, url.endsWith("/snapshot") ? snapshot({ view }) : url.endsWith("/layout") ? layout() : view));
  const base = `/p/${PROJECT}/runs/${D("2")}/api`;
  assert.deepEqual(v.requests, [`${base}/view`, `${base}/layout`], "the view document is read once, and a finished run needs no snapshot");
  const text = v.text();
  assert.ok(text.includes("2 takes · 1 failed"), "the deck badge");
  assert.ok(text.includes("<b>Draw</b>"));
  assert.ok(![...v.doc.root.walk()].some((e) => e.tagName === "B"), "no markup made from data");
  assert.ok(v.labels().includes("Expand <b>Draw</b>, 2 takes · 1 failed"));
  assert.ok([...v.doc.root.walk()].some((e) => e.tagName === "A" && e.getAttribute("href") === "/"), "the Project link");
  v.page.dispose();
});

test("an empty plan and a page without a server", async () => {
  const v = await open("/", (url) => answer(200, url.endsWith("/layout") ? layout() : plan({ instances: [] })));
  assert.match(v.text(), /No expanded steps in this plan\./);
  v.page.dispose();
  const gone = await open("/", () => {
    throw new TypeError("Failed to fetch");
  });
  assert.match(gone.text(), /ZU unavailable/);
  assert.match(gone.text(), /The ZU project could not be loaded\./);
  gone.page.dispose();
});

test("a big run's canvas draws the cards in the middle of the view first, then the rest in their order", async (t) => {
  const doc = fakeDocument("/not-an-address");
  installGlobals(doc);
  const host = doc.createElement("div");
  doc.root.append(host);
  const canvas = new app.CanvasView(host, { onSelect() {}, onOpenScope() {}, onBack() {} });
  t.after(() => canvas.dispose());
  const ids = Array.from({ length: 200 }, (_, i) => `n${String(i).padStart(3, "0")}`);
  const graph = (state) => app.projectGraph(run({ nodes: ids.map((id) => runNode(id, { state })) }), null, "/api");
  const cards = () => host.querySelectorAll(".zu-canvas-node").map((e) => e.getAttribute("aria-label").split(", ")[0]);
  const drawnFully = async (want) => {
    for (let i = 0; i < 1000 && cards().length < want; i++) await new Promise((resolve) => setTimeout(resolve, 5));
    return cards();
  };

  // Without a layout the steps stand in one row; the fitted camera's middle is the row's middle.
  canvas.setGraph(graph("succeeded"), null, null);
  const first = cards();
  assert.ok(first.length > 0 && first.length <= 60, `${first.length} cards at once`);
  assert.ok(first.includes("n100") && first.includes("n099"), "the middle of the row first");
  assert.ok(!first.includes("n000") && !first.includes("n199"), "not its ends");
  assert.deepEqual(await drawnFully(200), ids, "every card soon after, in the drawing order");

  // Drawn again, the cards of before hold their places until their new ones come: no gap, no card lost.
  canvas.setGraph(graph("failed"), null, null);
  assert.deepEqual(cards(), ids);
  await drawnFully(200);
  for (let i = 0; i < 1000; i++) {
    if (host.querySelectorAll(".zu-canvas-node").every((e) => e.getAttribute("aria-label").includes("failed"))) break;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  assert.ok(host.querySelectorAll(".zu-canvas-node").every((e) => e.getAttribute("aria-label").includes(", failed")), "the new states");
  assert.deepEqual(cards(), ids);
});

test("an entry's page asks for its layout beside its view, not after it, and once", async () => {
  const base = `/p/${PROJECT}/runs/${D("2")}/api`;
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const view = run({ nodes: [runNode("a"), runNode("b")] });
  const v = await open(`/p/${PROJECT}/runs/${D("2")}/`, async (url) => {
    if (url.endsWith("/view")) {
      await held;
      return answer(200, view);
    }
    return answer(200, url.endsWith("/layout") ? layout({ order: ["b", "a"] }) : snapshot({ view }));
  });
  assert.deepEqual(v.requests, [`${base}/view`, `${base}/layout`], "both asked before the view answered");
  release();
  await settle();
  assert.ok(v.labels().some((l) => l.startsWith("a, succeeded")), "the run's cards");
  assert.deepEqual(v.requests, [`${base}/view`, `${base}/layout`], "the layout is not asked for again");
  v.page.dispose();
});
