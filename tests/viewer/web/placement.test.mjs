// Placement on the layout's cells: sizes, stacks, columns, frames and connection paths.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";
import { layout } from "./fixtures.mjs";

const ports = (inputs = 0, outputs = 0, settings = 0) => ({
  inputs: Array.from({ length: inputs }, (_, i) => ({ name: "i" + i, type: "text", kind: "artifact" })),
  outputs: Array.from({ length: outputs }, (_, i) => ({ name: "o" + i, type: "text", kind: "artifact" })),
  settings: Array.from({ length: settings }, (_, i) => ({ name: "s" + i, type: "value" })),
});
const node = (id, extra = {}) => ({ id, source_id: id, address: id, title: id, subtitle: "", state: "planned", preview: null, ports: null, ...extra });

test("card sizes", () => {
  assert.deepEqual(app.cardGeometry(node("a")), { width: 250, height: 106, imageTop: null });
  assert.deepEqual(app.cardGeometry(node("a", { preview: { url: "u" } })), { width: 250, height: 246, imageTop: 61 });
  const empty = node("a", { ports: ports() });
  assert.equal(app.portAreaEnd(empty), 117);
  assert.deepEqual(app.cardGeometry(empty), { width: 360, height: 117 + 5 + 42, imageTop: null });
  assert.equal(app.cardGeometry(node("a", { ports: ports(3, 1, 1) })).height, 83 + 3 * 34 + 29 + 42);
  const image = node("a", { ports: { inputs: [], outputs: [{ name: "o", type: "image[]", kind: "artifact" }], settings: [] } });
  assert.deepEqual(app.cardGeometry(image), { width: 360, height: 117 + 5 + 156 + 42, imageTop: 130 });
  assert.equal(app.cardGeometry(node("w", { kind: "workflow", ports: ports(1, 1) })).height, 117 + 5 + 70);
});

test("absent members of a stack drop out unless all are absent", () => {
  const some = app.placeGraph({ nodes: [node("a1", { address: "a", state: "absent" }), node("a2", { address: "a" }), node("a3", { address: "a", state: "absent" })], edges: [], frames: [] }, null);
  assert.deepEqual(some.cards.map((c) => c.node.id), ["a2"]);
  assert.equal(some.decks.length, 0);
  const all = app.placeGraph({ nodes: ["a1", "a2", "a3"].map((id) => node(id, { address: "a", state: "absent" })), edges: [], frames: [] }, null);
  assert.deepEqual(all.cards.map((c) => c.node.id), ["a1"]);
});

test("cells, free columns, gaps and stacks", () => {
  const graph = {
    nodes: [
      node("x"),
      node("t2", { address: "t", source_id: "t2" }),
      node("t1", { address: "t", source_id: "t1" }),
      node("y"),
      node("z"),
    ],
    edges: [],
    frames: [],
  };
  const report = layout({ cells: { x: { column: 0, row: 0, source: "automatic" }, t: { column: 2, row: 1, source: "automatic" } }, order: ["t1", "t2"] });
  const placed = app.placeGraph(graph, report);
  const at = Object.fromEntries(placed.cards.map((c) => [c.node.id, [c.x, c.y]]));
  // Column 0 (250 wide), column 2 (the stack: 250 + 28 wide), then y and z in the free columns 3 and 4.
  assert.deepEqual(at.x, [20, 20]);
  assert.deepEqual(at.t1, [20 + 250 + 100, 20 + 106 + 42 + 30], "the first by the report's order, below the badge");
  assert.deepEqual(at.t2, [20 + 250 + 100 + 28, 20 + 106 + 42 + 30 + 28]);
  assert.deepEqual(at.y, [20 + 250 + 100 + 278 + 100, 20]);
  assert.deepEqual(at.z, [20 + 250 + 100 + 278 + 100 + 250 + 100, 20]);
  assert.deepEqual(placed.decks, [{ id: "|t", address: "t", frame: "", kind: "node", members: ["t1", "t2"], x: 370, y: 168, width: 278, height: 106 + 28 + 30 }]);
  assert.equal(placed.width, at.z[0] + 250 + 20);
  assert.equal(placed.height, 168 + 164 + 20);
});

