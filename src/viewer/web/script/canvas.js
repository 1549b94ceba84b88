// The canvas: the placed projection drawn as SVG, with pan, zoom, fit, selection, decks and nested
// workflows to open. Pan and zoom move one transform.

const MAX_ZOOM = 3;
// A row of an opened deck's scrubber, as the stylesheet sets it, and the rows kept beyond its view.
const DECK_ROW_PX = 24;
const DECK_ROW_SLACK = 8;
// A graph of more cards than this is drawn in stages, this many at once and the rest in slices.
const STAGE_FIRST_CARDS = 60;
const STAGE_SLICE_MS = 30;
const FOCUS_ZOOM = 11 / 13;
const CAMERA_MS = 220;

// The camera that shows the whole content centred.
export function fitViewport(content, canvas) {
  const zoom = Math.min(1.1, (canvas.width - 64) / content.width, (canvas.height - 64) / content.height);
  return {
    x: (canvas.width - content.width * zoom) / 2,
    y: (canvas.height - content.height * zoom) / 2,
    zoom,
    min: Math.min(0.01, zoom / 10),
  };
}

// The smallest zoom at which an opened deck is shown whole; below it the cards' text is too small.
const DECK_FIT_ZOOM = 0.5;

// The camera on an opened deck's grid `box` inside `area`, the part of the canvas its bars leave
// visible: the whole grid, centred there, when it fits at a readable zoom; otherwise at the focus zoom
// with its first row just under the bars.
export function deckCamera(box, area) {
  const fitted = fitViewport({ width: box.width, height: box.height }, area);
  if (fitted.zoom >= DECK_FIT_ZOOM)
    return { x: area.x + fitted.x - box.x * fitted.zoom, y: area.y + fitted.y - box.y * fitted.zoom, zoom: fitted.zoom };
  const zoom = FOCUS_ZOOM;
  const x = area.x + Math.max(32, (area.width - box.width * zoom) / 2) - box.x * zoom;
  return { x, y: area.y + 32 - box.y * zoom, zoom };
}

function clampZoom(zoom, min) {
  return Math.max(min, Math.min(MAX_ZOOM, zoom));
}

// The camera zoomed by `factor` about the canvas point (px, py), which stays in place.
export function zoomAbout(view, factor, px, py) {
  const zoom = clampZoom(view.zoom * factor, view.min);
  const wx = (px - view.x) / view.zoom;
  const wy = (py - view.y) / view.zoom;
  return { ...view, zoom, x: px - wx * zoom, y: py - wy * zoom };
}

// The camera that centres a card in the part of the canvas that the panels leave free.
export function revealViewport(view, card, canvas, insets) {
  let free = {
    left: insets.left,
    top: insets.top,
    width: canvas.width - insets.left - insets.right,
    height: canvas.height - insets.top - insets.bottom,
  };
  if (free.width < 240 || free.height < 160) free = { left: 0, top: 0, width: canvas.width, height: canvas.height };
  let zoom = view.zoom >= FOCUS_ZOOM ? view.zoom : 1;
  zoom = Math.min(zoom, (free.width - 64) / card.width, (free.height - 64) / card.height);
  zoom = clampZoom(zoom, view.min);
  return {
    ...view,
    zoom,
    x: free.left + free.width / 2 - (card.x + card.width / 2) * zoom,
    y: free.top + free.height / 2 - (card.y + card.height / 2) * zoom,
  };
}

// The text size variable of the canvas and the classes that thin it out when small.
export function zoomStyle(zoom) {
  const scaled = 13 * zoom;
  return { text: Math.min(9, Math.max(8, scaled)), small: scaled < 9, tiny: scaled < 6 };
}

// Wheel deltas in canvas pixels: lines count 16, pages a canvas height or width.
export function wheelPixels(deltaX, deltaY, deltaMode, canvas) {
  if (deltaMode === 1) return { dx: deltaX * 16, dy: deltaY * 16 };
  if (deltaMode === 2) return { dx: deltaX * canvas.width, dy: deltaY * canvas.height };
  return { dx: deltaX, dy: deltaY };
}

// The grid an opened deck spreads into, from the deck's corner.
export function deckGrid(deck, sizes, aspect) {
  const w = Math.max(...sizes.map((s) => s.width));
  const h = Math.max(...sizes.map((s) => s.height));
  const columns = deckGridColumns(sizes.length, aspect, w, h);
  const gap = GEOMETRY.deckGridGap;
  const positions = sizes.map((_, i) => ({ x: deck.x + (i % columns) * (w + gap), y: deck.y + Math.floor(i / columns) * (h + gap) }));
  const rows = Math.ceil(sizes.length / columns);
  return { positions, box: { x: deck.x, y: deck.y, width: columns * w + (columns - 1) * gap, height: rows * h + (rows - 1) * gap } };
}

function portMark(kind, x, y) {
  if (kind === "artifact") return svg("circle", { class: "zu-canvas-port zu-canvas-port-artifact", cx: x, cy: y, r: 4.5 });
  if (kind === "fact") return svg("path", { class: "zu-canvas-port zu-canvas-port-fact", d: `M${x} ${y - 5}L${x + 5} ${y}L${x} ${y + 5}L${x - 5} ${y}Z` });
  return svg("rect", { class: "zu-canvas-port zu-canvas-port-value", x: x - 3.5, y: y - 3.5, width: 7, height: 7 });
}

function portLabel(p) {
  return `${p.name} (${p.type}, ${p.kind})`;
}

