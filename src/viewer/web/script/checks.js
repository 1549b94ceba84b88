// The checks every answer passes before the page uses it. Each returns { ok: true, value } with the
// value unchanged, or { ok: false, message } with the one sentence the banner shows.

const GRAPH_UNSUPPORTED = "This viewer does not support the returned graph format.";
const GRAPH_MISMATCH = "The graph response does not match zu-graph-v1.";
const RUN_UNSUPPORTED = "This viewer does not support the returned run format.";
const RUN_MALFORMED = "The run response is incomplete or malformed.";
const LAYOUT_MISMATCH = "The layout response does not match zu-layout-report-v1.";
const OBSERVATION_UNSUPPORTED = "This viewer does not support the returned observation format.";
const SNAPSHOT_MALFORMED = "The run snapshot is incomplete or malformed.";
const BATCH_MALFORMED = "The run event batch is incomplete or malformed.";
const CHANGES_MALFORMED = "The run changes are incomplete or malformed.";
const PROJECT_UNSUPPORTED = "This viewer does not support the returned project format.";
const PROJECT_MALFORMED = "The project response is incomplete or malformed.";
const PROJECT_INVALID_ENTRY = "The project response contains an invalid entry.";
const PROJECT_DUPLICATES = "The project response contains duplicate entries.";

