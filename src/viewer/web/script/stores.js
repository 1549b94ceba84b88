// The loaders: what the page shows and how it stays current. Each keeps at most one request and one
// timer; a newer request aborts the older one, whose answer then changes nothing. fetch and the timers
// come from the options, so tests drive them on a fake clock.

function environment(options = {}) {
  return {
    fetch: options.fetch ?? ((url, init) => ownerFetch(url, init)),
    setTimeout: options.setTimeout ?? ((f, ms) => globalThis.setTimeout(f, ms)),
    clearTimeout: options.clearTimeout ?? ((t) => globalThis.clearTimeout(t)),
  };
}

// A failure whose message the banner shows; null asks for the loader's default sentence.
class LoadFailure {
  constructor(message) {
    this.message = message;
  }
}

// A failed observation request answered with an observation error document.
class ObservationFailure extends LoadFailure {
  constructor(code, message, status) {
    super(message);
    this.code = code;
    this.status = status;
  }
  get wantsSnapshot() {
    return this.status === 409 && (this.code === "invalid_cursor" || this.code === "run_changed");
  }
}

function messageOf(failure) {
  return failure instanceof LoadFailure && isText(failure.message) ? failure.message : null;
}

// The answer's JSON with the length of its text and its entity tag.
async function readAnswer(response) {
  try {
    const text = await response.text();
    return { value: JSON.parse(text), length: text.length, tag: response.headers?.get("etag") ?? null };
  } catch {
    throw new LoadFailure(null);
  }
}

// GET with "no-store", with the length of the text read and the answer's entity tag: { value, length,
// tag }; a failure status becomes `statusText(status)`. Given the tag of what the page has, the server
// may answer that nothing changed: null then.
async function requestJsonText(env, url, signal, statusText, tag = null) {
  const init = { cache: "no-store", signal };
  if (tag !== null) init.headers = { "if-none-match": tag };
  const response = await env.fetch(url, init);
  if (tag !== null && response.status === 304) return null;
  if (!response.ok) throw new LoadFailure(statusText(response.status));
  return readAnswer(response);
}

async function requestJson(env, url, signal, statusText) {
  return (await requestJsonText(env, url, signal, statusText)).value;
}

// An observation request: { value, length, tag } as for requestJsonText, or its refusal.
async function requestObservationText(env, url, signal) {
  const response = await env.fetch(url, { cache: "no-store", signal });
  if (!response.ok) {
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    const error = readObservationError(body);
    if (error) throw new ObservationFailure(error.code, error.message, response.status);
    throw new LoadFailure(`The run could not be observed (HTTP ${response.status}).`);
  }
  return readAnswer(response);
}

class Store {
  constructor(options) {
    this.env = environment(options);
    this.listeners = new Set();
    this.timer = null;
    this.controller = null;
    this.active = false;
    this.failures = 0;
  }
  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  set(changes) {
    this.state = { ...this.state, ...changes };
    for (const l of [...this.listeners]) l(this.state);
  }
  begin() {
    if (this.controller) this.controller.abort();
    this.controller = new AbortController();
    return this.controller;
  }
  cancelTimer() {
    if (this.timer !== null) this.env.clearTimeout(this.timer);
    this.timer = null;
  }
  schedule(ms, task) {
    this.cancelTimer();
    this.timer = this.env.setTimeout(() => {
      this.timer = null;
      task();
    }, ms);
  }
  dispose() {
    this.active = false;
    this.cancelTimer();
    if (this.controller) this.controller.abort();
    this.controller = null;
  }
}

const PROJECT_FOR_WORKFLOW = "The server returned a project for a workflow address.";
const OTHER_ENTRY_KIND = "The server returned a different kind of workflow entry.";
const OTHER_PROJECT = "A different project now owns this address. Reload to open that project.";

// Decides what the page shows: the project index (reloaded every 2 s while shown) or a viewer page.
export class RouteStore extends Store {
  constructor(path, options) {
    super(options);
    this.route = parsePageRoute(path);
    this.state = { status: "loading", catalog: null, viewKind: null, loading: true, error: null };
  }

  refresh() {
    this.active = true;
    return this.load(true);
  }

