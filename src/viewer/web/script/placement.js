// Placement of a projected graph on the grid cells of the layout report: card sizes, containers,
// stacks, frames, and the paths of connections.

export const GEOMETRY = Object.freeze({
  plainWidth: 250,
  plainHeight: 106,
  plainPreviewHeight: 246,
  plainPreviewTop: 61,
  portWidth: 360,
  portTop: 83,
  portRowFirst: 93,
  portRow: 34,
  settingsLine: 29,
  noSettings: 5,
  imageArea: 156,
  imageHeight: 140,
  footWorkflow: 70,
  foot: 42,
  columnGap: 100,
  rowGap: 42,
  framePadX: 20,
  framePadTop: 36,
  framePadBottom: 20,
  frameMinWidth: 220,
  margin: 20,
  stackShift: 28,
  stackShifts: 3,
  stackBadge: 30,
  deckGridGap: 32,
  edgeLead: 24,
  edgeDrop: 21,
  edgeRowTop: 27,
  curveMinRun: 32,
});

function hasImageOutput(node) {
  return !!node.ports && node.ports.outputs.some((p) => p.kind === "artifact" && p.type.startsWith("image"));
}

// Whether the card draws an image area.
export function hasImageArea(node) {
  return !!node.preview || hasImageOutput(node);
}

// The end of a ported card's port area.
export function portAreaEnd(node) {
  const rows = Math.max(1, node.ports.inputs.length, node.ports.outputs.length);
  return GEOMETRY.portTop + GEOMETRY.portRow * rows;
}

// Card size and the top of its image area.
export function cardGeometry(node) {
  const g = GEOMETRY;
  if (!node.ports) {
    const preview = !!node.preview;
    return {
      width: g.plainWidth,
      height: preview ? g.plainPreviewHeight : g.plainHeight,
      imageTop: preview ? g.plainPreviewTop : null,
    };
  }
  const end = portAreaEnd(node);
  const afterSettings = end + (node.ports.settings.length > 0 ? g.settingsLine : g.noSettings);
  const image = hasImageArea(node);
  const height = afterSettings + (image ? g.imageArea : 0) + (node.kind === "workflow" ? g.footWorkflow : g.foot);
  return { width: g.portWidth, height, imageTop: image ? afterSettings + 8 : null };
}

function stackSize(width, height, n) {
  if (n < 2) return { width, height };
  const shift = GEOMETRY.stackShift * Math.min(n - 1, GEOMETRY.stackShifts);
  return { width: width + shift, height: height + shift + GEOMETRY.stackBadge };
}