const WORKFLOW_ID = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
const CAPABILITY = /^[a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*$/;
const ROUTE_TEXT = /^.+@[a-z0-9._-]+$/;
const BUILTIN_IDENTITY = /^zu\/[a-z0-9][a-z0-9._-]*@(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)$/;
const PROJECT_IDENTITY = /^[^./#][^#]*#[A-Za-z_][A-Za-z0-9_]*@(?:(?:0|[1-9][0-9]*)|source:[0-9a-f]{64})$/;
const PORT_TYPE = /^(?:image|audio|video|model|text|json|annotations|file)(?:\/[a-z0-9.+-]+)?(?:\[\]|\{\})?\??$/;
const TIME_STAMP = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?Z$/;
const RUN_NAME = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;
const INSTANCE_STATES = ["planned", "maybe", "absent", "blocked", "failed", "done"];
const MAX_PLAIN_DEPTH = 512;

function pass(value) {
  return { ok: true, value };
}
function refuse(message) {
  return { ok: false, message };
}

// YYYY-MM-DDTHH:MM:SS, an optional fraction and "Z", naming a real instant.
export function isTimeStamp(value) {
  if (typeof value !== "string") return false;
  const m = TIME_STAMP.exec(value);
  if (!m) return false;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, second, 0);
  return (
    d.getUTCFullYear() === year &&
    d.getUTCMonth() === month - 1 &&
    d.getUTCDate() === day &&
    d.getUTCHours() === hour &&
    d.getUTCMinutes() === minute &&
    d.getUTCSeconds() === second
  );
}

// A relative path whose "/"-separated parts are none of empty, "." and "..".
function isRelativePath(value) {
  return isNonEmptyText(value) && value.split("/").every((part) => part !== "" && part !== "." && part !== "..");
}

function isPlainValue(value, depth) {
  if (depth > MAX_PLAIN_DEPTH) return false;
  if (value === null || typeof value === "string" || typeof value === "boolean") return true;
  if (typeof value === "number") return Number.isFinite(value);
  if (Array.isArray(value)) return value.every((item) => isPlainValue(item, depth + 1));
  if (!isObject(value)) return false;
  const keys = Object.keys(value);
  if (keys.length === 1 && keys[0] === "pending") return isDistinctTextList(value.pending);
  return keys.every((key) => isPlainValue(value[key], depth + 1));
}

function isPlainObject(value) {
  return isObject(value) && Object.keys(value).every((key) => isPlainValue(value[key], 0));
}

// A binding list (interface = false) or an interface binding list.
function isBindingList(value, interfaceKinds) {
  if (!Array.isArray(value)) return false;
  const seen = new Set();
  for (const b of value) {
    if (!hasExactly(b, ["source", "target_port", "source_kind", "source_port"])) return false;
    if (!isNonEmptyText(b.source) || !isText(b.target_port) || !IDENTIFIER.test(b.target_port)) return false;
    if (!isText(b.source_port)) return false;
    const identified = interfaceKinds ? ["output", "scope_input", "scope_output"] : ["output"];
    if (identified.includes(b.source_kind)) {
      if (!IDENTIFIER.test(b.source_port)) return false;
    } else if (b.source_kind !== "fact") {
      return false;
    }
    const key = JSON.stringify([b.source, b.target_port, b.source_kind, b.source_port]);
    if (seen.has(key)) return false;
    seen.add(key);
  }
  return true;
}

function isPorts(value) {
  if (!hasExactly(value, ["inputs", "outputs", "params"])) return false;
  const typed = (side) =>
    isObject(side) && Object.entries(side).every(([name, type]) => IDENTIFIER.test(name) && isText(type) && PORT_TYPE.test(type));
  return (
    typed(value.inputs) &&
    typed(value.outputs) &&
    isObject(value.params) &&
    Object.entries(value.params).every(([name, schema]) => IDENTIFIER.test(name) && isObject(schema))
  );
}

function isPrice(value) {
  return hasExactly(value, ["low_usd", "high_usd"]) && [value.low_usd, value.high_usd].every((n) => isFiniteNumber(n) && n >= 0);
}

function isInstance(value) {
  const required = [
    "id", "path", "step", "take", "uses", "type", "with", "routes", "state", "identity", "phase", "key",
    "judges", "judged_by", "waiting_on", "needs", "reads", "price",
  ];
  if (!hasExactly(value, required, ["view", "reason", "bindings", "interface_bindings"])) return false;
  const v = value;
  if (![v.id, v.path, v.step, v.uses].every(isText)) return false;
  if (!Array.isArray(v.take) || v.take.length === 0 || !v.take.every((t) => isWhole(t, 1))) return false;
  if (v.type !== null && !isText(v.type)) return false;
  if (!isPlainObject(v.with)) return false;
  if (!isObject(v.routes)) return false;
  for (const [capability, entry] of Object.entries(v.routes)) {
    if (!CAPABILITY.test(capability) || !hasExactly(entry, ["route", "fingerprint"])) return false;
    if (!isText(entry.route) || !ROUTE_TEXT.test(entry.route) || !isDigest(entry.fingerprint)) return false;
  }
  if (!INSTANCE_STATES.includes(v.state)) return false;
  if (v.identity !== null && !isDigest(v.identity)) return false;
  if (!isWhole(v.phase, 1)) return false;
  if (v.key !== null && !isText(v.key)) return false;
  if (v.judges !== null && !isText(v.judges)) return false;
  if (![v.judged_by, v.waiting_on, v.needs, v.reads].every(isTextList)) return false;
  if (!isPrice(v.price)) return false;
  if (hasOwn(v, "reason") && !isText(v.reason)) return false;
  if (hasOwn(v, "view") && !isText(v.view) && typeof v.view !== "boolean") return false;
  if (hasOwn(v, "bindings") && !isBindingList(v.bindings, false)) return false;
  if (hasOwn(v, "interface_bindings") && !isBindingList(v.interface_bindings, true)) return false;
  return true;
}

function isPendingRepeat(value) {
  if (!hasExactly(value, ["path", "max", "phase", "high_usd"], ["step", "waiting_on"])) return false;
  if (!isText(value.path) || !isWhole(value.max, 1) || !isWhole(value.phase, 1)) return false;
  if (!isFiniteNumber(value.high_usd) || value.high_usd < 0) return false;
  if (hasOwn(value, "step") && !isText(value.step)) return false;
  if (hasOwn(value, "waiting_on") && !isDistinctTextList(value.waiting_on)) return false;
  return true;
}

function isEstimate(value) {
  if (!hasExactly(value, ["low_usd", "high_usd", "ceiling_usd"])) return false;
  const money = (n) => isFiniteNumber(n) && n >= 0;
  return money(value.low_usd) && money(value.high_usd) && (value.ceiling_usd === null || money(value.ceiling_usd));
}

function isDigestMap(value) {
  return isObject(value) && Object.entries(value).every(([path, digest]) => isRelativePath(path) && isDigest(digest));
}

function isTypeEntry(value) {
  if (!hasExactly(value, ["identity"], ["source", "ports"]) || !isText(value.identity)) return false;
  if (BUILTIN_IDENTITY.test(value.identity)) {
    if (hasOwn(value, "source")) return false;
  } else if (PROJECT_IDENTITY.test(value.identity)) {
    const s = value.source;
    if (!hasExactly(s, ["files", "resources"]) || !isDigestMap(s.files) || Object.keys(s.files).length === 0) return false;
    if (!isDigestMap(s.resources)) return false;
  } else {
    return false;
  }
  return !hasOwn(value, "ports") || isPorts(value.ports);
}

function isStepEntry(value) {
  if (!hasExactly(value, [], ["title", "description", "uses", "view", "order"])) return false;
  for (const key of ["title", "description", "uses"])
    if (hasOwn(value, key) && value[key] !== null && !isText(value[key])) return false;
  if (hasOwn(value, "view") && !isText(value.view) && typeof value.view !== "boolean") return false;
  if (hasOwn(value, "order") && !isWhole(value.order, 0)) return false;
  return true;
}

function isScope(value) {
  const members = [
    "id", "parent", "kind", "path", "step", "take", "title", "source", "ports", "input_bindings",
    "output_bindings", "nodes", "pending",
  ];
  if (!hasExactly(value, members)) return false;
  const s = value;
  if (!isText(s.id) || !s.id.startsWith("scope:") || s.id.indexOf("#", 6) < 0) return false;
  if (s.parent !== null && !isNonEmptyText(s.parent)) return false;
  if (s.kind !== "group" && s.kind !== "workflow") return false;
  if (!isNonEmptyText(s.path) || !isNonEmptyText(s.step)) return false;
  if (!Array.isArray(s.take) || !s.take.every((t) => isWhole(t, 1))) return false;
  if (!isText(s.title) || (s.source !== null && !isText(s.source))) return false;
  if (!hasExactly(s.ports, ["inputs", "outputs"]) || !isObject(s.ports.inputs)) return false;
  if (!Object.keys(s.ports.inputs).every((name) => IDENTIFIER.test(name))) return false;
  if (!isDistinctTextList(s.ports.outputs) || !s.ports.outputs.every((name) => IDENTIFIER.test(name))) return false;
  if (!isBindingList(s.input_bindings, true) || !isBindingList(s.output_bindings, true)) return false;
  return isDistinctTextList(s.nodes) && isDistinctTextList(s.pending);
}

function isScopeList(value) {
  if (!Array.isArray(value) || !value.every(isScope)) return false;
  const byId = new Map();
  for (const s of value) {
    if (byId.has(s.id)) return false;
    byId.set(s.id, s);
  }
  const nodeOwners = new Set();
  const pendingOwners = new Set();
  for (const s of value) {
    for (const n of s.nodes) {
      if (nodeOwners.has(n)) return false;
      nodeOwners.add(n);
    }
    for (const p of s.pending) {
      if (pendingOwners.has(p)) return false;
      pendingOwners.add(p);
    }
    const visited = new Set();
    for (let current = s; current !== undefined; ) {
      if (visited.has(current.id)) return false;
      visited.add(current.id);
      if (current.parent === null) break;
      current = byId.get(current.parent);
      if (current === undefined) return false;
    }
  }
  return true;
}

function isPlanBody(plan) {
  const optional = ["problems", "plan", "inputs", "stand_in", "takes_file", "view_origins", "steps", "types", "scopes"];
  if (!hasExactly(plan, ["kind", "workflow", "instances", "pending", "estimate"], optional)) return false;
  const w = plan.workflow;
  if (!hasExactly(w, ["id", "title"], ["description", "file"])) return false;
  if (!isText(w.id) || w.id.length > 96 || !WORKFLOW_ID.test(w.id) || !isText(w.title)) return false;
  if ((hasOwn(w, "description") && !isText(w.description)) || (hasOwn(w, "file") && !isText(w.file))) return false;
  if (!Array.isArray(plan.instances) || !plan.instances.every(isInstance)) return false;
  if (new Set(plan.instances.map((i) => i.id)).size !== plan.instances.length) return false;
  if (!Array.isArray(plan.pending) || !plan.pending.every(isPendingRepeat)) return false;
  if (new Set(plan.pending.map((p) => p.path)).size !== plan.pending.length) return false;
  if (!isEstimate(plan.estimate)) return false;
  if (hasOwn(plan, "problems")) {
    const ok = Array.isArray(plan.problems) &&
      plan.problems.every((p) => hasExactly(p, ["where", "message"]) && isText(p.where) && isText(p.message));
    if (!ok) return false;
  }
  if (hasOwn(plan, "plan") && !isDigest(plan.plan)) return false;
  if (hasOwn(plan, "inputs") && !isObject(plan.inputs)) return false;
  if (hasOwn(plan, "stand_in") && plan.stand_in !== true) return false;
  if (hasOwn(plan, "takes_file") && !isRelativePath(plan.takes_file)) return false;
  if (hasOwn(plan, "view_origins") && !isTextList(plan.view_origins)) return false;
  if (hasOwn(plan, "steps") && !(isObject(plan.steps) && Object.values(plan.steps).every(isStepEntry))) return false;
  if (hasOwn(plan, "types")) {
    if (!isObject(plan.types)) return false;
    if (!Object.entries(plan.types).every(([key, entry]) => key.length > 0 && isTypeEntry(entry))) return false;
  }
  if (hasOwn(plan, "scopes") && !isScopeList(plan.scopes)) return false;
  return true;
}

export function checkPlan(value) {
  if (!isObject(value) || value.kind !== "zu-graph-v1") return refuse(GRAPH_UNSUPPORTED);
  return isPlanBody(value) ? pass(value) : refuse(GRAPH_MISMATCH);
}

function isRunNode(n) {
  if (!isObject(n)) return false;
  if (![n.id, n.path, n.title, n.state].every(isText)) return false;
  if (n.uses !== null && !isText(n.uses)) return false;
  if (hasOwn(n, "step") && !isText(n.step)) return false;
  if (hasOwn(n, "interrupted") && typeof n.interrupted !== "boolean") return false;
  if (!isTextList(n.reads) || !isObject(n.with) || !isObject(n.outputs)) return false;
  if ((n.cache !== null && !isText(n.cache)) || (n.error !== null && !isText(n.error))) return false;
  if (n.duration_ms !== null && !isFiniteNumber(n.duration_ms)) return false;
  if (hasOwn(n, "started_at") && !isTimeStamp(n.started_at)) return false;
  if (hasOwn(n, "waiting_since") && !isTimeStamp(n.waiting_since)) return false;
  if (hasOwn(n, "waiting_for") && !isText(n.waiting_for)) return false;
  if (hasOwn(n, "waited_ms") && !isWhole(n.waited_ms, 0)) return false;
  if (hasOwn(n, "ports") && !isPorts(n.ports)) return false;
  if (hasOwn(n, "bindings") && !isBindingList(n.bindings, false)) return false;
  if (hasOwn(n, "needs") && !isTextList(n.needs)) return false;
  if (hasOwn(n, "judges") && n.judges !== null && !isText(n.judges)) return false;
  if (hasOwn(n, "interface_bindings") && !isBindingList(n.interface_bindings, true)) return false;
  return true;
}

function isArtifact(a, apiBase) {
  if (!isObject(a) || !isDigest(a.digest) || !isText(a.kind) || !isText(a.name)) return false;
  if (!isFiniteNumber(a.size) || a.size < 0 || typeof a.available !== "boolean") return false;
  return a.url === null || a.url === `${apiBase}/artifacts/${a.digest}`;
}

function isRunBody(run, apiBase) {
  const w = run.workflow;
  if (!isObject(w) || !isText(w.id) || !isText(w.title)) return false;
  if (hasOwn(w, "description") && !isText(w.description)) return false;
  if (!isText(run.run_name) || !isText(run.state) || typeof run.stand_in !== "boolean") return false;
  if (!hasOwn(run, "charged_usd") || (run.charged_usd !== null && !isFiniteNumber(run.charged_usd))) return false;
  if (hasOwn(run, "elapsed_ms") && !(isFiniteNumber(run.elapsed_ms) && run.elapsed_ms >= 0)) return false;
  if (hasOwn(run, "recorded_at") && !isTimeStamp(run.recorded_at)) return false;
  if (!hasOwn(run, "estimate")) return false;
  const e = run.estimate;
  if (e !== null && !(isObject(e) && isFiniteNumber(e.low_usd) && isFiniteNumber(e.high_usd))) return false;
  if (!isObject(run.inputs) || !isObject(run.outputs)) return false;
  if (!Array.isArray(run.nodes) || !run.nodes.every(isRunNode)) return false;
  if (!Array.isArray(run.artifacts) || !run.artifacts.every((a) => isArtifact(a, apiBase))) return false;
  if (!isTextList(run.warnings)) return false;
  if (hasOwn(run, "scopes") && !isScopeList(run.scopes)) return false;
  return true;
}

export function checkRun(value, apiBase) {
  if (!isObject(value) || value.kind !== "zu-viewer-run-v1") return refuse(RUN_UNSUPPORTED);
  return isRunBody(value, apiBase) ? pass(value) : refuse(RUN_MALFORMED);
}

// "<api_base>/view": an object of kind zu-graph-v1 is a plan, anything else a run.
export function checkView(value, apiBase) {
  return isObject(value) && value.kind === "zu-graph-v1" ? checkPlan(value) : checkRun(value, apiBase);
}

export function checkLayout(value) {
  const ok =
    isObject(value) &&
    value.kind === "zu-layout-report-v1" &&
    ["file", "revision", "cursor"].every((key) => hasOwn(value, key) && (value[key] === null || isText(value[key]))) &&
    ["applied", "none", "refused"].includes(value.state) &&
    Array.isArray(value.diagnostics) &&
    value.diagnostics.every((d) => isObject(d) && isText(d.code) && isText(d.message)) &&
    isObject(value.cells) &&
    Object.values(value.cells).every(
      (c) => isObject(c) && isWhole(c.column, 0) && isWhole(c.row, 0) && (c.source === "automatic" || c.source === "authored"),
    ) &&
    isTextList(value.order);
  return ok ? pass(value) : refuse(LAYOUT_MISMATCH);
}

function isEventLine(value) {
  return (
    isObject(value) &&
    value.kind === "zu-run-events-v1" &&
    isNonEmptyText(value.event) &&
    isNonEmptyText(value.invocation_id) &&
    isDigest(value.plan) &&
    isWhole(value.offset_ms, 0)
  );
}

export function checkSnapshot(value, apiBase) {
  if (!isObject(value) || value.kind !== "zu-run-snapshot-v1") return refuse(OBSERVATION_UNSUPPORTED);
  if (!isNonEmptyText(value.cursor) || !Array.isArray(value.events) || !value.events.every(isEventLine))
    return refuse(SNAPSHOT_MALFORMED);
  const plan = checkPlan(value.plan);
  if (!plan.ok) return plan;
  const view = checkRun(value.view, apiBase);
  if (!view.ok) return view;
  if (hasOwn(value, "layout")) {
    const layout = checkLayout(value.layout);
    if (!layout.ok) return layout;
  }
  return pass(value);
}

export function checkEventBatch(value) {
  if (!isObject(value) || value.kind !== "zu-run-event-batch-v1") return refuse(OBSERVATION_UNSUPPORTED);
  const ok =
    isNonEmptyText(value.cursor) &&
    Array.isArray(value.events) &&
    value.events.every(isEventLine) &&
    typeof value.has_more === "boolean";
  return ok ? pass(value) : refuse(BATCH_MALFORMED);
}

// What changed in a run after a cursor: its events and, when they changed what is shown, the run
// (whole, or only the steps they name with the files of those steps).
export function checkChanges(value, apiBase) {
  if (!isObject(value) || value.kind !== "zu-viewer-run-changes-v1") return refuse(OBSERVATION_UNSUPPORTED);
  const ok =
    isNonEmptyText(value.cursor) &&
    Array.isArray(value.events) &&
    value.events.every(isEventLine) &&
    typeof value.whole === "boolean" &&
    hasOwn(value, "view") &&
    (value.view !== null || !value.whole);
  if (!ok) return refuse(CHANGES_MALFORMED);
  if (value.view === null) return pass(value);
  const view = checkRun(value.view, apiBase);
  return view.ok ? pass(value) : view;
}

// The observation error document of a failed request, or null when the body is not one.
export function readObservationError(value) {
  if (!isObject(value) || value.kind !== "zu-run-observation-error-v1") return null;
  if (!isText(value.code) || !isText(value.message)) return null;
  return { code: value.code, message: value.message };
}

function hasControl(text, alsoBackslash) {
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 32 || c === 127 || (alsoBackslash && ch === "\\")) return true;
  }
  return false;
}

