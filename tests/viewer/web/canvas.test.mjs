// The canvas camera: fit, zoom about a point, reveal beside the panels, text scaling and deck grids.
import { test } from "node:test";
import assert from "node:assert/strict";
import { app } from "./app.mjs";

const canvas = { width: 1064, height: 664 };

test("fit centres the content, at most 110%", () => {
  const small = app.fitViewport({ width: 100, height: 100 }, canvas);
  assert.equal(small.zoom, 1.1);
  assert.deepEqual([small.x, small.y], [(1064 - 110) / 2, (664 - 110) / 2]);
  const wide = app.fitViewport({ width: 2000, height: 300 }, canvas);
  assert.equal(wide.zoom, 0.5);
  assert.equal(wide.min, Math.min(0.01, 0.05));
});

test("zoom keeps its point and stays within its bounds", () => {
  let view = { x: 0, y: 0, zoom: 1, min: 0.01 };
  view = app.zoomAbout(view, 1.25, 500, 300);
  assert.equal(view.zoom, 1.25);
  assert.deepEqual([view.x, view.y], [500 - 500 * 1.25, 300 - 300 * 1.25]);
  for (let i = 0; i < 20; i++) view = app.zoomAbout(view, 1.25, 0, 0);
  assert.equal(view.zoom, 3);
  for (let i = 0; i < 100; i++) view = app.zoomAbout(view, 1 / 1.25, 0, 0);
  assert.equal(view.zoom, 0.01);
});

test("reveal centres a card in the free part of the canvas", () => {
  const card = { x: 1000, y: 500, width: 360, height: 200 };
  const insets = { left: 100, right: 200, top: 50, bottom: 0 };
  const near = app.revealViewport({ x: 0, y: 0, zoom: 0.9, min: 0.01 }, card, canvas, insets);
  assert.equal(near.zoom, 0.9, "close enough already: the zoom stays");
  assert.equal(near.x, 100 + (1064 - 300) / 2 - (1000 + 180) * 0.9);
  assert.equal(near.y, 50 + (664 - 50) / 2 - (500 + 100) * 0.9);
  const far = app.revealViewport({ x: 0, y: 0, zoom: 0.5, min: 0.01 }, card, canvas, insets);
  assert.equal(far.zoom, 1, "zoom 1 when farther out than 11/13");
  const narrow = app.revealViewport({ x: 0, y: 0, zoom: 2, min: 0.01 }, card, canvas, { left: 300, right: 400, top: 0, bottom: 0 });
  assert.equal(narrow.zoom, (364 - 64) / 360, "never larger than fits with a margin of 32");
  const cramped = app.revealViewport({ x: 0, y: 0, zoom: 1, min: 0.01 }, card, canvas, { left: 900, right: 0, top: 0, bottom: 0 });
  assert.equal(cramped.x, 1064 / 2 - 1180, "too little room left: the whole canvas");
});

test("an opened deck's grid lies in what the bars leave visible, its first row never under them", () => {
  const cases = [
    { what: "three takes beside a scrubber, under the bars", box: { x: 400, y: 300, width: 1100, height: 260 },
      area: { x: 240, y: 100, width: 1200, height: 700 }, whole: true },
    { what: "two takes in a short window", box: { x: 100, y: 40, width: 760, height: 300 },
      area: { x: 240, y: 100, width: 660, height: 420 }, whole: true },
    { what: "a tall grid in a short window", box: { x: -50, y: 20, width: 800, height: 2000 },
      area: { x: 0, y: 96, width: 1280, height: 400 }, whole: false },
    { what: "a thousand takes", box: { x: 0, y: 0, width: 12000, height: 9000 },
      area: { x: 240, y: 100, width: 1040, height: 620 }, whole: false },
  ];
  for (const c of cases) {
    const v = app.deckCamera(c.box, c.area);
    const left = c.box.x * v.zoom + v.x;
    const top = c.box.y * v.zoom + v.y;
    const right = left + c.box.width * v.zoom;
    const bottom = top + c.box.height * v.zoom;
    assert.ok(top >= c.area.y && left >= c.area.x, `${c.what}: starts inside (${left}, ${top})`);
    assert.ok(v.zoom >= 0.5, `${c.what}: readable (${v.zoom})`);
    if (c.whole) {
      assert.ok(right <= c.area.x + c.area.width && bottom <= c.area.y + c.area.height, `${c.what}: whole`);
      assert.ok(Math.abs((top - c.area.y) - (c.area.y + c.area.height - bottom)) < 1e-6, `${c.what}: centred`);
    } else {
      assert.ok(top - c.area.y <= 32 + 1e-6, `${c.what}: the first row at the top (${top})`);
    }
  }
});

test("text scaling, wheel units and deck grids", () => {
  assert.deepEqual(app.zoomStyle(1), { text: 9, small: false, tiny: false });
  assert.deepEqual(app.zoomStyle(0.6), { text: 8, small: true, tiny: false });
  assert.deepEqual(app.zoomStyle(0.4), { text: 8, small: true, tiny: true });
  assert.deepEqual(app.wheelPixels(1, 2, 1, canvas), { dx: 16, dy: 32 });
  assert.deepEqual(app.wheelPixels(0, 1, 2, canvas), { dx: 0, dy: 664 });
  assert.deepEqual(app.wheelPixels(3, 4, 0, canvas), { dx: 3, dy: 4 });
  const sizes = Array.from({ length: 4 }, () => ({ width: 250, height: 106 }));
  const grid = app.deckGrid({ x: 10, y: 20 }, sizes, 16 / 10);
  const columns = app.deckGridColumns(4, 1.6, 250, 106);
  assert.equal(grid.positions[1].x, columns > 1 ? 10 + 250 + 32 : 10);
  assert.equal(grid.box.width, columns * 250 + (columns - 1) * 32);
});