// Places the graph; the layout report may be null.
export function placeGraph(graph, layout) {
  const g = GEOMETRY;
  const cells = layout && isObject(layout.cells) ? layout.cells : {};
  const order = new Map((layout && Array.isArray(layout.order) ? layout.order : []).map((id, i) => [id, i]));
  const rank = (item) => (order.has(item.source_id) ? order.get(item.source_id) : Number.MAX_SAFE_INTEGER);
  const frameIds = new Set(graph.frames.map((f) => f.id));
  const nodeFrame = new Map();
  for (const f of graph.frames) for (const id of f.nodes) nodeFrame.set(id, f.id);

  // Items of each container in projection order: its nodes, then its frames.
  const contents = new Map([["", []]]);
  for (const f of graph.frames) contents.set(f.id, []);
  for (const n of graph.nodes) contents.get(nodeFrame.get(n.id) ?? "").push({ type: "node", item: n });
  for (const f of graph.frames) contents.get(f.parent && frameIds.has(f.parent) ? f.parent : "").push({ type: "frame", item: f });

  const cards = [];
  const frames = [];
  const decks = [];
  const sizes = new Map();

  // Lays a container out at (0, 0); returns its content size and the relative positions of its items.
  function layoutContainer(containerId) {
    const groups = new Map();
    for (const entry of contents.get(containerId)) {
      const address = entry.item.address;
      if (!groups.has(address)) groups.set(address, []);
      groups.get(address).push(entry);
    }
    const list = [];
    let highest = -1;
    for (const [address, members] of groups) {
      const cell = cells[address];
      if (isObject(cell) && isWhole(cell.column, 0)) highest = Math.max(highest, cell.column);
    }
    let nextColumn = highest + 1;
    for (const [address, members] of groups) {
      let kept = members.filter((m) => m.item.state !== "absent");
      if (kept.length === 0) kept = [members[0]];
      kept.sort((a, b) => rank(a.item) - rank(b.item) || compareText(a.item.id, b.item.id));
      const boundary = kept[0].item.kind === "boundary" ? kept[0].item.side : null;
      const cell = cells[address];
      let column;
      let row;
      if (boundary) {
        column = null;
        row = 0;
      } else if (isObject(cell) && isWhole(cell.column, 0) && isWhole(cell.row, 0)) {
        column = cell.column;
        row = cell.row;
      } else {
        column = nextColumn++;
        row = 0;
      }
      for (const m of kept) if (m.type === "frame") sizes.set(m.item.id, frameSize(m.item.id));
      const itemSize = (m) => (m.type === "frame" ? sizes.get(m.item.id) : cardGeometry(m.item));
      const width = Math.max(...kept.map((m) => itemSize(m).width));
      const height = Math.max(...kept.map((m) => itemSize(m).height));
      list.push({ address, members: kept, boundary, column, row, size: stackSize(width, height, kept.length), itemSize });
    }
    const ordinary = list.filter((l) => !l.boundary).map((l) => l.column);
    const low = ordinary.length ? Math.min(...ordinary) : 0;
    const high = ordinary.length ? Math.max(...ordinary) : 0;
    for (const l of list) if (l.boundary) l.column = l.boundary === "input" ? low - 1 : high + 1;

    const columnWidth = new Map();
    const rowHeight = new Map();
    for (const l of list) {
      columnWidth.set(l.column, Math.max(columnWidth.get(l.column) ?? 0, l.size.width));
      rowHeight.set(l.row, Math.max(rowHeight.get(l.row) ?? 0, l.size.height));
    }
    const offsets = (sizesByKey, gap) => {
      const keys = [...sizesByKey.keys()].sort((a, b) => a - b);
      const at = new Map();
      let position = 0;
      for (const k of keys) {
        at.set(k, position);
        position += sizesByKey.get(k) + gap;
      }
      return { at, total: keys.length ? position - gap : 0 };
    };
    const columns = offsets(columnWidth, g.columnGap);
    const rows = offsets(rowHeight, g.rowGap);
    for (const l of list) {
      l.x = columns.at.get(l.column);
      l.y = rows.at.get(l.row);
    }
    return { width: columns.total, height: rows.total, list };
  }

  const laid = new Map();
  function frameSize(frameId) {
    const inner = layoutContainer(frameId);
    laid.set(frameId, inner);
    return {
      width: Math.max(g.frameMinWidth, inner.width + 2 * g.framePadX),
      height: inner.height + g.framePadTop + g.framePadBottom,
    };
  }

  // Gives absolute positions to a laid-out container whose content starts at (x0, y0).
  function position(containerId, inner, x0, y0) {
    for (const l of inner.list) {
      const stacked = l.members.length > 1;
      const x = x0 + l.x;
      const y = y0 + l.y;
      l.members.forEach((m, k) => {
        const shift = stacked ? g.stackShift * Math.min(k, g.stackShifts) : 0;
        const px = x + shift;
        const py = y + shift + (stacked ? g.stackBadge : 0);
        const size = l.itemSize(m);
        if (m.type === "node") {
          const geo = cardGeometry(m.item);
          cards.push({ node: m.item, x: px, y: py, width: geo.width, height: geo.height, imageTop: geo.imageTop, frame: containerId });
        } else {
          frames.push({ frame: m.item, x: px, y: py, width: size.width, height: size.height, container: containerId });
          position(m.item.id, laid.get(m.item.id), px + g.framePadX, py + g.framePadTop);
        }
      });
      if (stacked) {
        decks.push({
          id: `${containerId}|${l.address}`,
          address: l.address,
          frame: containerId,
          kind: l.members[0].type,
          members: l.members.map((m) => m.item.id),
          x,
          y,
          width: l.size.width,
          height: l.size.height,
        });
      }
    }
  }

  const top = layoutContainer("");
  position("", top, g.margin, g.margin);
  let width = 0;
  let height = 0;
  for (const c of [...cards, ...frames]) {
    width = Math.max(width, c.x + c.width);
    height = Math.max(height, c.y + c.height);
  }
  const placed = { cards, frames, decks, width: width + g.margin, height: height + g.margin, edges: [], errors: [] };
  const cardById = new Map(cards.map((c) => [c.node.id, c]));
  const deckOf = new Map();
  for (const d of decks) for (const id of d.members) deckOf.set(id, d.id);
  const index = new CardIndex(cards);
  for (const edge of graph.edges) {
    const source = cardById.get(edge.source);
    const target = cardById.get(edge.target);
    const path = connectionPath(edge, source, target);
    if (path.error) {
      placed.errors.push(path.error);
      continue;
    }
    // The cards of the ends' own stacks lie under their connections by the stack's nature.
    const ends = new Set([source, target]);
    const stacks = new Set([deckOf.get(source.node.id), deckOf.get(target.node.id)].filter(Boolean));
    const blocks = (card) => !ends.has(card) && !stacks.has(deckOf.get(card.node.id));
    const clear = clearPath(path, index, blocks);
    placed.edges.push({ edge, points: clear.points, d: clear.d });
  }
  return placed;
}

