// The projection of a plan or run onto the canvas for one workflow scope: cards with named ports,
// connections of three kinds, nested workflows collapsed into cards, groups as frames.

const IMAGE_KINDS = ["image/png", "image/jpeg", "image/webp", "image/gif", "image/avif"];

// Aggregated state of the children of a workflow card or frame.
export function aggregateState(states, isRun) {
  if (states.length === 0) return "empty";
  const any = (s) => states.includes(s);
  const all = (...set) => states.every((s) => set.includes(s));
  if (!isRun) {
    for (const s of ["failed", "blocked", "unexpanded", "maybe", "planned"]) if (any(s)) return s;
    if (all("absent")) return "absent";
    if (all("done", "absent")) return "done";
    return "unknown";
  }
  for (const s of ["running", "waiting", "failed", "blocked", "cancelled", "interrupted"]) if (any(s)) return s;
  if (any("pending") || any("planned") || any("unexpanded")) return "pending";
  if (all("skipped", "absent")) return "skipped";
  if (all("succeeded", "cached", "skipped", "absent")) return "succeeded";
  return "unknown";
}

// The type text of a parameter's schema.
function paramType(schema) {
  if (!isObject(schema)) return "value";
  if (isText(schema.type)) return schema.type;
  if (Array.isArray(schema.type)) return schema.type.join(" | ");
  if (hasOwn(schema, "enum")) return "enum";
  return "value";
}

function sortPorts(list) {
  return list.sort((a, b) => compareText(a.name, b.name) || compareText(a.kind ?? "", b.kind ?? ""));
}

// The card ports of a node from its declared ports and the names its bindings target.
function nodePorts(declared, boundTargets) {
  if (!isObject(declared)) return null;
  const inputs = [];
  const outputs = [];
  const settings = [];
  for (const [name, type] of Object.entries(isObject(declared.inputs) ? declared.inputs : {}))
    inputs.push({ name, type: String(type), kind: "artifact" });
  for (const [name, type] of Object.entries(isObject(declared.outputs) ? declared.outputs : {}))
    outputs.push({ name, type: String(type), kind: "artifact" });
  for (const [name, schema] of Object.entries(isObject(declared.params) ? declared.params : {})) {
    if (boundTargets.has(name)) inputs.push({ name, type: paramType(schema), kind: "parameter" });
    else settings.push({ name, type: paramType(schema) });
  }
  return { inputs: sortPorts(inputs), outputs: sortPorts(outputs), settings: sortPorts(settings) };
}

// The card ports of a workflow scope's interface.
function scopePorts(scope) {
  const inputs = [];
  for (const [name, entry] of Object.entries(scope.ports.inputs)) {
    if (!isObject(entry)) {
      inputs.push({ name, type: "unknown", kind: "value" });
      continue;
    }
    let type;
    let kind;
    if (entry.type === "file" || entry.type === "files") {
      type = (isText(entry.kind) ? entry.kind : "file") + (entry.type === "files" ? "[]" : "");
      kind = "artifact";
    } else {
      type = isText(entry.type) ? entry.type : hasOwn(entry, "$ref") ? "reference" : "object";
      kind = ["string", "integer", "number", "boolean"].includes(entry.type) ? "parameter" : "value";
    }
    if (entry.optional === true) type += "?";
    inputs.push({ name, type, kind });
  }
  const outputs = scope.ports.outputs.map((name) => ({ name, type: "unknown", kind: "value" }));
  return { inputs: sortPorts(inputs), outputs: sortPorts(outputs), settings: [] };
}

// File digests named by an encoded value, in order: file markers, list items, collection values.
function fileDigests(value, out) {
  if (!isObject(value)) return out;
  if (hasOwn(value, "file")) {
    if (isObject(value.file) && isDigest(value.file.digest)) out.push(value.file.digest);
    else if (isDigest(value.file)) out.push(value.file);
    return out;
  }
  if (Array.isArray(value.list)) for (const item of value.list) fileDigests(item, out);
  else if (Array.isArray(value.collection))
    for (const pair of value.collection) if (Array.isArray(pair) && pair.length === 2) fileDigests(pair[1], out);
  return out;
}

