// The page's secret: taken out of the address into the origin's storage, sent as a bearer token, and
// the signature of artifact addresses, which the server computes the same way.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { app } from "./app.mjs";
import { D } from "./fixtures.mjs";

const SECRET = D("5");

function storage() {
  const items = new Map();
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, String(v)) };
}

function history() {
  const calls = [];
  return { calls, state: { kept: true }, replaceState: (state, title, url) => calls.push([state, title, url]) };
}

test("the signature is HMAC-SHA-256 of the path under the secret, whatever the lengths", () => {
  for (const key of ["", "k", SECRET, "x".repeat(64), "y".repeat(65), "z".repeat(200)]) {
    for (const length of [0, 1, 55, 56, 63, 64, 65, 119, 120, 300]) {
      const message = "/api/artifacts/" + "é".repeat(length).slice(0, length);
      assert.equal(app.hmacSha256Hex(key, message), createHmac("sha256", key).update(message).digest("hex"),
                   `key ${key.length}, message ${length}`);
    }
  }
});

test("the secret leaves the address, with the opener's page name, and the rest of the address stays", () => {
  const kept = storage();
  const moves = history();
  const location = { pathname: `/p/${D("a")}/runs/${D("b")}/`, search: `?a=1&token=${SECRET}&open=${"c".repeat(32)}&b=2`, hash: "#x" };
  assert.equal(app.takeSecret(location, moves, kept), SECRET);
  assert.deepEqual(moves.calls, [[{ kept: true }, "", `/p/${D("a")}/runs/${D("b")}/?a=1&b=2#x`]]);
  assert.equal(kept.items.get("zu-viewer-secret"), SECRET);
  // A later page of the origin without it in its address reads the kept one.
  const later = history();
  assert.equal(app.takeSecret({ pathname: "/", search: "", hash: "" }, later, kept), SECRET);
  assert.deepEqual(later.calls, []);
});

test("an address whose token is not a secret loses it and keeps what was kept", () => {
  const kept = storage();
  kept.setItem("zu-viewer-secret", SECRET);
  const moves = history();
  assert.equal(app.takeSecret({ pathname: "/", search: "?token=nothing", hash: "" }, moves, kept), SECRET);
  assert.deepEqual(moves.calls, [[{ kept: true }, "", "/"]]);
  assert.equal(kept.items.get("zu-viewer-secret"), SECRET);
});

test("API requests carry the secret as a bearer token and artifact addresses its signature", async () => {
  app.takeSecret({ pathname: "/", search: `?token=${SECRET}`, hash: "" }, history(), null);
  const seen = [];
  const original = globalThis.fetch;
  globalThis.fetch = async (url, init) => {
    seen.push([url, init]);
    return { ok: true };
  };
  try {
    await app.ownerFetch("/api/view", { cache: "no-store", headers: { Accept: "application/json" } });
  } finally {
    globalThis.fetch = original;
  }
  assert.deepEqual(seen, [["/api/view", { cache: "no-store", headers: { Accept: "application/json", Authorization: `Bearer ${SECRET}` } }]]);
  const url = `/api/artifacts/${D("c")}`;
  assert.equal(app.artifactAddress(url), `${url}?key=${createHmac("sha256", SECRET).update(url).digest("hex")}`);
  assert.equal(app.artifactAddress(null), null);
});
