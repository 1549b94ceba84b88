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

async function readJson(response) {
  try {
    return await response.json();
  } catch {
    throw new LoadFailure(null);
  }
}

// GET with "no-store", with the length of the text read: { value, length }; a failure status becomes
// `statusText(status)`.
async function requestJsonText(env, url, signal, statusText) {
  const response = await env.fetch(url, { cache: "no-store", signal });
  if (!response.ok) throw new LoadFailure(statusText(response.status));
  try {
    const text = await response.text();
    return { value: JSON.parse(text), length: text.length };
  } catch {
    throw new LoadFailure(null);
  }
}

async function requestJson(env, url, signal, statusText) {
  return (await requestJsonText(env, url, signal, statusText)).value;
}

async function requestObservation(env, url, signal) {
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
  return readJson(response);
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
    const asked = requestJson(this.env, url, controller.signal, (s) => `ZU could not be read (HTTP ${s}).`);
    const ahead = !catalogShown && this.route.kind !== "root" ? this.layoutAhead() : null;
    try {
      const body = await asked;
      if (controller.signal.aborted) {
        ahead?.abort();
        return;
      }
      this.accept(body, catalogShown, ahead);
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

  accept(body, catalogShown, ahead = null) {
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
    this.set({ status: "viewer", viewKind: isPlan ? "plan" : "run", error: null, view: body, layoutAhead: ahead });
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

// A run in one of these states has written its last record: the page has seen all there is.
const TERMINAL_RUN_STATES = new Set(["succeeded", "failed", "cancelled"]);

export function isTerminalRun(view) {
  return isObject(view) && view.kind === "zu-viewer-run-v1" && TERMINAL_RUN_STATES.has(view.state);
}

function nodeIds(view) {
  return isObject(view) && Array.isArray(view.nodes) ? view.nodes.map((n) => n.id).join("\n") : "";
}

// A run document read again for new events holds the next poll back a millisecond for each this many
// characters of it, so a tab of a big run going on reads at most about 250 kB of it a second. By size,
// not by how long the read took: on a busy machine a timed read held a small run's polls back too. The
// one snapshot that gives the first cursor holds nothing back: it is not repeated.
const WHOLE_READ_CHARS_PER_MS = 250;

// A batch of events pages on while it says it has more, up to this many pages a poll.
const MAX_EVENT_PAGES = 16;

// A poll that reached no server at all: the viewer that served the page has ended (a run's own viewer
// ends with its run), so what the page shows is only what it last saw.
const VIEWER_GONE =
  "This viewer has ended: the page shows the run as it last saw it, and its clocks are stopped. " +
  "To look at the run again, use `zezuv-ud inspect RUN --standalone`, or `zezuv-ud start --background`.";

// Loads one plan or run and, for a run, polls it: events each second, and the view again when some
// came. A big run's snapshot is several times its view, so it is read only for the cursor (after the
// first cards are drawn) and when the server refuses the cursor; a finished run is not polled at all.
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
  }

  // `known`: the view document the page was opened with, read a moment ago; asked for again without it.
  // `ahead`: the layout request made beside that view, when one was.
  async refresh(known = null, ahead = null) {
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
      const view = known ?? (await requestJson(this.env, `${this.apiBase}/view`, signal, (s) => `The workflow could not be read (HTTP ${s}).`));
      if (signal.aborted) return;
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
    const snapshot = await requestObservation(this.env, `${this.apiBase}/snapshot`, signal);
    if (signal.aborted) return;
    const checked = checkSnapshot(snapshot, this.apiBase);
    if (!checked.ok) throw new LoadFailure(checked.message);
    this.cursor = snapshot.cursor;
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

  // New events came: the view again, and the layout only when the run's steps are not the ones shown.
  async applyEvents(events, cursor, signal) {
    const read = await requestJsonText(this.env, `${this.apiBase}/view`, signal, (s) => `The run could not be observed (HTTP ${s}).`);
    if (signal.aborted) return;
    const view = read.value;
    const checked = checkRun(view, this.apiBase);
    if (!checked.ok) throw new LoadFailure(checked.message);
    this.pause = read.length / WHOLE_READ_CHARS_PER_MS;
    const layout = nodeIds(view) === nodeIds(this.state.view) ? this.state.layout : await this.readLayout(signal);
    if (signal.aborted) return;
    this.mark = foldCancel(this.mark, events);
    this.cursor = cursor;
    this.seenAt = Date.now();
    this.show(view, layout, this.mark.flag);
  }

  schedulePoll() {
    if (!this.active || !this.isRun || isTerminalRun(this.state.view)) return;
    const pause = this.pause;
    this.pause = 0;
    this.schedule(Math.max(1000 * 2 ** Math.min(this.failures, 3), pause), () => this.poll());
  }

  async poll() {
    const controller = this.begin();
    const { signal } = controller;
    try {
      if (this.cursor === null) {
        await this.takeSnapshot(signal);
      } else {
        let batch = null;
        const events = [];
        try {
          let cursor = this.cursor;
          for (let page = 0; page < MAX_EVENT_PAGES; page++) {
            const query = new URLSearchParams([["after", cursor], ["limit", "256"]]);
            batch = await requestObservation(this.env, `${this.apiBase}/events?${query}`, signal);
            if (signal.aborted) return;
            const checked = checkEventBatch(batch);
            if (!checked.ok) throw new LoadFailure(checked.message);
            events.push(...batch.events);
            cursor = batch.cursor;
            if (!batch.has_more || batch.events.length === 0) break;
          }
        } catch (failure) {
          if (!(failure instanceof ObservationFailure && failure.wantsSnapshot)) throw failure;
          if (signal.aborted) return;
          batch = null;
          await this.takeSnapshot(signal);
        }
        if (batch !== null && !signal.aborted) {
          if (events.length > 0) {
            await this.applyEvents(events, batch.cursor, signal);
          } else {
            this.cursor = batch.cursor;
            this.seenAt = Date.now();
            if (this.state.error !== null || this.state.gone !== null) this.set({ error: null, gone: null });
          }
        }
      }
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