  async load(showLoading) {
    if (this.route.error) {
      this.set({ loading: false, error: this.route.error });
      return;
    }
    this.cancelTimer();
    const controller = this.begin();
    if (showLoading) this.set({ loading: true });
    const catalogShown = this.state.catalog !== null;
    const url = catalogShown ? "/api/catalog" : `${this.route.api_base}/view`;
    // An entry's address says it shows a run or a plan, whose page needs the layout too: asked for
    // beside the view rather than after it, and handed to the viewer page.
    const asked = requestJsonText(this.env, url, controller.signal, (s) => `ZU could not be read (HTTP ${s}).`);
    const ahead = !catalogShown && this.route.kind !== "root" ? this.layoutAhead() : null;
    try {
      const read = await asked;
      if (controller.signal.aborted) {
        ahead?.abort();
        return;
      }
      this.accept(read.value, catalogShown, ahead, read.tag);
      this.failures = 0;
    } catch (failure) {
      ahead?.abort();
      if (controller.signal.aborted) return;
      this.failures += 1;
      this.set({ error: messageOf(failure) ?? "The ZU project could not be loaded." });
    }
    this.set({ loading: false });
    if (this.active && this.state.catalog !== null)
      this.schedule(2000 * 2 ** Math.min(this.failures, 2), () => this.load(false));
  }

  // The layout request of an entry's page, started now: its answer (null on any failure) and its abort.
  layoutAhead() {
    const controller = new AbortController();
    const answer = requestJson(this.env, `${this.route.api_base}/layout`, controller.signal, () => null).catch(() => null);
    return { answer, abort: () => controller.abort() };
  }

  accept(body, catalogShown, ahead = null, tag = null) {
    if (catalogShown || (isObject(body) && body.kind === "zu-service-index-v1")) {
      if (!catalogShown && this.route.kind !== "root") throw new LoadFailure(PROJECT_FOR_WORKFLOW);
      const checked = checkCatalog(body);
      if (!checked.ok) throw new LoadFailure(checked.message);
      const shown = this.state.catalog;
      if (shown && shown.project_id !== body.project_id) throw new LoadFailure(OTHER_PROJECT);
      const same = shown && JSON.stringify(shown) === JSON.stringify(body);
      this.set({ status: "catalog", catalog: same ? shown : body, error: null });
      return;
    }
    const checked = checkView(body, this.route.api_base);
    if (!checked.ok) throw new LoadFailure(checked.message);
    const isPlan = body.kind === "zu-graph-v1";
    if ((this.route.kind === "plan" && !isPlan) || (this.route.kind === "run" && isPlan)) throw new LoadFailure(OTHER_ENTRY_KIND);
    // Kept for the viewer page, which then need not ask for the same document again.
    this.set({ status: "viewer", viewKind: isPlan ? "plan" : "run", error: null, view: body, viewTag: tag, layoutAhead: ahead });
  }
}

// The cancel mark after the events, from the mark before them: the latest invocation and whether a
// cancel of it is still pending. Folding the same events twice gives the same mark, so a batch read
// again after a failed view read changes nothing.
export function foldCancel(mark, events) {
  let { invocation, flag } = mark;
  for (const e of events) {
    if (e.event === "run_started") {
      invocation = e.invocation_id;
      flag = false;
    } else if (invocation !== null && e.invocation_id === invocation) {
      if (e.event === "cancel_requested") flag = true;
      else if (e.event === "run_finished" || e.event === "run_cancelled") flag = false;
    }
  }
  return { invocation, flag };
}

const NO_CANCEL = { invocation: null, flag: false };

// Whether a cancel of the latest invocation is still pending in the snapshot's events.
export function isCancelling(events) {
  return foldCancel(NO_CANCEL, events).flag;
}

// A run in one of these states records nothing more unless a resume makes it live again: it ended, or
// its invocation stopped (killed, or lost with its machine) and left its lock free.
const TERMINAL_RUN_STATES = new Set(["succeeded", "failed", "cancelled", "interrupted"]);

export function isTerminalRun(view) {
  return isObject(view) && view.kind === "zu-viewer-run-v1" && TERMINAL_RUN_STATES.has(view.state);
}