function runPreview(node, artifacts, apiBase) {
  let preview = null;
  const seen = new Set();
  for (const [name, value] of Object.entries(isObject(node.outputs) ? node.outputs : {})) {
    for (const digest of fileDigests(value, [])) {
      const a = artifacts.get(digest);
      if (!a || !a.available || !IMAGE_KINDS.includes(a.kind) || a.url !== `${apiBase}/artifacts/${digest}`) continue;
      if (!preview) preview = { url: a.url, label: `${name}: ${a.name}` };
      seen.add(digest);
    }
  }
  if (preview) preview.count = seen.size;
  return preview;
}

function bindingTargets(...lists) {
  const targets = new Set();
  for (const list of lists) if (Array.isArray(list)) for (const b of list) targets.add(b.target_port);
  return targets;
}

// The nodes of the document before scopes, each with what the edges need.
function baseNodes(doc, isRun, apiBase) {
  const nodes = [];
  if (isRun) {
    const artifacts = new Map(doc.artifacts.map((a) => [a.digest, a]));
    for (const n of doc.nodes) {
      nodes.push({
        id: "instance:" + n.id,
        source_id: n.id,
        address: isText(n.step) ? n.step : n.path,
        take: n.take,
        key: n.key,
        title: n.title || n.path,
        subtitle: isText(n.uses) ? n.uses : "Type not recorded",
        // A step cut off by the run's end or a cancel did not fail by itself.
        state: n.interrupted === true ? "interrupted" : n.state,
        pending: false,
        started_at: n.started_at,
        waited_ms: n.waited_ms,
        waiting_for: n.waiting_for,
        waiting_since: n.waiting_since,
        preview: runPreview(n, artifacts, apiBase),
        ports: nodePorts(n.ports, bindingTargets(n.bindings, n.interface_bindings)),
        path: n.path,
        error: n.error,
        doc: n,
        bindings: Array.isArray(n.bindings) ? n.bindings : [],
        interface_bindings: Array.isArray(n.interface_bindings) ? n.interface_bindings : [],
        needs: Array.isArray(n.needs) ? n.needs : [],
        judges: isText(n.judges) ? n.judges : null,
        reads: n.reads,
        waiting_on: [],
      });
    }
    return nodes;
  }
  const steps = isObject(doc.steps) ? doc.steps : {};
  const types = isObject(doc.types) ? doc.types : {};
  for (const inst of doc.instances) {
    const step = steps[inst.step];
    const type = types[inst.uses];
    nodes.push({
      id: "instance:" + inst.id,
      source_id: inst.id,
      address: inst.step,
      take: inst.take,
      key: inst.key,
      title: isObject(step) && isText(step.title) && step.title ? step.title : inst.path,
      subtitle: isText(inst.uses) && inst.uses ? inst.uses : "Type not recorded",
      state: inst.state,
      pending: false,
      preview: null,
      ports: nodePorts(isObject(type) ? type.ports : null, bindingTargets(inst.bindings, inst.interface_bindings)),
      path: inst.path,
      error: isText(inst.reason) ? inst.reason : null,
      doc: inst,
      bindings: inst.bindings ?? [],
      interface_bindings: inst.interface_bindings ?? [],
      needs: inst.needs,
      judges: inst.judges,
      reads: inst.reads,
      waiting_on: inst.waiting_on,
    });
  }
  for (const p of doc.pending) {
    const repeat = pendingNode(p.path, p, `Up to ${p.max} items · phase ${p.phase}`);
    repeat.waiting_on = isTextList(p.waiting_on) ? p.waiting_on : [];
    nodes.push(repeat);
  }
  readThroughRepeats(nodes);
  return nodes;
}