// What a drawn graph's placement is: its cards' places and sizes, its connections' paths, its frames
// and decks, as one text to compare.
function placementShape(placed) {
  return JSON.stringify([
    placed.cards.map((c) => [c.node.id, c.x, c.y, c.width, c.height, c.imageTop, c.frame]),
    placed.edges.map((e) => [e.edge.id, e.edge.kinds, e.d]),
    placed.frames.map((f) => [f.frame.id, f.x, f.y, f.width, f.height, f.frame.title, f.frame.state]),
    placed.decks.map((d) => [d.id, d.members]),
  ]);
}

// What a card shows, as one text to compare: the node without the document it came from.
function cardLooks(node) {
  return JSON.stringify(node, (key, value) => (key === "doc" ? undefined : value));
}

function cardLabel(node, imageFailed) {
  let text = node.title;
  text += node.state === "waiting" && isText(node.waiting_for) ? `, waiting for ${node.waiting_for}` : `, ${stateWords(node.state)}`;
  if (node.kind === "workflow") text += `, imported workflow, ${countText(node.child_count, "step")}, ${node.failure_count} failed`;
  if (node.ports) {
    const list = (ports) => (ports.length ? ports.map(portLabel).join(", ") : "none");
    text += `, inputs: ${list(node.ports.inputs)}, outputs: ${list(node.ports.outputs)}`;
  } else {
    text += ", port metadata not recorded";
  }
  if (node.preview) {
    text += imageFailed
      ? `, Image unavailable: ${node.preview.label}`
      : `, ${node.preview.label}, ${countText(node.preview.count, "image output")}`;
  }
  return text;
}

function edgeLabel(edge) {
  if (edge.kind === "data") return `${edge.source_port} → ${edge.target_port}${edge.source_kind === "fact" ? " (fact)" : ""}`;
  return `${edge.kind === "control" ? "Control" : "Dependency"}: ${edge.kinds.join(", ")}`;
}

let canvasCount = 0;

export class CanvasView {
  constructor(container, { onSelect, onOpenScope, onBack }) {
    this.callbacks = { onSelect, onOpenScope, onBack };
    this.prefix = `zu-c${++canvasCount}-`;
    this.scope = undefined;
    this.cameras = new Map();
    this.view = { x: 0, y: 0, zoom: 1, min: 0.01 };
    this.cameraTarget = null;
    this.deckWindow = null;
    this.rowWindow = null;
    this.scrubberTop = 0;
    this.openingDeck = false;
    this.graph = null;
    this.placed = null;
    this.placedCards = new Map();
    this.placedEdges = new Map();
    // What was drawn, for drawing again only the cards that changed.
    this.drawnShape = null;
    this.cardElements = new Map();
    this.cardLooks = new Map();
    this.selected = null;
    this.openDeck = null;
    this.peek = new Map();
    this.timer = null;
    this.stoppedAt = null;
    this.frame = null;
    this.pending = null;
    this.stage = null;
    this.measured = null;

    const id = (name) => this.prefix + name;
    this.defs = svg(
      "defs",
      {},
      svg("pattern", { id: id("checks"), width: 16, height: 16, patternUnits: "userSpaceOnUse" },
        svg("rect", { width: 16, height: 16, class: "zu-checks-light" }),
        svg("rect", { width: 8, height: 8, class: "zu-checks-dark" }),
        svg("rect", { x: 8, y: 8, width: 8, height: 8, class: "zu-checks-dark" })),
      ["data", "control", "dependency"].map((kind) =>
        svg("marker", { id: id("arrow-" + kind), viewBox: "0 0 10 10", refX: 9, refY: 5, markerWidth: 7, markerHeight: 7, orient: "auto-start-reverse" },
          svg("path", { d: "M0 0L10 5L0 10Z", class: `zu-canvas-arrow zu-canvas-arrow-${kind}` }))),
    );
    this.content = svg("g", { class: "zu-canvas-content" });
    this.overlay = svg("g", { class: "zu-canvas-overlay" });
    this.viewport = svg("g", { class: "zu-canvas-viewport" }, this.content, this.overlay);
    this.drawing = svg("svg", { class: "zu-canvas-drawing", role: "group", "aria-label": "Workflow dependency canvas" }, this.defs, this.viewport);
    this.zoomText = h("span", { class: "zu-canvas-zoom" }, "100%");
    this.toolbar = h(
      "div",
      { class: "zu-canvas-toolbar" },
      h("button", { type: "button", "aria-label": "Zoom out", onclick: () => this.zoom(1 / 1.25) }, "−"),
      this.zoomText,
      h("button", { type: "button", "aria-label": "Zoom in", onclick: () => this.zoom(1.25) }, "+"),
      h("button", { type: "button", "aria-label": "Fit workflow", onclick: () => this.fit() }, "Fit"),
    );
    this.empty = h("div", { class: "zu-canvas-empty", hidden: true }, "No expanded steps in this plan.");
    this.deckBar = h("div", { class: "zu-deck-bar", hidden: true });
    this.scrubber = h("div", { class: "zu-deck-scrubber", hidden: true });
    this.root = h("div", { class: "zu-canvas", tabindex: 0 }, this.drawing, this.toolbar, this.empty, this.deckBar, this.scrubber);
    container.append(this.root);

    this.listen();
  }