// The page of such a run asks this often whether a resume made it live again, with the entity tag of
// what it shows: while the run's records are as they were the server answers from their identities
// alone, without reading them.
const SETTLED_POLL_MS = 2000;

// The run shown with the changed part of it put in: the part's own run members, its steps in place of
// the shown ones of the same ids (new ones after them), and its files beside the shown ones by digest.
export function mergeRun(shown, part) {
  const changed = new Map(part.nodes.map((n) => [n.id, n]));
  const nodes = shown.nodes.map((n) => {
    const c = changed.get(n.id);
    changed.delete(n.id);
    return c ?? n;
  });
  nodes.push(...changed.values());
  const files = new Map(shown.artifacts.map((a) => [a.digest, a]));
  for (const a of part.artifacts) files.set(a.digest, a);
  const artifacts = [...files.values()].sort((a, b) => compareText(a.digest, b.digest));
  return { ...part, nodes, artifacts };
}

function nodeIds(view) {
  return isObject(view) && Array.isArray(view.nodes) ? view.nodes.map((n) => n.id).join("\n") : "";
}

// A run document read again whole holds the next poll back a millisecond for each this many characters
// of it, so a tab of a big run reads at most about 250 kB of it a second. By size, not by how long the
// read took: on a busy machine a timed read held a small run's polls back too. The changed steps of a
// run going on are a few kB and hold nothing back; the one snapshot that gives the first cursor holds
// nothing back either: it is not repeated.
const WHOLE_READ_CHARS_PER_MS = 250;

// A poll that reached no server at all: the viewer that served the page has ended (a run's own viewer
// ends with its run), so what the page shows is only what it last saw.
const VIEWER_GONE =
  "This viewer has ended: the page shows the run as it last saw it, and its clocks are stopped. " +
  "To look at the run again, use `zezuv-ud inspect RUN --standalone`, or `zezuv-ud start --background`.";

// Loads one plan or run and, for a run, polls it: each second what changed after the cursor (the events
// and the steps they changed), and, once the run ended or stopped, every two seconds whether a resume
// made it live again. A big run's snapshot is several times its view, so it is read only for the cursor
// (after the first cards are drawn) and when the server refuses the cursor.
export class ViewerStore extends Store {
  constructor(apiBase, options) {
    super(options);
    this.apiBase = apiBase;
    this.refused = isApiBase(apiBase) ? null : API_BASE_REFUSED;
    this.navigator = new ScopeNavigator();
    this.cursor = null;
    this.mark = NO_CANCEL;
    this.isRun = false;
    this.state = {
      view: null, graph: null, layout: null, selected: null, loading: false, error: this.refused,
      scope: null, breadcrumbs: [], scopeNode: null, cancelling: false, gone: null,
    };
    this.seenAt = null;
    this.pause = 0;
    this.tag = null;  // of the run document shown, as the server tagged it
  }

  // `known`: the view document the page was opened with, read a moment ago, and `knownTag` its entity
  // tag; asked for again without it. `ahead`: the layout request made beside that view, when one was.
  async refresh(known = null, ahead = null, knownTag = null) {
    this.active = true;
    this.cancelTimer();
    if (this.refused) {
      if (this.controller) this.controller.abort();
      this.set({ loading: false, error: this.refused });
      return;
    }
    const controller = this.begin();
    const { signal } = controller;
    if (ahead) signal.addEventListener("abort", ahead.abort, { once: true });
    this.set({ loading: true });
    try {
      const read = known ? { value: known, tag: knownTag } : await requestJsonText(this.env, `${this.apiBase}/view`, signal, (s) => `The workflow could not be read (HTTP ${s}).`);
      if (signal.aborted) return;
      const view = read.value;
      this.tag = read.tag ?? null;
      const checked = checkView(view, this.apiBase);
      if (!checked.ok) throw new LoadFailure(checked.message);
      this.isRun = view.kind === "zu-viewer-run-v1";
      const layout = await this.readLayout(signal, ahead);
      if (signal.aborted) return;
      this.cursor = null;
      this.mark = NO_CANCEL;
      // The first cards come from the view the page already has; a run still going then takes the
      // snapshot that gives the cursor to poll from.
      this.show(view, layout, false);
      if (this.isRun) {
        this.seenAt = Date.now();
        if (!isTerminalRun(view)) await this.takeSnapshot(signal);
      }
      this.failures = 0;
    } catch (failure) {
      if (signal.aborted) return;
      this.failures += 1;
      this.set({ error: messageOf(failure) ?? "The workflow could not be loaded." });
    }
    if (signal.aborted) return;
    this.set({ loading: false });
    this.schedulePoll();
  }