// A step that reads the collection of a repeat still to be expanded waits on what the repeat waits on,
// and no binding of it names those steps: it reads the repeat, not them. Its dependency goes to the
// repeat, which connects to its own sources.
function readThroughRepeats(nodes) {
  const repeats = nodes.filter((n) => n.pending && n.waiting_on.length > 0);
  if (repeats.length === 0) return;
  for (const n of nodes) {
    if (n.pending) continue;
    const bound = new Set(n.bindings.map((b) => b.source));
    const unexplained = new Set(n.waiting_on.filter((id) => !bound.has(id)));
    const read = repeats.filter((r) => r.waiting_on.every((id) => unexplained.has(id)));
    if (read.length === 0) continue;
    const through = new Set(read.flatMap((r) => r.waiting_on));
    n.reads = [...n.reads.filter((id) => !through.has(id)), ...read.map((r) => r.path)];
    n.waiting_on = n.waiting_on.filter((id) => !through.has(id));
  }
}

function pendingNode(path, repeat, subtitle) {
  return {
    id: "pending:" + path,
    source_id: path,
    address: repeat && isText(repeat.step) ? repeat.step : path,
    title: path,
    subtitle,
    state: "unexpanded",
    pending: true,
    preview: null,
    ports: null,
    path,
    doc: repeat ?? { path },
    bindings: [],
    interface_bindings: [],
    needs: [],
    judges: null,
    reads: [],
    waiting_on: [],
  };
}

// Adds, once, a fact output port to each source a fact binding reads.
function addFactPorts(bindings, nodeOf) {
  for (const b of bindings) {
    if (b.source_kind !== "fact") continue;
    const source = nodeOf(b.source);
    if (!source || !source.ports) continue;
    if (source.ports.outputs.some((p) => p.name === b.source_port && p.kind === "fact")) continue;
    source.ports.outputs.push({ name: b.source_port, type: "fact", kind: "fact" });
    sortPorts(source.ports.outputs);
  }
}

function hasPort(node, side, name, kind) {
  return !!node.ports && node.ports[side].some((p) => p.name === name && (kind === undefined || p.kind === kind));
}

function dataEdgeId(source, sourceKind, sourcePort, target, targetPort) {
  return JSON.stringify(["data", source, sourceKind, sourcePort, target, targetPort]);
}

// Collects edges: one edge per kind and pair, its relations gathered.
class EdgeSet {
  constructor() {
    this.byKey = new Map();
  }
  data(source, target, sourceKind, sourcePort, targetPort) {
    const id = dataEdgeId(source, sourceKind, sourcePort, target, targetPort);
    if (this.byKey.has(id)) return;
    this.byKey.set(id, {
      id, source, target, kind: "data", kinds: ["reads"],
      source_port: sourcePort, target_port: targetPort, source_kind: sourceKind === "fact" ? "fact" : "output",
    });
  }
  relation(kind, source, target, relation) {
    const key = JSON.stringify([kind, source, target]);
    let edge = this.byKey.get(key);
    if (!edge) {
      edge = { id: key, source, target, kind, kinds: [] };
      this.byKey.set(key, edge);
    }
    if (!edge.kinds.includes(relation)) edge.kinds.push(relation);
  }
  find(kind, source, target) {
    return this.byKey.get(JSON.stringify([kind, source, target]));
  }
  hasData(source, target) {
    for (const e of this.byKey.values()) if (e.kind === "data" && e.source === source && e.target === target) return true;
    return false;
  }
  list() {
    return [...this.byKey.values()];
  }
}

function baseEdges(nodes) {
  const byInstance = new Map();
  const byPath = new Map();
  for (const n of nodes) {
    byPath.set(n.path, byPath.has(n.path) ? null : n);
    if (!n.pending) byInstance.set(n.source_id, n);
  }
  const refer = (name) => byInstance.get(name) ?? byPath.get(name) ?? null;
  const edges = new EdgeSet();
  for (const n of nodes) {
    for (const b of n.bindings) {
      const s = byInstance.get(b.source);
      if (!s || s === n) continue;
      if (!hasPort(s, "outputs", b.source_port, b.source_kind === "fact" ? "fact" : "artifact")) continue;
      if (!hasPort(n, "inputs", b.target_port)) continue;
      edges.data(s.id, n.id, b.source_kind, b.source_port, b.target_port);
    }
  }
  for (const n of nodes) {
    const control = (name, relation) => {
      const s = refer(name);
      if (s && s !== n) edges.relation("control", s.id, n.id, relation);
    };
    const dependency = (name, relation) => {
      const s = refer(name);
      if (!s || s === n) return;
      if (relation === "reads" && edges.hasData(s.id, n.id)) return;
      const c = edges.find("control", s.id, n.id);
      if (c) {
        if (!c.kinds.includes(relation)) c.kinds.push(relation);
      } else {
        edges.relation("dependency", s.id, n.id, relation);
      }
    };
    for (const name of n.needs) control(name, "needs");
    if (isText(n.judges)) control(n.judges, "judges");
    for (const name of n.reads) dependency(name, "reads");
    for (const name of n.waiting_on) dependency(name, "waiting");
  }
  return edges.list();
}

