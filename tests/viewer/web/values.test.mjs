// How values and artifacts read in the details panel.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";
import { D } from "./fixtures.mjs";

const picture = { digest: D("c"), kind: "image/png", name: "a.png", size: 10, available: true, url: `/api/artifacts/${D("c")}` };
const sheet = { digest: D("d"), kind: "json", name: "s.json", size: 10, available: true, url: `/api/artifacts/${D("d")}` };
const artifacts = new Map([[picture.digest, picture], [sheet.digest, sheet]]);
const file = (a) => ({ file: { digest: a.digest, kind: a.kind, name: a.name, size: a.size } });

test("values by shape", () => {
  const numbers = (n) => Array.from({ length: n }, (_, i) => i);
  const cases = [
    ["a text", "hello", { type: "text", text: "hello" }],
    ["a number", 2.5, { type: "text", text: "2.5" }],
    ["null", null, { type: "text", text: "null" }],
    ["16 numbers on one line", numbers(16), { type: "text", text: numbers(16).join(", ") }],
    ["17 numbers fold", numbers(17), { type: "folded", summary: "17 items · JSON", json: JSON.stringify(numbers(17), null, 2) }],
    ["an empty list", [], { type: "text", text: "[]" }],
    ["a value marker", { value: "x" }, { type: "text", text: "x" }],
    ["a list marker of scalars", { list: [1, "a"] }, { type: "text", text: "1, a" }],
    ["a small object", { a: 1, b: "x" }, { type: "fields", entries: [["a", { type: "text", text: "1" }], ["b", { type: "text", text: "x" }]] }],
    ["none", { none: true }, { type: "note", text: "none" }],
    ["missing", { missing: true }, { type: "note", text: "missing" }],
    ["pending", { pending: ["a"] }, { type: "note", text: "waiting for an upstream result" }],
    ["failed", { failed: "draw" }, { type: "note", text: "upstream draw failed" }],
    ["a file of the run", file(picture), { type: "artifact", artifact: picture }],
    ["a file elsewhere", file({ ...picture, digest: D("e") }), { type: "note", text: "File not in this run folder" }],
    ["a digest", { file: D("f") }, { type: "digest", text: "file " + D("f").slice(0, 12), title: D("f") }],
    ["a list of pictures", { list: [file(picture), file(picture)] }, { type: "grid", items: [{ type: "artifact", artifact: picture }, { type: "artifact", artifact: picture }] }],
    ["a mixed list", { list: [file(picture), file(sheet)] }, { type: "stack", items: [{ type: "artifact", artifact: picture }, { type: "artifact", artifact: sheet }] }],
    ["a collection of pictures", { collection: [["left", file(picture)]] }, { type: "grid", items: [{ type: "artifact", artifact: picture, caption: "left" }] }],
    ["a collection", { collection: [["k", 1], "junk"] }, { type: "fields", entries: [["k", { type: "text", text: "1" }]] }],
  ];
  for (const [what, value, expected] of cases) assert.deepEqual(app.describeValue(value, artifacts), expected, what);
  const wide = Object.fromEntries(numbers(13).map((i) => ["k" + i, i]));
  assert.equal(app.describeValue(wide, artifacts).summary, "13 fields · JSON");
  assert.equal(app.describeValue({ a: { b: 1 } }, artifacts).summary, "1 field · JSON");
  assert.deepEqual(app.describeValue(file(picture), new Map()), { type: "note", text: "File not in this run folder" }, "a plan has no artifacts");
});

test("artifact presentations", () => {
  const a = (extra) => ({ ...picture, ...extra });
  const cases = [
    [a({}), "image"],
    [a({ available: false, url: null }), "unavailable"],
    [a({ kind: "audio/wav" }), "audio"],
    [a({ kind: "video/mp4" }), "video"],
    [a({ kind: "json", size: 1048576 }), "text"],
    [a({ kind: "json", size: 1048577 }), "link"],
    [a({ kind: "model/gltf-binary" }), "link"],
    [a({ kind: "text/html" }), "link"],
  ];
  for (const [artifact, type] of cases) assert.equal(app.artifactPresentation(artifact).type, type, artifact.kind);
  assert.equal(app.artifactPresentation(a({ available: false, url: null })).text, "a.png · file unavailable");
  assert.equal(app.artifactPresentation(a({ name: "", kind: "x" })).text, `${D("c").slice(0, 12)} ↗`);
  assert.equal(app.artifactPresentation(a({})).title, "a.png · open in a new tab");
});