// The placed cards by the squares of a coarse grid they touch, to find what lies under a point or a line.
const INDEX_CELL = 512;

class CardIndex {
  constructor(cards) {
    this.cells = new Map();
    this.top = Math.min(0, ...cards.map((c) => c.y));
    this.bottom = Math.max(0, ...cards.map((c) => c.y + c.height));
    for (const c of cards)
      for (let i = Math.floor(c.x / INDEX_CELL); i <= Math.floor((c.x + c.width) / INDEX_CELL); i++)
        for (let j = Math.floor(c.y / INDEX_CELL); j <= Math.floor((c.y + c.height) / INDEX_CELL); j++) {
          const key = `${i},${j}`;
          if (!this.cells.has(key)) this.cells.set(key, []);
          this.cells.get(key).push(c);
        }
  }
  // The cards whose boxes meet the box from (x0, y0) to (x1, y1).
  within(x0, y0, x1, y1) {
    const found = new Set();
    for (let i = Math.floor(Math.min(x0, x1) / INDEX_CELL); i <= Math.floor(Math.max(x0, x1) / INDEX_CELL); i++)
      for (let j = Math.floor(Math.min(y0, y1) / INDEX_CELL); j <= Math.floor(Math.max(y0, y1) / INDEX_CELL); j++)
        for (const c of this.cells.get(`${i},${j}`) ?? []) if (meets(c, x0, y0, x1, y1)) found.add(c);
    return found;
  }
}

// Whether a card's box, less a margin, meets the box from (x0, y0) to (x1, y1).
function meets(card, x0, y0, x1, y1) {
  const m = 2;
  return Math.max(x0, x1) > card.x + m && Math.min(x0, x1) < card.x + card.width - m &&
    Math.max(y0, y1) > card.y + m && Math.min(y0, y1) < card.y + card.height - m;
}

function lineBlocked(index, blocks, a, b) {
  for (const c of index.within(a.x, a.y, b.x, b.y)) if (blocks(c)) return true;
  return false;
}

function curveBlocked(index, blocks, [p0, p1, p2, p3]) {
  const at = (t) => {
    const u = 1 - t;
    return {
      x: u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
      y: u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y,
    };
  };
  let last = p0;
  for (let k = 1; k <= 24; k++) {
    const next = at(k / 24);
    if (lineBlocked(index, blocks, last, next)) return true;
    last = next;
  }
  return false;
}