  async takeSnapshot(signal) {
    const read = await requestObservationText(this.env, `${this.apiBase}/snapshot`, signal);
    if (signal.aborted) return;
    const snapshot = read.value;
    const checked = checkSnapshot(snapshot, this.apiBase);
    if (!checked.ok) throw new LoadFailure(checked.message);
    this.cursor = snapshot.cursor;
    this.tag = read.tag;
    this.mark = foldCancel(NO_CANCEL, snapshot.events);
    this.seenAt = Date.now();
    this.show(snapshot.view, hasOwn(snapshot, "layout") ? snapshot.layout : this.state.layout, this.mark.flag);
  }

  // The layout report; on any failure the previous one stays (none at first).
  async readLayout(signal, ahead = null) {
    try {
      const report = ahead ? await ahead.answer : await requestJson(this.env, `${this.apiBase}/layout`, signal, () => null);
      if (checkLayout(report).ok) return report;
    } catch {
      // The previous layout stays.
    }
    return this.state.layout;
  }

  // What changed after the cursor: the run's events, and the steps they changed or the whole run; the
  // layout only when the run's steps are not the ones shown.
  async applyChanges(read, signal) {
    const changes = read.value;
    const shown = this.state.view;
    let view = shown;
    if (changes.view !== null) {
      view = changes.whole ? changes.view : mergeRun(shown, changes.view);
      this.pause = read.length / WHOLE_READ_CHARS_PER_MS;
      this.tag = read.tag;
    }
    const layout = nodeIds(view) === nodeIds(shown) ? this.state.layout : await this.readLayout(signal);
    if (signal.aborted) return;
    this.mark = foldCancel(this.mark, changes.events);
    this.cursor = changes.cursor;
    this.seenAt = Date.now();
    if (view !== shown || this.mark.flag !== this.state.cancelling) this.show(view, layout, this.mark.flag);
    else if (this.state.error !== null || this.state.gone !== null) this.set({ error: null, gone: null });
  }

  schedulePoll() {
    if (!this.active || !this.isRun) return;
    const settled = isTerminalRun(this.state.view);
    const pause = this.pause;
    this.pause = 0;
    const every = settled ? SETTLED_POLL_MS : 1000;
    this.schedule(Math.max(every * 2 ** Math.min(this.failures, 3), pause), () => (settled ? this.askSettled() : this.poll()));
  }

  // A poll of a run going on; without a cursor it takes a snapshot.
  async poll() {
    await this.polling(async (signal) => {
      if (this.cursor === null) return this.takeSnapshot(signal);
      let read;
      try {
        const query = new URLSearchParams([["after", this.cursor]]);
        read = await requestObservationText(this.env, `${this.apiBase}/changes?${query}`, signal);
      } catch (failure) {
        if (!(failure instanceof ObservationFailure && failure.wantsSnapshot)) throw failure;
        if (signal.aborted) return;
        return this.takeSnapshot(signal);
      }
      if (signal.aborted) return;
      const checked = checkChanges(read.value, this.apiBase);
      if (!checked.ok) throw new LoadFailure(checked.message);
      await this.applyChanges(read, signal);
    });
  }