// Strips the working members the projection keeps on nodes.
function canvasNode(n) {
  const { bindings, interface_bindings, needs, judges, reads, waiting_on, ...rest } = n;
  return rest;
}

// Given the document, the current workflow scope (null for the top) and the page's API base.
export function projectGraph(doc, currentScope, apiBase) {
  const isRun = doc.kind === "zu-viewer-run-v1";
  const nodes = baseNodes(doc, isRun, apiBase);
  const scopes = Array.isArray(doc.scopes) ? doc.scopes : null;
  const runPending = new Map();
  if (isRun && Array.isArray(doc.pending)) for (const p of doc.pending) if (isObject(p) && isText(p.path)) runPending.set(p.path, p);
  if (isRun && scopes) {
    for (const s of scopes)
      for (const path of s.pending)
        if (!nodes.some((n) => n.pending && n.source_id === path))
          nodes.push(pendingNode(path, runPending.get(path), "Waiting for repeat expansion"));
  }
  const instanceNode = (id) => nodes.find((n) => !n.pending && n.source_id === id);
  for (const n of nodes) {
    addFactPorts(n.bindings, instanceNode);
    if (scopes) addFactPorts(n.interface_bindings, instanceNode);
  }
  const edges = baseEdges(nodes);
  if (!scopes) {
    return { nodes: nodes.map(canvasNode), edges, frames: [] };
  }
  return scopedGraph(doc, isRun, nodes, edges, scopes, currentScope ?? null, instanceNode);
}

