// Decks: the stacks of takes or items at one address, their badge, names, front card, window of shown
// cards, bookmark ticks and the grid of an opened deck.

function lastTake(member) {
  return Array.isArray(member.take) && member.take.length ? member.take[member.take.length - 1] : 1;
}

function keyOf(member) {
  return JSON.stringify(member.key ?? null);
}

function isFailedState(s) {
  return s === "failed" || s === "blocked";
}

// "2 takes · 1 failed", "3 items · 2 takes each", ...
export function deckBadgeText(members) {
  const byKey = new Map();
  for (const m of members) byKey.set(keyOf(m), (byKey.get(keyOf(m)) ?? 0) + 1);
  const parts = [];
  if (byKey.size > 1) {
    parts.push(countText(byKey.size, "item"));
    const counts = [...byKey.values()];
    const most = Math.max(...counts);
    if (most > 1) parts.push(counts.every((c) => c === most) ? `${most} takes each` : `up to ${most} takes`);
  } else {
    parts.push(countText(members.length, members.some((m) => lastTake(m) > 1) ? "take" : "item"));
  }
  const failed = members.filter((m) => isFailedState(m.state)).length;
  const waiting = members.filter((m) => m.state === "waiting").length;
  const skipped = members.filter((m) => m.state === "skipped").length;
  if (failed) parts.push(`${failed} failed`);
  if (waiting) parts.push(`${waiting} waiting`);
  if (skipped) parts.push(`${skipped} not run`);
  return parts.join(" · ");
}

export function deckBadgeWidth(text) {
  return Math.ceil(20 + 6.2 * Array.from(text).length);
}

// The names of the members: their titles when all differ, else their keys, with the take.
export function deckMemberNames(members) {
  const titles = members.map((m) => m.title);
  const distinct = new Set(titles).size === titles.length;
  const withTake = members.some((m) => lastTake(m) > 1);
  return members.map((m) => {
    const base = distinct ? m.title : m.key === null || m.key === undefined ? m.title : String(m.key);
    return withTake ? `${base} · take ${lastTake(m)}` : base;
  });
}

// The index of the card in front. `feedsOutside(member)` tells whether a take feeds a card outside.
export function deckFrontIndex(members, selectedId, feedsOutside = () => false) {
  const at = members.findIndex((m) => m.id === selectedId);
  if (at >= 0) return at;
  const lastIndex = (p) => {
    for (let i = members.length - 1; i >= 0; i--) if (p(members[i])) return i;
    return -1;
  };
  const firstIndex = (p) => members.findIndex(p);
  const takes = members.some((m) => lastTake(m) > 1);
  const candidates = [
    () => lastIndex((m) => isFailedState(m.state)),
    () => firstIndex((m) => m.state === "running"),
    () => firstIndex((m) => m.state === "waiting"),
    () => (takes ? lastIndex(feedsOutside) : -1),
    () => lastIndex((m) => ["succeeded", "cached", "done"].includes(m.state)),
    () => lastIndex((m) => !["planned", "maybe", "absent", "pending", "skipped", "unexpanded"].includes(m.state)),
  ];
  for (const c of candidates) {
    const i = c();
    if (i >= 0) return i;
  }
  return 0;
}

// The first of the (at most four) cards shown at rest: two before the front, kept within the deck.
export function deckWindowStart(count, front) {
  return Math.max(0, Math.min(front - 2, count - 4));
}

// Up to 16 ticks, each an even share of the members, coloured by the states in its share.
export function deckTicks(members, front) {
  const n = members.length;
  const count = Math.min(16, n);
  const ticks = [];
  for (let i = 0; i < count; i++) {
    const from = Math.floor((i * n) / count);
    const to = Math.floor(((i + 1) * n) / count);
    const share = members.slice(from, to);
    const states = share.map((m) => m.state);
    const tone = states.some(isFailedState)
      ? "failed"
      : states.some((s) => s === "running" || s === "waiting")
        ? "active"
        : states.some((s) => ["succeeded", "cached", "done"].includes(s))
          ? "done"
          : "idle";
    ticks.push({ from, to, tone, front: front >= from && front < to });
  }
  return ticks;
}

// Columns of an opened deck's grid; aspect is the canvas' width over its height.
export function deckGridColumns(n, aspect, cardWidth, cardHeight) {
  const a = Number.isFinite(aspect) && aspect > 0 ? aspect : 16 / 10;
  return Math.min(n, Math.max(1, Math.round(Math.sqrt((n * a * cardHeight) / cardWidth))));
}