  // A poll of a run that ended or stopped: nothing when its records are as they were; a run that a
  // resume made live again is observed from a fresh snapshot.
  async askSettled() {
    await this.polling(async (signal) => {
      const read = await requestJsonText(this.env, `${this.apiBase}/view`, signal, (s) => `The run could not be observed (HTTP ${s}).`, this.tag);
      if (signal.aborted) return;
      this.seenAt = Date.now();
      if (read === null) {
        if (this.state.error !== null || this.state.gone !== null) this.set({ error: null, gone: null });
        return;
      }
      const checked = checkRun(read.value, this.apiBase);
      if (!checked.ok) throw new LoadFailure(checked.message);
      this.tag = read.tag;
      this.pause = read.length / WHOLE_READ_CHARS_PER_MS;
      const layout = nodeIds(read.value) === nodeIds(this.state.view) ? this.state.layout : await this.readLayout(signal);
      if (signal.aborted) return;
      this.cursor = null;
      this.mark = NO_CANCEL;
      this.show(read.value, layout, false);
      if (!isTerminalRun(read.value)) await this.takeSnapshot(signal);
    });
  }

  // One poll: its request, the failure count after it, and the next poll.
  async polling(ask) {
    const controller = this.begin();
    const { signal } = controller;
    try {
      await ask(signal);
      if (signal.aborted) return;
      this.failures = 0;
    } catch (failure) {
      if (signal.aborted) return;
      this.failures += 1;
      // fetch itself refuses only when no answer came at all; every answer is a LoadFailure.
      if (!(failure instanceof LoadFailure)) this.set({ error: VIEWER_GONE, gone: this.state.gone ?? this.seenAt ?? Date.now() });
      else this.set({ error: messageOf(failure) ?? "The run could not be observed." });
    }
    if (signal.aborted) return;
    this.schedulePoll();
  }

  show(view, layout, cancelling) {
    const title = isObject(view.workflow) && isText(view.workflow.title) ? view.workflow.title : "";
    this.navigator.setScopes(workflowScopes(view), title);
    this.state = { ...this.state, view, layout, cancelling };
    this.recompute(this.state.selected, { error: null, gone: null });
  }

  // Projects the current scope again and publishes it with its breadcrumbs and selection.
  recompute(selected, changes = {}) {
    const view = this.state.view;
    const nav = this.navigator.snapshot();
    const graph = projectGraph(view, nav.current, this.apiBase);
    const onCanvas = (id) => id !== null && graph.nodes.some((n) => n.id === id);
    let scopeNode = null;
    if (nav.current !== null) {
      const parent = this.navigator.scopes.get(nav.current)?.parent ?? null;
      scopeNode = projectGraph(view, parent, this.apiBase).nodes.find((n) => n.id === nav.current) ?? null;
    }
    this.set({
      ...changes,
      graph,
      scope: nav.current,
      breadcrumbs: nav.breadcrumbs,
      scopeNode,
      selected: onCanvas(selected) ? selected : null,
    });
  }

  select(id) {
    if (!this.state.graph) return;
    const selected = id !== null && this.state.graph.nodes.some((n) => n.id === id) ? id : null;
    this.navigator.remember(selected);
    this.set({ selected });
  }

  openScope(id) {
    const card = this.state.graph?.nodes.find((n) => n.id === id && n.kind === "workflow");
    if (!card || !this.navigator.open(id)) return false;
    this.recompute(this.navigator.snapshot().selection);
    return true;
  }

  goToScope(id) {
    if (!this.state.view || !this.navigator.goTo(id)) return false;
    this.recompute(this.navigator.snapshot().selection);
    return true;
  }

  back() {
    if (!this.state.view || !this.navigator.back()) return false;
    this.recompute(this.navigator.snapshot().selection);
    return true;
  }
}

// The text preview of one small text artifact.
export class ArtifactTextLoader extends Store {
  constructor(options) {
    super(options);
    this.state = { text: null, loading: false, error: null };
  }
  async load(artifact) {
    if (!isTextPreviewable(artifact)) {
      if (this.controller) this.controller.abort();
      this.set({ text: null, loading: false, error: null });
      return;
    }
    const controller = this.begin();
    this.set({ text: null, loading: true, error: null });
    try {
      const response = await this.env.fetch(artifact.url, { signal: controller.signal });
      if (!response.ok) throw new LoadFailure(null);
      const text = await response.text();
      if (controller.signal.aborted) return;
      this.set({ text, loading: false });
    } catch {
      if (controller.signal.aborted) return;
      this.set({ loading: false, error: "Artifact preview unavailable" });
    }
  }
  fail() {
    this.set({ loading: false, error: "Artifact preview unavailable" });
  }
}