function isPortableSource(source) {
  if (!isNonEmptyText(source) || hasControl(source, true)) return false;
  if (source.startsWith("/") || /^[A-Za-z]:/.test(source) || source.startsWith("file:")) return false;
  return !/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(source);
}

function isCatalogEntry(entry, projectId) {
  if (!isObject(entry)) return false;
  if (!isDigest(entry.id) || (entry.kind !== "run" && entry.kind !== "plan")) return false;
  if (!isText(entry.title) || !isText(entry.state)) return false;
  if (entry.url !== entryPageAddress(projectId, entry.kind, entry.id)) return false;
  if (hasOwn(entry, "workflow")) {
    const w = entry.workflow;
    if (!isObject(w)) return false;
    if (!isNonEmptyText(w.id) || hasControl(w.id, false) || !isPortableSource(w.source)) return false;
  }
  if (hasOwn(entry, "created_at") && !isTimeStamp(entry.created_at)) return false;
  if (hasOwn(entry, "name") && (entry.kind !== "run" || !isText(entry.name) || !RUN_NAME.test(entry.name))) return false;
  return true;
}

export function checkCatalog(value) {
  if (!isObject(value) || value.kind !== "zu-service-index-v1") return refuse(PROJECT_UNSUPPORTED);
  if (!isDigest(value.project_id) || !isText(value.title) || !Array.isArray(value.entries)) return refuse(PROJECT_MALFORMED);
  const seen = new Set();
  for (const entry of value.entries) {
    if (!isCatalogEntry(entry, value.project_id)) return refuse(PROJECT_INVALID_ENTRY);
    const key = entry.kind + " " + entry.id;
    if (seen.has(key)) return refuse(PROJECT_DUPLICATES);
    seen.add(key);
  }
  return pass(value);
}