  listen() {
    const root = this.root;
    this.onKey = (event) => {
      if (event.key !== "Escape" || isTypingTarget(event.target)) return;
      if (this.openDeck !== null) {
        this.closeDeck(true);
        event.preventDefault();
        event.stopImmediatePropagation();
        return;
      }
      if (root.contains(document.activeElement) && this.scope !== null && this.selected === null) {
        event.preventDefault();
        this.callbacks.onBack();
      }
    };
    window.addEventListener("keydown", this.onKey, true);

    let drag = null;
    root.addEventListener("pointerdown", (event) => {
      if (event.button !== 0 || event.target.closest?.("button, .zu-deck-bar, .zu-deck-scrubber, .zu-canvas-toolbar")) return;
      drag = { id: event.pointerId, x: event.clientX, y: event.clientY, moved: false, onBackground: !event.target.closest(".zu-canvas-node, .zu-deck-badge, .zu-deck-bookmark, .zu-canvas-edge, .zu-deck-veil") };
    });
    root.addEventListener("pointermove", (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      const dx = event.clientX - drag.x;
      const dy = event.clientY - drag.y;
      if (!drag.moved && Math.hypot(dx, dy) <= 4) return;
      if (!drag.moved) {
        drag.moved = true;
        root.classList.add("is-panning");
        root.setPointerCapture?.(event.pointerId);
      }
      drag.x = event.clientX;
      drag.y = event.clientY;
      this.queue({ dx, dy });
    });
    const end = (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      const wasClick = !drag.moved;
      const background = drag.onBackground;
      this.suppressClick = drag.moved;
      drag = null;
      root.classList.remove("is-panning");
      if (wasClick && background) this.callbacks.onSelect(null);
    };
    root.addEventListener("pointerup", end);
    root.addEventListener("pointercancel", end);
    root.addEventListener("click", (event) => {
      if (this.suppressClick) {
        this.suppressClick = false;
        event.stopPropagation();
      }
    }, true);
    this.scrubber.addEventListener("scroll", () => {
      this.scrubberTop = this.scrubber.scrollTop;
      if (this.rowWindow) this.rowWindow.seen = this.scrubber.clientHeight || this.rowWindow.seen;
      this.drawDeckRows();
    });
    root.addEventListener("wheel", (event) => {
      if (event.target.closest?.(".zu-deck-scrubber")) return;
      event.preventDefault();
      const rect = root.getBoundingClientRect();
      const { dx, dy } = wheelPixels(event.deltaX, event.deltaY, event.deltaMode, rect);
      if (event.ctrlKey) this.queue({ factor: Math.exp(-0.01 * dy), px: event.clientX - rect.left, py: event.clientY - rect.top });
      else this.queue({ dx: -dx, dy: -dy });
    }, { passive: false });
    if (typeof ResizeObserver === "function") {
      this.resize = new ResizeObserver(() => {
        const camera = this.camera();
        if (camera && camera.auto && this.placed && this.placed.cards.length) this.fit(false);
      });
      this.resize.observe(root);
    }
  }

  size() {
    const r = this.root.getBoundingClientRect();
    return { width: r.width || 800, height: r.height || 500 };
  }

  camera() {
    return this.cameras.get(this.scope) ?? null;
  }

