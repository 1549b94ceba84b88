// The project index: catalog entries grouped by workflow, newest first.

function stampParts(stamp) {
  const dot = stamp.indexOf(".");
  const z = stamp.length - 1;
  return dot < 0 ? [stamp.slice(0, z), ""] : [stamp.slice(0, dot), stamp.slice(dot + 1, z)];
}

// Compares two stamps: later first. Fractions compare padded with zeros on the right.
function compareStamps(a, b) {
  const [sa, fa] = stampParts(a);
  const [sb, fb] = stampParts(b);
  if (sa !== sb) return sa > sb ? -1 : 1;
  const width = Math.max(fa.length, fb.length);
  const pa = fa.padEnd(width, "0");
  const pb = fb.padEnd(width, "0");
  return pa === pb ? 0 : pa > pb ? -1 : 1;
}

function compareByTime(a, b) {
  const ha = isText(a.created_at);
  const hb = isText(b.created_at);
  if (ha !== hb) return ha ? -1 : 1;
  return ha ? compareStamps(a.created_at, b.created_at) : 0;
}

export function compareEntries(a, b) {
  return compareByTime(a, b) || compareText(a.kind, b.kind) || compareText(a.id, b.id);
}

// The groups of a checked catalog, in the order the page lists them.
export function catalogGroups(catalog) {
  const groups = new Map();
  for (const entry of catalog.entries) {
    const key = isObject(entry.workflow)
      ? JSON.stringify([catalog.project_id, entry.workflow.id, entry.workflow.source])
      : JSON.stringify([entry.kind, entry.id]);
    if (!groups.has(key)) groups.set(key, { key, runs: [], plans: [] });
    groups.get(key)[entry.kind === "run" ? "runs" : "plans"].push(entry);
  }
  const list = [...groups.values()].map((g) => {
    g.runs.sort(compareEntries);
    g.plans.sort(compareEntries);
    const from = g.runs.length ? g.runs : g.plans;
    g.primary = from[0];
    g.title = g.primary.title;
    g.workflow = isObject(g.primary.workflow) ? g.primary.workflow : null;
    g.latest_known = from.every((e) => isText(e.created_at));
    g.unfinished_runs = g.runs.filter((r) => r !== g.primary && (r.state === "running" || r.state === "unfinished"));
    return g;
  });
  for (const g of list) {
    g.show_source =
      g.workflow !== null &&
      list.some((o) => o !== g && (o.title === g.title || (o.workflow !== null && o.workflow.id === g.workflow.id)));
  }
  list.sort((a, b) => compareByTime(a.primary, b.primary) || compareText(a.title, b.title) || compareText(a.key, b.key));
  return list;
}

// "2 runs · 1 saved plan"
export function historySummary(group) {
  const parts = [];
  if (group.runs.length) parts.push(countText(group.runs.length, "run"));
  if (group.plans.length) parts.push(countText(group.plans.length, "saved plan"));
  return parts.join(" · ");
}

export function primaryLine(group) {
  if (group.primary.kind === "plan") return "Saved plan";
  return group.latest_known ? "Latest run" : "Run";
}

export function entryLabel(entry) {
  return isText(entry.name) ? entry.name : entry.id.slice(0, 12);
}
