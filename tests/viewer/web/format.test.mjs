// How money, estimates, durations and card states read.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";

test("money and estimates", () => {
  assert.equal(app.formatUsd(null), "Not recorded");
  assert.equal(app.formatUsd(0), "$0.00");
  assert.equal(app.formatUsd(1234.5), "$1,234.50");
  assert.equal(app.formatUsd(0.123456), "$0.12346");
  assert.equal(app.formatEstimate({ low_usd: 0.5, high_usd: 0.75 }, "bar"), "est. $0.50 – $0.75");
  assert.equal(app.formatEstimate({ low_usd: 0.5, high_usd: 0.5 }, "details"), "est. $0.50");
  assert.equal(app.formatEstimate({ low_usd: 0, high_usd: 0 }, "bar"), "est. $0.00");
  assert.equal(app.formatEstimate({ low_usd: 0, high_usd: 0 }, "details"), "");
  assert.equal(app.formatEstimate(null, "bar"), "");
});

test("durations", () => {
  for (const [ms, text] of [
    [0, "0 ms"], [999, "999 ms"], [1000, "1 s"], [1500, "1.5 s"], [1549, "1.5 s"], [59940, "59.9 s"],
    [59960, "1m 00s"], [61000, "1m 01s"], [3599000, "59m 59s"], [3600000, "60m 00s"],
  ])
    assert.equal(app.formatDuration(ms), text, String(ms));
  for (const [ms, text] of [[0, "0s"], [59999, "59s"], [60000, "1m 00s"], [3599000, "59m 59s"], [3660000, "1h 01m"], [-5, "0s"]])
    assert.equal(app.formatElapsed(ms), text, String(ms));
});

test("card state lines", () => {
  const now = Date.parse("2026-03-01T10:01:05.000Z");
  const started = "2026-03-01T10:00:00.000Z";
  assert.equal(app.cardStateText({ state: "running", started_at: started }, now, true), "1m 05s");
  // Time spent waiting for a route does not count.
  assert.equal(app.cardStateText({ state: "running", started_at: started, waited_ms: 5000 }, now, true), "1m 00s");
  assert.equal(app.cardStateText({ state: "running" }, now, true), "running");
  const route = "gpt-image-1-preview@openrouter";
  assert.equal(app.cardStateText({ state: "waiting", waiting_for: route, waiting_since: started }, now, true), "waiting for gpt-image-1-previ… · 1m 05s");
  assert.equal(app.cardStateText({ state: "waiting", waiting_for: route }, now, false), "waiting for gpt-image-1…");
  assert.equal(app.cardStateText({ state: "waiting" }, now, false), "waiting");
  assert.equal(app.cardStateText({ state: "not_run" }, now, false), "not run");
});

test("state glyphs and badges", () => {
  const glyphs = {
    succeeded: "succeeded", cached: "succeeded", done: "succeeded", failed: "failed", blocked: "failed",
    running: "running", waiting: "waiting", cancelling: "cancelled", cancelled: "cancelled", interrupted: "cancelled",
    skipped: "skipped", absent: "skipped", maybe: "maybe", unexpanded: "maybe", planned: "pending", whatever: "pending",
  };
  for (const [state, glyph] of Object.entries(glyphs)) assert.equal(app.stateGlyph(state), glyph, state);
  for (const [state, tone] of [["done", "good"], ["blocked", "bad"], ["maybe", "warn"], ["planned", "info"], ["pending", "idle"]])
    assert.equal(app.badgeTone(state), tone, state);
  assert.equal(app.cutText("abcdef", 4), "abc…");
  assert.equal(app.cutText("abcd", 4), "abcd");
  assert.equal(app.countText(1, "run"), "1 run");
  assert.equal(app.countText(2, "run"), "2 runs");
  assert.equal(app.formatCreationTime(undefined), "Creation time not recorded");
  assert.match(app.formatCreationTime("2026-03-01T10:00:00Z"), /2026/);
});
