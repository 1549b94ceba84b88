// The project index: how entries group and order.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";
import { D, catalog, catalogEntry } from "./fixtures.mjs";

test("entries order by stamp, fraction, then kind and id", () => {
  const half = catalogEntry("run", D("2"), { created_at: "2026-03-01T10:00:00.5Z" });
  const quarter = catalogEntry("run", D("3"), { created_at: "2026-03-01T10:00:00.25Z" });
  const whole = catalogEntry("run", D("4"), { created_at: "2026-03-01T10:00:00Z" });
  const later = catalogEntry("run", D("5"), { created_at: "2026-03-01T10:00:01.000Z" });
  const none = catalogEntry("run", D("1"));
  delete none.created_at;
  const sorted = [none, whole, quarter, half, later].sort(app.compareEntries).map((e) => e.id);
  assert.deepEqual(sorted, [D("5"), D("2"), D("3"), D("4"), D("1")]);
  const plan = catalogEntry("plan", D("2"), { created_at: "2026-03-01T10:00:00Z" });
  assert.ok(app.compareEntries(plan, whole) < 0, "ties go by kind: plan before run");
});

test("groups", () => {
  const half = catalogEntry("run", D("2"), { created_at: "2026-03-01T10:00:00.5Z", name: "newest" });
  const quarter = catalogEntry("run", D("3"), { created_at: "2026-03-01T10:00:00.25Z", state: "running" });
  const unstamped = catalogEntry("run", D("4"));
  delete unstamped.created_at;
  const other = catalogEntry("plan", D("5"), { title: "Other", workflow: { id: "other", source: "other.yaml" } });
  const loose = catalogEntry("run", D("6"), { title: "Loose" });
  delete loose.workflow;
  const groups = app.catalogGroups(catalog([unstamped, quarter, other, half, loose]));
  // Demo's primary is the latest; the other two tie on time and go by title.
  assert.deepEqual(groups.map((g) => g.title), ["Demo", "Loose", "Other"]);
  const demo = groups[0];
  assert.equal(demo.primary, half);
  assert.deepEqual(demo.runs.map((r) => r.id), [D("2"), D("3"), D("4")]);
  assert.equal(demo.latest_known, false, "a run without a stamp hides which is latest");
  assert.equal(app.primaryLine(demo), "Run");
  assert.deepEqual(demo.unfinished_runs, [quarter]);
  assert.equal(app.historySummary(demo), "3 runs");
  assert.equal(app.entryLabel(demo.primary), "newest");
  assert.equal(app.entryLabel(quarter), D("3").slice(0, 12));
  assert.equal(groups[2].show_source, false);
  assert.equal(app.primaryLine(groups[2]), "Saved plan");
  assert.equal(groups[1].workflow, null);
  assert.equal(groups[1].key, JSON.stringify(["run", D("6")]));

  const two = app.catalogGroups(catalog([catalogEntry("plan", D("7")), catalogEntry("plan", D("8"), { created_at: "2026-03-02T00:00:00Z" })]));
  assert.equal(two.length, 1);
  assert.equal(app.historySummary(two[0]), "2 saved plans");
  assert.equal(two[0].latest_known, true);

  const newest = catalogEntry("run", D("2"), { state: "running" });
  assert.deepEqual(app.catalogGroups(catalog([newest])).map((g) => g.unfinished_runs.length), [0], "the newest run never counts");
});

test("groups sharing a title show their sources", () => {
  const a = catalogEntry("run", D("2"), { workflow: { id: "a", source: "a.yaml" } });
  const b = catalogEntry("run", D("3"), { workflow: { id: "b", source: "b.yaml" } });
  const groups = app.catalogGroups(catalog([a, b]));
  assert.equal(groups.length, 2);
  assert.ok(groups.every((g) => g.show_source));
  assert.equal(groups[0].latest_known, true);
  assert.equal(app.primaryLine(groups[0]), "Latest run");
});
