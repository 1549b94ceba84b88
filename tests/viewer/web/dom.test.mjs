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
    answer(200, url.endsWith("/snapshot") ? snapshot({ view }) : view));
  const base = `/p/${PROJECT}/runs/${D("2")}/api`;
  assert.deepEqual(v.requests, [`${base}/view`, `${base}/snapshot`], "the view document is read once");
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