test("boundaries stand before and after every column; frames hold their content", () => {
  const graph = {
    nodes: [
      node("in", { kind: "boundary", side: "input", ports: ports(0, 1) }),
      node("a"),
      node("b"),
      node("out", { kind: "boundary", side: "output", ports: ports(1, 0) }),
    ],
    edges: [],
    frames: [{ id: "scope:g#", title: "G", address: "g", state: "planned", nodes: ["b"], parent: null }],
  };
  const placed = app.placeGraph(graph, layout({ cells: { a: { column: 5, row: 0, source: "automatic" } } }));
  const x = Object.fromEntries(placed.cards.map((c) => [c.node.id, c.x]));
  assert.ok(x.in < x.a && x.a < x.out);
  const frame = placed.frames[0];
  assert.equal(frame.width, 250 + 40);
  assert.equal(frame.height, 106 + 36 + 20);
  assert.deepEqual([x.b, placed.cards.find((c) => c.node.id === "b").y], [frame.x + 20, frame.y + 36]);
  const tiny = app.placeGraph({ nodes: [node("b", { address: "b" })], edges: [], frames: [{ id: "f", title: "", address: "f", nodes: ["b"], parent: null, state: "" }] }, null);
  assert.ok(tiny.frames[0].width >= 220);
});

test("connections: a curve when the target is far enough right, else a detour below", () => {
  const source = { x: 0, y: 0, width: 100, height: 50, node: node("s", { ports: ports(0, 1) }) };
  const target = (dx) => ({ x: 100 + dx, y: 10, width: 100, height: 80, node: node("t", { ports: ports(1, 0) }) });
  const data = { id: "e", kind: "data", source_port: "o0", target_port: "i0", source_kind: "output" };
  const curve = app.connectionPath(data, source, target(33));
  assert.deepEqual(curve.points[0], { x: 100, y: 93 });
  assert.deepEqual(curve.points[3], { x: 133, y: 103 });
  assert.match(curve.d, /^M 100 93 C 116.5 93 116.5 103 133 103$/);
  const detour = app.connectionPath(data, source, target(32));
  assert.deepEqual(detour.points.map((p) => [p.x, p.y]), [[100, 93], [124, 93], [124, 111], [108, 111], [108, 103], [132, 103]]);
  assert.match(detour.d, /Q/);
  const control = app.connectionPath({ id: "c", kind: "control" }, source, target(200));
  assert.deepEqual([control.points[0], control.points[3]], [{ x: 100, y: 27 }, { x: 300, y: 37 }]);
  assert.deepEqual(app.connectionPath({ ...data, source_port: "nope" }, source, target(200)), { error: "Connection e refers to a missing named port." });
});

test("a connection that would run under a card between its ends goes round it through the gaps", () => {
  // a, b and c in one row; a feeds c past b, whose card lies where the curve would run.
  const cells = { a: { column: 0, row: 0, source: "automatic" }, b: { column: 1, row: 0, source: "automatic" },
    c: { column: 2, row: 0, source: "automatic" }, d: { column: 1, row: 1, source: "automatic" } };
  const nodes = ["a", "b", "c", "d"].map((id) => node(id, { ports: ports(1, 1) }));
  const edge = (from, to) => ({ id: from + to, source: from, target: to, kind: "data", source_port: "o0", target_port: "i0", source_kind: "output" });
  const placed = app.placeGraph({ nodes, edges: [edge("a", "c"), edge("a", "b")], frames: [] }, layout({ cells }));
  const box = (id) => placed.cards.find((c) => c.node.id === id);
  const [around, beside] = placed.edges;
  const b = box("b");
  const under = (p) => p.x > b.x && p.x < b.x + b.width && p.y > b.y && p.y < b.y + b.height;
  assert.ok(!around.points.some(under), JSON.stringify(around.points));
  for (let i = 1; i < around.points.length; i++) {
    const [p, q] = [around.points[i - 1], around.points[i]];
    assert.ok(p.x === q.x || p.y === q.y, "through the gaps in straight runs");
  }
  // Its lane lies in the gap below the row, above the card of the next row.
  const lane = Math.max(...around.points.map((p) => p.y));
  assert.ok(lane > b.y + b.height && lane < box("d").y, `${lane}`);
  assert.equal(beside.points.length, 4, "a connection with nothing in its way keeps its curve");
});

test("rounded corners never exceed half a segment", () => {
  const d = app.roundedPath([{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 10, y: 100 }], 24);
  assert.equal(d, "M 0 0 L 5 0 Q 10 0 10 5 L 10 100");
});