function scopedGraph(doc, isRun, nodes, baseEdgeList, scopes, current, instanceNode) {
  const byId = new Map(scopes.map((s) => [s.id, s]));
  if (current !== null && !byId.has(current)) current = null;
  const scopeOf = new Map();
  for (const s of scopes) {
    for (const id of s.nodes) scopeOf.set("n:" + id, s.id);
    for (const path of s.pending) scopeOf.set("p:" + path, s.id);
  }
  const nodeScope = (n) => scopeOf.get((n.pending ? "p:" : "n:") + n.source_id) ?? null;
  // The scopes from `scope` up to, not including, `current`; null when the chain misses `current`.
  const chainBelow = (scope) => {
    const chain = [];
    for (let s = scope; s !== current; s = byId.get(s)?.parent ?? null) {
      if (s === null) return current === null ? chain : null;
      chain.push(s);
    }
    return chain;
  };
  // The workflow scopes directly below the current one (only groups between).
  const shownWorkflows = scopes.filter((s) => {
    if (s.kind !== "workflow") return false;
    const chain = chainBelow(s.id);
    return chain !== null && chain.length > 0 && chain.slice(1).every((id) => byId.get(id).kind === "group");
  });

  const shown = [];
  const visibleOf = new Map();
  const workflowNodes = new Map();
  const inside = (scopeId) => nodes.filter((n) => {
    for (let s = nodeScope(n); s !== null; s = byId.get(s)?.parent ?? null) if (s === scopeId) return true;
    return false;
  });
  const currentScope = current !== null ? byId.get(current) : null;
  if (currentScope && Object.keys(currentScope.ports.inputs).length > 0) {
    const ports = scopePorts(currentScope);
    shown.push({
      id: "boundary:input:" + current, source_id: current, kind: "boundary", side: "input",
      address: "boundary:input:" + current, title: "Workflow inputs", subtitle: currentScope.title || currentScope.path,
      state: "interface", pending: false, preview: null, ports: { inputs: [], outputs: ports.inputs, settings: [] },
    });
  }
  for (const s of shownWorkflows) {
    const children = inside(s.id);
    const steps = children.filter((n) => !n.pending);
    const failing = steps.filter((n) => n.state === "failed" || n.state === "blocked");
    const started = steps.map((n) => n.started_at).filter(isText).sort();
    const waiting = steps.filter((n) => n.state === "waiting");
    const routes = new Set(waiting.map((n) => n.waiting_for));
    const since = waiting.map((n) => n.waiting_since).filter(isText).sort();
    const card = {
      id: s.id, source_id: s.id, kind: "workflow", address: s.step, take: s.take, key: s.path,
      title: s.title || s.path, subtitle: isText(s.source) ? s.source : s.path,
      state: aggregateState(children.map((n) => n.state), isRun), pending: false, preview: null,
      ports: scopePorts(s), scope_id: s.id, path: s.path, child_count: steps.length, failure_count: failing.length,
      errors: failing.map((n) => ({ id: n.source_id, title: n.title, message: isText(n.error) ? n.error : "" })),
    };
    if (started.length) card.started_at = started[0];
    if (waiting.length && routes.size === 1 && isText([...routes][0])) card.waiting_for = [...routes][0];
    if (since.length) card.waiting_since = since[0];
    workflowNodes.set(s.id, card);
  }
  // A workflow card stands where its first step would, in document order.
  const placedCards = new Set();
  for (const n of nodes) {
    const chain = chainBelow(nodeScope(n));
    if (chain === null) continue;
    let outermost = null;
    for (const id of chain) if (byId.get(id).kind === "workflow") outermost = id;
    if (outermost === null) {
      shown.push(n);
      visibleOf.set(n.id, n.id);
    } else if (workflowNodes.has(outermost)) {
      visibleOf.set(n.id, outermost);
      if (!placedCards.has(outermost)) {
        placedCards.add(outermost);
        shown.push(workflowNodes.get(outermost));
      }
    }
  }
  for (const [id, card] of workflowNodes) if (!placedCards.has(id)) shown.push(card);
  if (currentScope && currentScope.ports.outputs.length > 0) {
    const ports = scopePorts(currentScope);
    shown.push({
      id: "boundary:output:" + current, source_id: current, kind: "boundary", side: "output",
      address: "boundary:output:" + current, title: "Workflow outputs", subtitle: currentScope.title || currentScope.path,
      state: "interface", pending: false, preview: null, ports: { inputs: ports.outputs, outputs: [], settings: [] },
    });
  }
  // Scope bindings that read facts add fact ports too.
  for (const s of scopes) {
    addFactPorts(s.input_bindings, instanceNode);
    addFactPorts(s.output_bindings, instanceNode);
  }

  const shownById = new Map(shown.map((n) => [n.id, n]));
  const edges = new EdgeSet();
  for (const e of baseEdgeList) {
    const source = visibleOf.get(e.source);
    const target = visibleOf.get(e.target);
    if (source === undefined || target === undefined || source === target) continue;
    const moved = source !== e.source || target !== e.target;
    const targetNode = shownById.get(target);
    const intoInterface = targetNode && !targetNode.kind && nodes.find((n) => n.id === target)?.interface_bindings.length > 0;
    if (e.kind === "data" && !moved && !intoInterface) edges.data(source, target, e.source_kind, e.source_port, e.target_port);
    else for (const r of e.kind === "data" ? ["reads"] : e.kinds) edges.relation(e.kind === "data" ? "dependency" : e.kind, source, target, r);
  }
  const interfaceSource = (b) => {
    if (b.source_kind === "scope_input")
      return b.source === current && currentScope ? shownById.get("boundary:input:" + current) : undefined;
    if (b.source_kind === "scope_output") return workflowNodes.get(b.source);
    const n = instanceNode(b.source);
    return n && visibleOf.get(n.id) === n.id ? n : undefined;
  };
  const addInterface = (b, target) => {
    const source = interfaceSource(b);
    if (!source || !target || source === target) return;
    const kind = b.source_kind === "fact" ? "fact" : b.source_kind === "output" ? "artifact" : undefined;
    if (!hasPort(source, "outputs", b.source_port, kind) || !hasPort(target, "inputs", b.target_port)) return;
    edges.data(source.id, target.id, b.source_kind, b.source_port, b.target_port);
  };
  for (const n of nodes) if (visibleOf.get(n.id) === n.id) for (const b of n.interface_bindings) addInterface(b, n);
  for (const [id, card] of workflowNodes) for (const b of byId.get(id).input_bindings) addInterface(b, card);
  if (currentScope)
    for (const b of currentScope.output_bindings) addInterface(b, shownById.get("boundary:output:" + current));
  const edgeList = edges.list().filter((e) => e.kind !== "dependency" || !edges.hasData(e.source, e.target));

  // Frames: the group scopes below the current workflow.
  const frameScopes = scopes.filter((s) => {
    if (s.kind !== "group") return false;
    const chain = chainBelow(s.id);
    return chain !== null && chain.length > 0 && chain.every((id) => byId.get(id).kind === "group");
  });
  const frames = frameScopes.map((s) => ({
    id: s.id, title: s.title || s.path, address: s.step, take: s.take, key: s.path,
    state: aggregateState(inside(s.id).map((n) => n.state), isRun), nodes: [],
    parent: s.parent !== null && s.parent !== current && byId.get(s.parent)?.kind === "group" ? s.parent : null,
  }));
  const frameById = new Map(frames.map((f) => [f.id, f]));
  for (const n of shown) {
    let scope = null;
    if (n.kind === "workflow") scope = byId.get(n.scope_id).parent;
    else if (!n.kind) scope = nodeScope(n);
    if (scope !== null && frameById.has(scope)) frameById.get(scope).nodes.push(n.id);
  }
  const holds = (f) => f.nodes.length > 0 || frames.some((c) => c.parent === f.id && holds(c));
  return {
    nodes: shown.map((n) => (n.bindings ? canvasNode(n) : n)),
    edges: edgeList,
    frames: frames.filter(holds),
  };
}

