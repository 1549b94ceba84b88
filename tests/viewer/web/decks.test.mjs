// Decks of takes and items.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";

const member = (id, take, state = "succeeded", key = null, title = "Art") => ({ id, take: [take], state, key, title });

test("badge texts", () => {
  const cases = [
    [[member("a", 1), member("b", 2)], "2 takes"],
    [[member("a", 1), member("b", 2, "failed")], "2 takes · 1 failed"],
    [[member("a", 1, "succeeded", "x"), member("b", 1, "succeeded", "y")], "2 items"],
    [[member("a", 1, "skipped", "x"), member("b", 1, "waiting", "y"), member("c", 1, "blocked", "z")], "3 items · 1 failed · 1 waiting · 1 not run"],
    [[member("a", 1, "s", "x"), member("b", 2, "s", "x"), member("c", 1, "s", "y"), member("d", 2, "s", "y")], "2 items · 2 takes each"],
    [[member("a", 1, "s", "x"), member("b", 2, "s", "x"), member("c", 1, "s", "y")], "2 items · up to 2 takes"],
    [[member("a", 1), member("b", 1)], "2 items"],
  ];
  for (const [members, text] of cases) assert.equal(app.deckBadgeText(members), text);
  assert.equal(app.deckBadgeWidth("2 takes"), Math.ceil(20 + 6.2 * 7));
});

test("member names", () => {
  assert.deepEqual(app.deckMemberNames([member("a", 1, "s", "k1", "A"), member("b", 1, "s", "k2", "B")]), ["A", "B"]);
  assert.deepEqual(app.deckMemberNames([member("a", 1, "s", "k1"), member("b", 1, "s", "k2")]), ["k1", "k2"]);
  assert.deepEqual(app.deckMemberNames([member("a", 1), member("b", 2)]), ["Art · take 1", "Art · take 2"]);
});

test("front card", () => {
  const ms = (...states) => states.map((s, i) => member("m" + i, 1, s, "k" + i));
  assert.equal(app.deckFrontIndex(ms("succeeded", "failed", "failed", "running"), null), 2);
  assert.equal(app.deckFrontIndex(ms("succeeded", "running", "running"), null), 1);
  assert.equal(app.deckFrontIndex(ms("succeeded", "waiting", "pending"), null), 1);
  assert.equal(app.deckFrontIndex(ms("succeeded", "succeeded", "pending"), null), 1);
  assert.equal(app.deckFrontIndex(ms("planned", "skipped", "cancelled", "planned"), null), 2);
  assert.equal(app.deckFrontIndex(ms("planned", "planned"), null), 0);
  assert.equal(app.deckFrontIndex(ms("failed", "succeeded"), "m1"), 1, "the selected member comes first");
  const takes = [member("t1", 1), member("t2", 2), member("t3", 3)];
  assert.equal(app.deckFrontIndex(takes, null, (m) => m.id === "t1"), 0, "the take that feeds the next card");
  assert.equal(app.deckFrontIndex(takes, null), 2);
});

test("window, ticks and grid", () => {
  assert.equal(app.deckWindowStart(10, 6), 4, "the seventh selected shows the fifth to the eighth");
  assert.equal(app.deckWindowStart(10, 0), 0);
  assert.equal(app.deckWindowStart(10, 9), 6);
  assert.equal(app.deckWindowStart(3, 2), 0);
  const many = Array.from({ length: 40 }, (_, i) => member("m" + i, i + 1, i === 5 ? "failed" : i === 30 ? "running" : "planned"));
  const ticks = app.deckTicks(many, 30);
  assert.equal(ticks.length, 16);
  assert.equal(ticks.reduce((n, t) => n + (t.to - t.from), 0), 40);
  assert.equal(ticks.find((t) => t.from <= 5 && 5 < t.to).tone, "failed");
  assert.equal(ticks.filter((t) => t.front).length, 1);
  assert.equal(ticks.find((t) => t.front).tone, "active");
  assert.equal(app.deckTicks(many.slice(0, 3), 0).length, 3);
  assert.equal(app.deckGridColumns(9, 1, 100, 100), 3);
  assert.equal(app.deckGridColumns(2, 16, 100, 100), 2, "never more columns than cards");
  assert.equal(app.deckGridColumns(4, NaN, 360, 200), Math.round(Math.sqrt((4 * 1.6 * 200) / 360)));
});
