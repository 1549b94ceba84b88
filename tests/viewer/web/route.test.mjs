// Page addresses and API bases.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";
import { D } from "./fixtures.mjs";

test("page routes", () => {
  const P = D("1");
  const E = D("2");
  assert.deepEqual(app.parsePageRoute("/"), { api_base: "/api", project_id: null, entry_id: null, kind: "root" });
  const run = { api_base: `/p/${P}/runs/${E}/api`, project_id: P, entry_id: E, kind: "run" };
  assert.deepEqual(app.parsePageRoute(`/p/${P}/runs/${E}/`), run);
  assert.deepEqual(app.parsePageRoute(`/p/${P}/runs/${E}`), run);
  assert.equal(app.parsePageRoute(`/p/${P}/plans/${E}/`).kind, "plan");
  for (const path of [
    `/p/${D("A")}/runs/${E}/`,
    `/p/${P}/run/${E}/`,
    `/p/${P}/runs/${E}/x`,
    `/p/${P}/runs/${E}//`,
    `/p/${P}/runs/${E.slice(1)}/`,
    "/index.html",
    "",
    "//",
  ])
    assert.deepEqual(app.parsePageRoute(path), { error: "This is not a supported ZU viewer address." }, path);
});

test("api bases and entry addresses", () => {
  const P = D("1");
  const E = D("2");
  assert.equal(app.isApiBase("/api"), true);
  assert.equal(app.isApiBase(`/p/${P}/plans/${E}/api`), true);
  assert.equal(app.isApiBase(`/p/${P}/plans/${E}/api/`), false);
  assert.equal(app.isApiBase("/api2"), false);
  assert.equal(app.entryPageAddress(P, "run", E), `/p/${P}/runs/${E}/`);
  assert.equal(app.entryPageAddress(P, "plan", E), `/p/${P}/plans/${E}/`);
  assert.equal(app.parsePageRoute(app.entryPageAddress(P, "plan", E)).entry_id, E);
});