// The workflow scopes of a document for navigation: title and nearest enclosing workflow scope.
export function workflowScopes(doc) {
  if (!Array.isArray(doc.scopes)) return [];
  const byId = new Map(doc.scopes.map((s) => [s.id, s]));
  const nearestWorkflow = (id) => {
    for (let s = id; s !== null; s = byId.get(s)?.parent ?? null) if (byId.get(s)?.kind === "workflow") return s;
    return null;
  };
  return doc.scopes
    .filter((s) => s.kind === "workflow")
    .map((s) => ({ id: s.id, title: s.title || s.path, parent: nearestWorkflow(s.parent) }));
}

// Which workflow scope the canvas shows, the breadcrumbs to it and the selection of each scope.
export class ScopeNavigator {
  constructor() {
    this.scopes = new Map();
    this.rootTitle = "";
    this.current = null;
    this.selections = new Map();
  }
  // New scopes: the current scope falls back to its nearest ancestor that still exists.
  setScopes(scopes, rootTitle) {
    const old = this.scopes;
    this.scopes = new Map(scopes.map((s) => [s.id, s]));
    this.rootTitle = rootTitle;
    let c = this.current;
    while (c !== null && !this.scopes.has(c)) c = old.get(c)?.parent ?? null;
    this.current = c;
  }
  open(id) {
    const s = this.scopes.get(id);
    if (!s || s.parent !== this.current) return false;
    this.current = id;
    return true;
  }
  path() {
    const ids = [];
    for (let c = this.current; c !== null; c = this.scopes.get(c)?.parent ?? null) ids.unshift(c);
    return [null, ...ids];
  }
  goTo(id) {
    if (!this.path().includes(id)) return false;
    this.current = id;
    return true;
  }
  back() {
    const p = this.path();
    if (p.length < 2) return false;
    this.current = p[p.length - 2];
    return true;
  }
  remember(selection) {
    this.selections.set(this.current, selection);
  }
  snapshot() {
    return {
      current: this.current,
      breadcrumbs: this.path().map((id) => ({ id, title: id === null ? this.rootTitle : this.scopes.get(id).title })),
      selection: this.selections.get(this.current) ?? null,
    };
  }
}