// A connection that would run under other cards takes, where there is one, the shortest way through
// the gaps between them: out of its source into the gap beside it, along a lane above or below the
// cards in its way, and into its target from the gap before it. Without one it keeps its path.
function clearPath(path, index, blocks) {
  const g = GEOMETRY;
  const pts = path.points;
  const curved = pts.length === 4;
  const blocked = curved ? curveBlocked(index, blocks, pts) : pts.slice(1).some((p, i) => lineBlocked(index, blocks, pts[i], p));
  if (!blocked) return path;
  const start = pts[0];
  const end = pts[pts.length - 1];
  const exits = [start.x + g.edgeLead, start.x + g.columnGap / 2];
  const entries = [end.x - g.edgeLead, end.x - g.columnGap / 2];
  const lanes = new Set([start.y, end.y]);
  for (const c of index.within(Math.min(start.x, end.x), index.top, Math.max(start.x, end.x), index.bottom)) {
    if (!blocks(c)) continue;
    lanes.add(Math.max(g.margin / 2, c.y - g.rowGap / 2));
    lanes.add(c.y + c.height + g.rowGap / 2);
  }
  let best = null;
  for (const xa of exits)
    for (const xb of entries)
      for (const y of lanes) {
        const route = [start, { x: xa, y: start.y }, { x: xa, y }, { x: xb, y }, { x: xb, y: end.y }, end];
        if (route.slice(1).some((p, i) => lineBlocked(index, blocks, route[i], p))) continue;
        let length = 0;
        for (let i = 1; i < route.length; i++) length += Math.abs(route[i].x - route[i - 1].x) + Math.abs(route[i].y - route[i - 1].y);
        if (best === null || length < best.length) best = { length, route };
      }
  if (best === null) return path;
  const points = best.route.filter((p, i, all) => i === 0 || p.x !== all[i - 1].x || p.y !== all[i - 1].y);
  return { points, d: roundedPath(points, g.edgeLead) };
}

// The y of a named port row of a placed card, or null.
function portRowY(card, side, name, factOnly) {
  const ports = card.node.ports ? card.node.ports[side] : [];
  const i = ports.findIndex((p) => p.name === name && (!factOnly || p.kind === "fact"));
  return i < 0 ? null : card.y + GEOMETRY.portRowFirst + GEOMETRY.portRow * i;
}

// The path of a connection between two placed cards.
export function connectionPath(edge, source, target) {
  const g = GEOMETRY;
  if (!source || !target) return { error: `Connection ${edge.id} refers to a missing named port.` };
  let startY;
  let endY;
  if (edge.kind === "data") {
    startY = portRowY(source, "outputs", edge.source_port, edge.source_kind === "fact");
    endY = portRowY(target, "inputs", edge.target_port, false);
    if (startY === null || endY === null) return { error: `Connection ${edge.id} refers to a missing named port.` };
  } else {
    startY = source.y + g.edgeRowTop;
    endY = target.y + g.edgeRowTop;
  }
  const start = { x: source.x + source.width, y: startY };
  const end = { x: target.x, y: endY };
  if (end.x - start.x > g.curveMinRun) {
    const half = (end.x - start.x) / 2;
    return {
      points: [start, { x: start.x + half, y: start.y }, { x: end.x - half, y: end.y }, end],
      d: `M ${start.x} ${start.y} C ${start.x + half} ${start.y} ${end.x - half} ${end.y} ${end.x} ${end.y}`,
    };
  }
  const below = Math.max(source.y + source.height, target.y + target.height) + g.edgeDrop;
  const points = [
    start,
    { x: start.x + g.edgeLead, y: start.y },
    { x: start.x + g.edgeLead, y: below },
    { x: end.x - g.edgeLead, y: below },
    { x: end.x - g.edgeLead, y: end.y },
    end,
  ];
  return { points, d: roundedPath(points, g.edgeLead) };
}

// A polyline with its corners rounded by quadratic curves of at most `radius`, and at most half of
// either segment at the corner.
export function roundedPath(points, radius) {
  const parts = [`M ${points[0].x} ${points[0].y}`];
  for (let i = 1; i < points.length - 1; i++) {
    const [a, b, c] = [points[i - 1], points[i], points[i + 1]];
    const before = Math.hypot(b.x - a.x, b.y - a.y);
    const after = Math.hypot(c.x - b.x, c.y - b.y);
    const r = Math.min(radius, before / 2, after / 2);
    if (r <= 0) {
      parts.push(`L ${b.x} ${b.y}`);
      continue;
    }
    const p = { x: b.x - ((b.x - a.x) / before) * r, y: b.y - ((b.y - a.y) / before) * r };
    const q = { x: b.x + ((c.x - b.x) / after) * r, y: b.y + ((c.y - b.y) / after) * r };
    parts.push(`L ${p.x} ${p.y}`, `Q ${b.x} ${b.y} ${q.x} ${q.y}`);
  }
  const last = points[points.length - 1];
  parts.push(`L ${last.x} ${last.y}`);
  return parts.join(" ");
}