  // Pan and zoom from input, applied at most once per animation frame.
  queue(change) {
    const camera = this.camera();
    if (camera) camera.auto = false;
    const p = this.pending ?? { dx: 0, dy: 0, factor: 1, px: 0, py: 0 };
    p.dx += change.dx ?? 0;
    p.dy += change.dy ?? 0;
    if (change.factor) {
      p.factor *= change.factor;
      p.px = change.px;
      p.py = change.py;
    }
    this.pending = p;
    if (this.frame !== null) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = null;
      const q = this.pending;
      this.pending = null;
      let view = { ...this.view, x: this.view.x + q.dx, y: this.view.y + q.dy };
      if (q.factor !== 1) view = zoomAbout(view, q.factor, q.px, q.py);
      this.setView(view, false);
    });
  }

  setView(view, animate) {
    this.cancelAnimation?.();
    if (!animate || prefersReducedMotion()) {
      this.view = view;
      this.apply();
      return;
    }
    const from = this.view;
    const began = performance.now();
    let handle = null;
    this.cameraTarget = view;
    const step = (t) => {
      const k = Math.min(1, (t - began) / CAMERA_MS);
      const e = k < 0.5 ? 2 * k * k : 1 - (-2 * k + 2) ** 2 / 2;
      this.view = {
        x: from.x + (view.x - from.x) * e,
        y: from.y + (view.y - from.y) * e,
        zoom: from.zoom + (view.zoom - from.zoom) * e,
        min: view.min,
      };
      if (k >= 1) this.cameraTarget = null;
      this.apply();
      handle = k < 1 ? requestAnimationFrame(step) : null;
    };
    handle = requestAnimationFrame(step);
    this.cancelAnimation = () => {
      if (handle !== null) cancelAnimationFrame(handle);
      this.cancelAnimation = null;
      this.cameraTarget = null;
    };
  }

  apply() {
    const { x, y, zoom } = this.view;
    this.viewport.setAttribute("transform", `translate(${x} ${y}) scale(${zoom})`);
    const style = zoomStyle(zoom);
    this.root.style.setProperty("--zu-text", `${style.text}px`);
    this.root.style.backgroundSize = `${20 * zoom}px ${20 * zoom}px`;
    this.root.style.backgroundPosition = `${x}px ${y}px`;
    this.root.classList.toggle("is-zoom-small", style.small);
    this.root.classList.toggle("is-zoom-tiny", style.tiny);
    this.zoomText.textContent = `${Math.round(zoom * 100)}%`;
    this.drawDeckWindow();
    const camera = this.camera();
    if (camera) camera.view = this.view;
  }

  fit(animate = true) {
    if (!this.placed || this.placed.cards.length === 0) return;
    const camera = this.camera();
    if (camera) camera.fitted = true;
    this.setView(fitViewport({ width: this.placed.width, height: this.placed.height }, this.size()), animate);
  }

  zoom(factor) {
    const camera = this.camera();
    if (camera) camera.auto = false;
    const s = this.size();
    this.setView(zoomAbout(this.view, factor, s.width / 2, s.height / 2), true);
  }

  reveal(id, insets) {
    const pos = this.positions?.get(id);
    if (!pos) return;
    const camera = this.camera();
    if (camera) camera.auto = false;
    this.setView(revealViewport(this.view, pos, this.size(), insets), true);
  }

  setGraph(graph, scope, layout) {
    const scopeChanged = scope !== this.scope;
    const active = document.activeElement;
    const focusOnCard = !!active && this.root.contains(active) && active.classList?.contains("zu-canvas-node");
    this.scope = scope;
    if (!this.cameras.has(scope)) this.cameras.set(scope, { view: { x: 0, y: 0, zoom: 1, min: 0.01 }, fitted: false, auto: true });
    const camera = this.camera();
    const placed = placeGraph(graph, layout);
    // A run going on changes a few steps at a time: when everything lies where it lay, only the cards
    // that changed are drawn again, not the thousand that did not.
    if (!scopeChanged && this.graph && camera.fitted && this.patchCards(graph, placed)) return;
    // Measured before the new cards are in the page: a measure after them would lay them all out first.
    this.measured = this.size();
    this.graph = graph;
    this.placed = placed;
    if (this.openDeck !== null && !this.placed.decks.some((d) => d.id === this.openDeck)) this.closeDeck(false);
    if (scopeChanged) {
      this.openDeck = null;
      this.view = camera.view;
    }
    this.peek.clear();
    if (!camera.fitted && this.placed.cards.length) {
      camera.fitted = true;
      this.cancelAnimation?.();
      this.view = fitViewport({ width: this.placed.width, height: this.placed.height }, this.measured);
    }
    this.render();
    this.apply();
    if (scopeChanged || focusOnCard) this.root.focus({ preventScroll: true });
    this.startTimer();
  }

  setSelection(id) {
    if (id === this.selected) return;
    this.selected = id;
    if (this.openDeck !== null) {
      const deck = this.placed?.decks.find((d) => d.id === this.openDeck);
      if (deck && id !== null && !deck.members.includes(id)) this.closeDeck(true);
    }
    if (this.graph) this.render();
  }

  // Draws again the cards whose content changed, when the new graph lies exactly as the one drawn (the
  // same cards, places, connections, frames and decks, no deck open, no stage under way) and no card of
  // a deck changed; false, drawing nothing, otherwise.
  patchCards(graph, placed) {
    if (this.openDeck !== null || this.stage || !this.drawnShape || this.cardElements.size === 0) return false;
    if (placementShape(placed) !== this.drawnShape) return false;
    const inDeck = new Set(placed.decks.flatMap((d) => d.members));
    const changed = [];
    for (const n of graph.nodes) {
      const was = this.cardLooks.get(n.id);
      const looks = cardLooks(n);
      if (was === looks) continue;
      if (inDeck.has(n.id) || !this.cardElements.has(n.id)) return false;
      changed.push([n, looks]);
    }
    this.graph = graph;
    this.placed = placed;
    this.nodeById = new Map(graph.nodes.map((n) => [n.id, n]));
    this.placedCards = new Map(placed.cards.map((c) => [c.node.id, c]));
    for (const [n, looks] of changed) {
      const card = this.placedCards.get(n.id);
      const el = this.renderCard(n, this.positions.get(n.id), card.imageTop, null);
      this.cardElements.get(n.id).replaceWith(el);
      this.cardElements.set(n.id, el);
      this.cardLooks.set(n.id, looks);
    }
    return true;
  }

  startTimer() {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = this.stoppedAt === null ? setInterval(() => this.tick(), 1000) : null;
  }

  // The moment the cards' clocks stay at (their server is gone), or null for the running clock.
  setStoppedAt(at) {
    if (at === this.stoppedAt) return;
    this.stoppedAt = at;
    this.root.classList.toggle("zu-canvas-stopped", at !== null);
    this.tick();
    this.startTimer();
  }

  tick() {
    const now = this.stoppedAt ?? Date.now();
    for (const el of this.root.querySelectorAll("[data-time-id]")) {
      const node = this.nodeById.get(el.getAttribute("data-time-id"));
      if (node) el.textContent = cardStateText(node, now, !!node.ports);
    }
  }

  // The deck each card belongs to, with its front and the members shown at rest.
  deckState(deck) {
    const members = deck.members.map((id) => this.nodeById.get(id) ?? this.frameById.get(id));
    const feedsOutside = (m) => this.graph.edges.some((e) => e.source === m.id && !deck.members.includes(e.target));
    const peeked = this.peek.get(deck.id);
    const front = peeked ?? deckFrontIndex(members, this.selected, feedsOutside);
    const start = deckWindowStart(members.length, front);
    return { deck, members, front, start, shown: members.slice(start, start + 4) };
  }

  render() {
    const g = GEOMETRY;
    const placed = this.placed;
    this.nodeById = new Map(this.graph.nodes.map((n) => [n.id, n]));
    this.frameById = new Map(this.graph.frames.map((f) => [f.id, f]));
    this.stage?.cancel();
    // The cards drawn before stay in place of their new ones until those are drawn, so a big graph
    // drawn again in stages never shows gaps.
    const previous = new Map();
    if (placed.cards.length > STAGE_FIRST_CARDS)
      for (const el of this.content.querySelectorAll(".zu-canvas-node")) {
        const id = el.getAttribute("data-id");
        if (id !== null && !el.classList.contains("zu-deck-card")) previous.set(id, el);
      }
    clear(this.content);
    clear(this.overlay);
    this.deckWindow = null;
    this.rowWindow = null;
    this.empty.hidden = placed.cards.length > 0;
    this.edgeElements = [];

    // Positions: cards of a deck fan out from its corner, the hidden ones are not drawn.
    this.positions = new Map(placed.cards.map((c) => [c.node.id, { x: c.x, y: c.y, width: c.width, height: c.height }]));
    this.placedCards = new Map(placed.cards.map((c) => [c.node.id, c]));
    this.placedEdges = new Map(placed.edges.map((e) => [e.edge.id, e]));
    const hidden = new Set();
    const drawOrder = new Map();
    const deckOf = new Map();
    this.decks = placed.decks.map((d) => this.deckState(d));
    for (const ds of this.decks) {
      for (const id of ds.deck.members) deckOf.set(id, ds);
      if (ds.deck.kind !== "node") continue;
      ds.members.forEach((m, i) => {
        if (i < ds.start || i >= ds.start + 4) hidden.add(m.id);
      });
      ds.shown.forEach((m, k) => {
        const pos = this.positions.get(m.id);
        pos.x = ds.deck.x + g.stackShift * k;
        pos.y = ds.deck.y + g.stackBadge + g.stackShift * k;
        drawOrder.set(m.id, -Math.abs(ds.start + k - ds.front));
      });
    }
    const openState = this.openDeck !== null ? this.decks.find((d) => d.deck.id === this.openDeck) : null;
    if (openState) for (const id of openState.deck.members) hidden.add(id);

    // Containers: the top level and each frame, each with layers for frames, edges and cards.
    const layers = new Map();
    const makeLayers = (parent) => {
      const l = { frames: svg("g", {}), edges: svg("g", {}), cards: svg("g", {}) };
      parent.append(l.frames, l.edges, l.cards);
      return l;
    };
    layers.set("", makeLayers(this.content));
    const frameParent = new Map();
    for (const f of placed.frames) {
      frameParent.set(f.frame.id, f.container);
      const state = deckOf.get(f.frame.id);
      const group = svg("g", { class: ["zu-canvas-frame", `is-state-${stateGlyph(f.frame.state)}`] },
        svg("rect", { x: f.x, y: f.y, width: f.width, height: f.height, rx: 12, class: "zu-canvas-frame-box" }),
        svg("text", { x: f.x + 14, y: f.y + 16, class: "zu-canvas-frame-title" }, cutText(f.frame.title, 64)));
      if (state) group.classList.add(state.members[state.front]?.id === f.frame.id ? "is-front" : "is-buried");
      layers.get(f.container).frames.append(group);
      layers.set(f.frame.id, makeLayers(group));
    }
    const cardContainer = new Map(placed.cards.map((c) => [c.node.id, c.frame]));
    const chain = (container) => {
      const list = [];
      for (let c = container; c !== undefined; c = c === "" ? undefined : frameParent.get(c)) list.push(c);
      return list;
    };
    const innermost = (a, b) => {
      const others = new Set(chain(b));
      return chain(a).find((c) => others.has(c)) ?? "";
    };

    const ordered = placed.cards
      .filter((c) => !hidden.has(c.node.id))
      .sort((a, b) => (drawOrder.get(a.node.id) ?? 0) - (drawOrder.get(b.node.id) ?? 0));
    this.drawnShape = placementShape(placed);
    this.cardElements = new Map();
    this.cardLooks = new Map();
    const drawCard = (c) => {
      const ds = deckOf.get(c.node.id);
      const el = this.renderCard(c.node, this.positions.get(c.node.id), c.imageTop, ds ?? null);
      if (ds) el.classList.add("zu-deck-card", ds.members[ds.front].id === c.node.id ? "is-front" : "is-shown");
      this.cardElements.set(c.node.id, el);
      this.cardLooks.set(c.node.id, cardLooks(c.node));
      return el;
    };
    // Edges, drawn from the positions so moved cards keep theirs.
    const edges = this.graph.edges.filter((e) => !hidden.has(e.source) && !hidden.has(e.target));
    const drawEdge = (edge) => {
      const el = this.renderEdge(edge);
      if (el) layers.get(innermost(cardContainer.get(edge.source), cardContainer.get(edge.target))).edges.append(el);
    };

    if (ordered.length <= STAGE_FIRST_CARDS) {
      edges.forEach(drawEdge);
      for (const c of ordered) layers.get(c.frame).cards.append(drawCard(c));
    } else {
      this.drawInStages(ordered, edges, drawCard, drawEdge, (c) => layers.get(c.frame).cards, previous);
    }
    for (const ds of this.decks) {
      const container = ds.deck.frame;
      const layer = layers.get(container) ?? layers.get("");
      if (ds !== openState) layer.cards.append(this.renderBadge(ds), this.renderBookmark(ds));
    }
    if (openState) this.renderOpenDeck(openState);
    else {
      this.deckBar.hidden = true;
      this.scrubber.hidden = true;
    }
  }

  // A big graph is drawn in stages so the page answers between them: the cards nearest the middle of
  // the view first, at once, then the others and the connections in slices of a few milliseconds. Each
  // card has its place in the drawing order from the start.
  drawInStages(ordered, edges, drawCard, drawEdge, layerOf, previous) {
    const slots = new Map();
    for (const c of ordered) {
      const slot = previous.get(c.node.id) ?? svg("g", {});
      layerOf(c).append(slot);
      slots.set(c, slot);
    }
    const view = this.cameraTarget ?? this.view;
    const size = this.measured ?? this.size();
    const cx = (size.width / 2 - view.x) / view.zoom;
    const cy = (size.height / 2 - view.y) / view.zoom;
    const distance = (c) => {
      const p = this.positions.get(c.node.id);
      return Math.hypot(p.x + p.width / 2 - cx, p.y + p.height / 2 - cy);
    };
    const queue = [...ordered].sort((a, b) => distance(a) - distance(b));
    const put = (c) => slots.get(c).replaceWith(drawCard(c));
    queue.slice(0, STAGE_FIRST_CARDS).forEach(put);
    const rest = [...queue.slice(STAGE_FIRST_CARDS).map((c) => () => put(c)), ...edges.map((e) => () => drawEdge(e))];
    let next = 0;
    let timer = null;
    const slice = () => {
      timer = null;
      const began = performance.now();
      while (next < rest.length && performance.now() - began < STAGE_SLICE_MS) rest[next++]();
      if (next < rest.length) timer = setTimeout(slice, 0);
      else this.stage = null;
    };
    this.stage = { cancel: () => {
      if (timer !== null) clearTimeout(timer);
      this.stage = null;
    } };
    timer = setTimeout(slice, 0);
  }

  renderEdge(edge) {
    const from = this.positions.get(edge.source);
    const to = this.positions.get(edge.target);
    const a = from && { ...from, node: this.nodeById.get(edge.source) };
    const b = to && { ...to, node: this.nodeById.get(edge.target) };
    // The placed path goes round the cards in its way; ends that moved (a fanned deck) draw their own.
    const placed = this.placedEdges.get(edge.id);
    const at = (p, id) => p && this.placedCards.get(id) && p.x === this.placedCards.get(id).x && p.y === this.placedCards.get(id).y;
    const path = placed && at(from, edge.source) && at(to, edge.target) ? placed : connectionPath(edge, a, b);
    if (path.error) return null;
    const el = svg("g", { class: ["zu-canvas-edge", `zu-canvas-edge-${edge.kind}`], role: "img", "aria-label": edgeLabel(edge), "data-source": edge.source, "data-target": edge.target },
      svg("path", { d: path.d, class: "zu-canvas-edge-line", "marker-end": `url(#${this.prefix}arrow-${edge.kind})` }),
      svg("path", { d: path.d, class: "zu-canvas-edge-hit" }));
    el.addEventListener("pointerenter", () => el.classList.add("is-highlighted"));
    el.addEventListener("pointerleave", () => el.classList.remove("is-highlighted"));
    this.edgeElements.push(el);
    return el;
  }

  highlightEdgesOf(id, on) {
    if (on && this.root.classList.contains("is-panning")) return;
    for (const el of this.edgeElements)
      if (el.getAttribute("data-source") === id || el.getAttribute("data-target") === id) el.classList.toggle("is-highlighted", on);
  }

  renderCard(node, pos, imageTop, deck, inOpenDeck = false) {
    const w = pos.width;
    const ht = pos.height;
    const ported = !!node.ports;
    const glyph = stateGlyph(node.state);
    const el = svg("g", {
      class: [
        "zu-canvas-node",
        node.pending && "zu-canvas-pending",
        node.kind === "workflow" && "zu-canvas-workflow",
        node.kind === "boundary" && "zu-canvas-boundary",
        node.id === this.selected && "is-selected",
        `is-state-${glyph}`,
      ],
      transform: `translate(${pos.x} ${pos.y})`,
      tabindex: 0,
      role: "button",
      "aria-label": cardLabel(node, false),
      "data-id": node.id,
    });
    el.append(svg("rect", { class: "zu-canvas-node-box", width: w, height: ht, rx: 11 }));
    el.append(svg("text", { class: "zu-canvas-title", x: 16, y: 27 }, cutText(node.title, ported ? 42 : 28)));
    el.append(svg("text", { class: "zu-canvas-subtitle", x: 16, y: 47 }, cutText(node.subtitle ?? "", ported ? 51 : 34)));
    if (ported) {
      el.append(svg("line", { class: "zu-canvas-divider", x1: 0, x2: w, y1: 59, y2: 59 }));
      el.append(svg("text", { class: "zu-canvas-heading", x: 16, y: 76 }, "INPUTS"));
      el.append(svg("text", { class: "zu-canvas-heading", x: w - 16, y: 76, "text-anchor": "end" }, "OUTPUTS"));
      const side = (ports, edgeX, textX, anchor) => {
        if (ports.length === 0) el.append(svg("text", { class: "zu-canvas-none", x: textX, y: 96, "text-anchor": anchor }, "None"));
        ports.forEach((p, i) => {
          const y = 93 + 34 * i;
          el.append(portMark(p.kind, edgeX, y));
          el.append(svg("text", { class: "zu-canvas-port-name", x: textX, y: 96 + 34 * i, "text-anchor": anchor }, p.name === "" ? '""' : cutText(p.name, 22)));
          const type = p.kind === "parameter" ? `param · ${p.type}` : p.type;
          el.append(svg("text", { class: "zu-canvas-port-type", x: textX, y: 109 + 34 * i, "text-anchor": anchor }, cutText(type, 25)));
        });
      };
      side(node.ports.inputs, 0, 16, "start");
      side(node.ports.outputs, w, w - 16, "end");
      if (node.ports.settings.length) {
        const text = "Settings · " + node.ports.settings.map((s) => s.name).join(", ");
        el.append(svg("text", { class: "zu-canvas-settings", x: 16, y: portAreaEnd(node) + 10 }, cutText(text, 52)));
      }
    } else if (!node.pending && !node.preview) {
      el.append(svg("text", { class: "zu-canvas-note", x: 16, y: 64 }, "Port metadata not recorded"));
    }
    if (imageTop !== null && imageTop !== undefined) this.renderImageArea(el, node, w, ht, imageTop);
    if (node.kind === "workflow") {
      const failed = node.failure_count > 0;
      el.append(svg("text", { class: ["zu-canvas-steps", failed && "has-failures"], x: 16, y: ht - 48 },
        countText(node.child_count, "step") + (failed ? ` · ${node.failure_count} failed` : "")));
      const open = () => this.callbacks.onOpenScope(node.id);
      const button = svg("g", { class: "zu-canvas-open-workflow", transform: `translate(${w - 144} ${ht - 37})`, tabindex: 0, role: "button", "aria-label": `Open workflow ${node.title}` },
        svg("rect", { width: 128, height: 24, rx: 5 }),
        svg("text", { x: 64, y: 16, "text-anchor": "middle" }, "Open workflow →"));
      button.addEventListener("click", (e) => {
        e.stopPropagation();
        open();
      });
      button.addEventListener("keydown", (e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          e.stopPropagation();
          open();
        }
      });
      el.append(button);
      el.addEventListener("dblclick", open);
    }
    el.append(stateIcon(node.state, 15, ht - 32));
    const timed = node.state === "running" || node.state === "waiting";
    el.append(svg("text", { class: "zu-canvas-state", x: 32, y: ht - 22, "data-time-id": timed ? node.id : null }, cardStateText(node, this.stoppedAt ?? Date.now(), ported)));

    const activate = () => {
      if (deck && !inOpenDeck) this.showDeck(deck.deck.id);
      else this.callbacks.onSelect(node.id);
    };
    el.addEventListener("click", activate);
    el.addEventListener("keydown", (e) => {
      if (e.target === el && (e.key === "Enter" || e.key === " ")) {
        e.preventDefault();
        activate();
      }
    });
    el.addEventListener("pointerenter", () => this.highlightEdgesOf(node.id, true));
    el.addEventListener("pointerleave", () => this.highlightEdgesOf(node.id, false));
    return el;
  }

  renderImageArea(el, node, w, ht, top) {
    const clipId = `${this.prefix}clip-${encodeURIComponent(node.id)}-${top}`;
    const area = { x: 16, y: top, width: w - 32, height: GEOMETRY.imageHeight };
    el.append(svg("clipPath", { id: clipId }, svg("rect", { ...area, rx: 6 })));
    el.append(svg("rect", { ...area, rx: 6, class: "zu-canvas-image-ground", fill: `url(#${this.prefix}checks)` }));
    if (node.preview) {
      const picture = svg("image", { ...area, href: artifactAddress(node.preview.url), preserveAspectRatio: "xMidYMid meet", "clip-path": `url(#${clipId})` });
      picture.addEventListener("error", () => {
        picture.remove();
        el.append(svg("text", { class: "zu-canvas-note", x: w / 2, y: top + 74, "text-anchor": "middle" }, "Image unavailable"));
        el.setAttribute("aria-label", cardLabel(node, true));
      });
      el.append(picture);
      el.append(svg("text", { class: "zu-canvas-count", x: w - 16, y: ht - 22, "text-anchor": "end" }, countText(node.preview.count, "image output")));
    } else if (node.state === "running") {
      el.append(svg("g", { "clip-path": `url(#${clipId})` }, svg("rect", { class: "zu-canvas-sweep", x: area.x, y: area.y, width: 60, height: area.height })));
    }
  }

  renderBadge(ds) {
    const text = deckBadgeText(ds.members);
    const width = deckBadgeWidth(text);
    const title = ds.members[ds.front].title;
    const badge = svg("g", { class: "zu-deck-badge", transform: `translate(${ds.deck.x} ${ds.deck.y})`, tabindex: 0, role: "button", "aria-label": `Expand ${title}, ${text}` },
      svg("rect", { width, height: 22, rx: 11 }),
      svg("text", { x: width / 2, y: 15, "text-anchor": "middle" }, text));
    const open = () => this.showDeck(ds.deck.id);
    badge.addEventListener("click", open);
    badge.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        open();
      }
    });
    return badge;
  }

  renderBookmark(ds) {
    const ticks = deckTicks(ds.members, ds.front);
    const top = ds.deck.y + GEOMETRY.stackBadge;
    const height = ds.deck.height - GEOMETRY.stackBadge;
    const step = height / ticks.length;
    const mark = svg("g", { class: "zu-deck-bookmark", "aria-hidden": "true" });
    ticks.forEach((t, i) => {
      const y = top + step * i + step / 2;
      const tick = svg("line", { class: ["zu-deck-tick", `is-${t.tone}`, t.front && "is-front"], x1: ds.deck.x - (t.front ? 14 : 10), x2: ds.deck.x - 4, y1: y, y2: y });
      const hit = svg("rect", { class: "zu-deck-tick-hit", x: ds.deck.x - 16, y: top + step * i, width: 14, height: step });
      hit.addEventListener("pointerenter", () => {
        this.peek.set(ds.deck.id, t.from);
        this.render();
      });
      hit.addEventListener("pointerleave", () => {
        this.peek.delete(ds.deck.id);
        this.render();
      });
      hit.addEventListener("click", (e) => {
        e.stopPropagation();
        this.peek.delete(ds.deck.id);
        this.callbacks.onSelect(ds.members[t.from].id);
      });
      mark.append(tick, hit);
    });
    return mark;
  }

  showDeck(id) {
    if (this.openDeck === id) return;
    this.savedView = this.view;
    this.openDeck = id;
    this.scrubberTop = 0;
    this.scrubber.scrollTop = 0;
    // The deck's cards are drawn for the camera that shows it, not for the one that showed the graph.
    this.openingDeck = true;
    try {
      this.render();
    } finally {
      this.openingDeck = false;
    }
    const ds = this.decks.find((d) => d.deck.id === id);
    if (ds && this.openGrid) this.setView({ ...this.view, ...deckCamera(this.openGrid.box, this.deckArea()) }, true);
    this.drawDeckWindow();
  }

  // The canvas below the deck bar (which lies below the location bar) and right of the scrubber.
  deckArea() {
    const s = this.size();
    const root = this.root.getBoundingClientRect();
    const edge = (el, side, from) => (el.hidden ? 0 : Math.max(0, el.getBoundingClientRect()[side] - from));
    const top = edge(this.deckBar, "bottom", root.top);
    const left = edge(this.scrubber, "right", root.left);
    return { x: left, y: top, width: Math.max(1, s.width - left), height: Math.max(1, s.height - top) };
  }

  closeDeck(returnCamera) {
    if (this.openDeck === null) return;
    this.openDeck = null;
    this.deckWindow = null;
    this.rowWindow = null;
    this.openGrid = null;
    if (this.graph) this.render();
    if (returnCamera && this.savedView) this.setView(this.savedView, true);
  }

  renderOpenDeck(ds) {
    const s = this.size();
    const sizes = ds.members.map((m) => this.positions.get(m.id) ?? { width: GEOMETRY.plainWidth, height: GEOMETRY.plainHeight });
    const grid = deckGrid(ds.deck, sizes, s.width / s.height);
    this.openGrid = grid;
    const veil = svg("rect", { class: "zu-deck-veil", x: -1e5, y: -1e5, width: 2e5, height: 2e5 });
    veil.addEventListener("click", () => this.closeDeck(true));
    this.overlay.append(veil);
    const names = deckMemberNames(ds.members);
    const layer = svg("g", {});
    this.overlay.append(layer);
    this.deckWindow = { ds, grid, layer, names, cardOf: new Map(this.placed.cards.map((c) => [c.node.id, c])), shown: new Map() };
    if (!this.openingDeck) this.drawDeckWindow();
    const title = ds.members[ds.front].title;
    replaceChildren(
      this.deckBar,
      h("span", { class: "zu-deck-title" }, `${title} · ${ds.members.length}`),
      h("span", { class: "zu-deck-hint" }, "Esc to close"),
      h("button", { type: "button", "aria-label": "Close deck", onclick: () => this.closeDeck(true) }, "×"),
    );
    this.deckBar.hidden = false;
    const ticks = deckTicks(ds.members, ds.front);
    const rows = h("div", { class: "zu-deck-rows", style: { height: `${ds.members.length * DECK_ROW_PX}px` } });
    replaceChildren(
      this.scrubber,
      h("div", { class: "zu-deck-bookmark" }, ticks.map((t) => h("span", { class: ["zu-deck-tick", `is-${t.tone}`, t.front && "is-front"] }))),
      rows,
    );
    this.rowWindow = { ds, names, rows, from: 0, to: 0, seen: s.height };
    this.drawDeckRows();
    this.scrubber.hidden = false;
    // Drawn again (a card selected), the list stays where it was scrolled to.
    if (this.scrubberTop > 0) this.scrubber.scrollTop = this.scrubberTop;
  }

  // The scrubber's rows: those scrolled into it, and a few around, in a list as tall as the whole deck.
  drawDeckRows() {
    const w = this.rowWindow;
    if (!w) return;
    const n = w.ds.members.length;
    const from = Math.max(0, Math.floor(this.scrubberTop / DECK_ROW_PX) - DECK_ROW_SLACK);
    const to = Math.min(n, Math.ceil((this.scrubberTop + w.seen) / DECK_ROW_PX) + DECK_ROW_SLACK);
    if (w.rows.firstChild && from === w.from && to === w.to) return;
    w.from = from;
    w.to = to;
    replaceChildren(w.rows, w.ds.members.slice(from, to).map((m, k) =>
      h("button", { type: "button", class: ["zu-deck-row", m.id === this.selected && "is-selected"], title: w.names[from + k],
        style: { top: `${(from + k) * DECK_ROW_PX}px` }, onclick: () => this.callbacks.onSelect(m.id) },
        stateIconElement(m.state), cutText(w.names[from + k], 28))));
  }

  // A deck of a thousand takes would put a thousand cards in the page at once: only the cards that lie
  // in view, or a card's width from it, are drawn, and the window follows the camera (while the camera
  // flies to a deck, the view it flies to).
  drawDeckWindow() {
    const w = this.deckWindow;
    if (!w) return;
    const view = this.cameraTarget ?? this.view;
    const s = this.size();
    const margin = GEOMETRY.plainWidth;
    const left = -view.x / view.zoom - margin;
    const top = -view.y / view.zoom - margin;
    const right = (s.width - view.x) / view.zoom + margin;
    const bottom = (s.height - view.y) / view.zoom + margin;
    w.ds.members.forEach((m, i) => {
      const card = w.cardOf.get(m.id);
      if (!card) return;
      const p = w.grid.positions[i];
      const inView = p.x < right && p.x + card.width > left && p.y < bottom && p.y + card.height > top;
      const drawn = w.shown.get(i);
      if (inView && !drawn) {
        // Spread out, the cards of one step are told apart by their names (the take, the key).
        const named = { ...m, title: w.names[i] };
        const el = this.renderCard(named, { ...p, width: card.width, height: card.height }, card.imageTop, w.ds, true);
        el.classList.add("zu-deck-card", "is-shown");
        w.shown.set(i, el);
        w.layer.append(el);
      } else if (!inView && drawn) {
        drawn.remove();
        w.shown.delete(i);
      }
    });
  }

  dispose() {
    window.removeEventListener("keydown", this.onKey, true);
    if (this.timer !== null) clearInterval(this.timer);
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.stage?.cancel();
    this.cancelAnimation?.();
    this.resize?.disconnect();
    this.root.remove();
  }
}
