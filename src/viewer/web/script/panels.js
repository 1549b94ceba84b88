// The viewer page: the location bar, the steps list and the details panel around the canvas, and how
// values and artifacts show in them.

const NEW_TAB = { target: "_blank", rel: "noopener noreferrer", referrerpolicy: "no-referrer" };

// Draws a value description (see describeValue).
function renderValue(model, ctx) {
  switch (model.type) {
    case "text":
      return h("span", { class: "zu-value-text" }, model.text);
    case "digest":
      return h("span", { class: "zu-value-text", title: model.title }, model.text);
    case "note":
      return h("span", { class: "zu-value-note" }, model.text);
    case "folded":
      return h("details", { class: "zu-value-json" }, h("summary", {}, model.summary), h("pre", {}, model.json));
    case "fields":
      return h("dl", { class: "zu-value-fields" }, model.entries.map(([name, value]) => [h("dt", {}, name), h("dd", {}, renderValue(value, ctx))]));
    case "stack":
      return h("div", { class: "zu-value-stack" }, model.items.map((item) => renderValue(item, ctx)));
    case "grid":
      return h("div", { class: "zu-value-list" }, model.items.map((item) =>
        h("figure", {}, renderValue(item, ctx), item.caption !== undefined ? h("figcaption", {}, item.caption) : null)));
    case "artifact":
      return renderArtifact(model.artifact, ctx);
    default:
      return h("span", { class: "zu-value-text" }, String(model.text ?? ""));
  }
}

function artifactLink(artifact, name) {
  return h("a", { href: artifactAddress(artifact.url), ...NEW_TAB, class: "zu-value-link" }, `${name} ↗`);
}

function renderArtifact(artifact, ctx) {
  const p = artifactPresentation(artifact);
  switch (p.type) {
    case "unavailable":
      return h("span", { class: "zu-value-note" }, p.text);
    case "link":
      return artifactLink(artifact, p.name);
    case "image": {
      const address = artifactAddress(artifact.url);
      const link = h("a", { href: address, ...NEW_TAB, title: p.title, class: "zu-value-picture" });
      const img = h("img", { src: address, alt: p.name, loading: "lazy" });
      img.addEventListener("error", () => link.replaceWith(artifactLink(artifact, p.name)));
      link.append(img);
      return link;
    }
    case "audio":
    case "video": {
      const player = h(p.type, { src: artifactAddress(artifact.url), controls: true, preload: "metadata", "aria-label": p.name });
      player.addEventListener("error", () => player.replaceWith(artifactLink(artifact, p.name)));
      return player;
    }
    case "text": {
      const box = h("div", { class: "zu-value-text" }, "…");
      const loader = new ArtifactTextLoader(ctx.options);
      ctx.loaders.push(loader);
      loader.subscribe((s) => {
        if (s.error) {
          replaceChildren(box, h("span", { class: "zu-value-note" }, s.error), " ", artifactLink(artifact, p.name));
        } else if (s.text !== null) {
          let shown = null;
          if (p.json) {
            try {
              shown = renderValue(describeValue(JSON.parse(s.text), ctx.artifacts), ctx);
            } catch {
              shown = null;
            }
          }
          replaceChildren(box, shown ?? h("pre", {}, s.text));
        } else if (s.loading) {
          replaceChildren(box, "…");
        }
      });
      loader.load(artifact);
      return box;
    }
    default:
      return artifactLink(artifact, p.name);
  }
}

function copyButton(text, what) {
  const button = h("button", { type: "button", class: "zu-copy", "aria-label": `Copy ${what}` }, "Copy");
  button.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
      button.textContent = "Copied";
      setTimeout(() => (button.textContent = "Copy"), 1500);
    } catch {
      // Without clipboard access the button stays as it is.
    }
  });
  return button;
}

function valueSection(title, values, ctx) {
  const entries = Object.entries(values ?? {});
  if (entries.length === 0) return null;
  return h("section", { class: "zu-detail-section" }, h("h3", {}, title),
    h("dl", { class: "zu-values" }, entries.map(([name, value]) => [h("dt", {}, name), h("dd", {}, renderValue(describeValue(value, ctx.artifacts), ctx))])));
}

function textSection(title, text) {
  if (!isText(text) || text === "") return null;
  return h("section", { class: "zu-detail-section" }, title ? h("h3", {}, title) : null, h("p", {}, text));
}

function splitWith(values, node) {
  const settingNames = new Set((node.ports?.settings ?? []).map((s) => s.name));
  const inputs = {};
  const settings = {};
  for (const [k, v] of Object.entries(values ?? {})) (settingNames.has(k) ? settings : inputs)[k] = v;
  return { inputs, settings };
}

// What the details panel shows for the selection (a card, or null for the whole workflow).
function detailsContent(doc, node, scopeNode, ctx) {
  const isRun = doc.kind === "zu-viewer-run-v1";
  const shown = node ?? scopeNode;
  const parts = { heading: "", id: null, idWhat: "", state: null, line: [], sections: [], alerts: [], notices: [] };
  if (!shown) {
    parts.heading = doc.workflow.title;
    if (isRun) {
      parts.id = doc.run_name;
      parts.idWhat = "run name";
      parts.line.push(doc.workflow.id);
      parts.sections.push(textSection("", doc.workflow.description), valueSection("Outputs", doc.outputs, ctx), valueSection("Inputs", doc.inputs, ctx));
      parts.notices = doc.warnings;
    } else {
      parts.id = doc.workflow.id;
      parts.idWhat = "workflow id";
      if (isObject(doc.estimate) && doc.estimate.ceiling_usd !== null) parts.line.push(`ceiling ${formatUsd(doc.estimate.ceiling_usd)}`);
      parts.sections.push(textSection("", doc.workflow.description), valueSection("Inputs", doc.inputs, ctx));
      parts.alerts = (doc.problems ?? []).map((p) => ({ title: p.where, message: p.message }));
    }
    return parts;
  }
  if (shown.kind === "workflow" || shown.kind === "boundary") {
    parts.heading = shown.title;
    parts.id = shown.path ?? shown.source_id;
    parts.idWhat = "path";
    if (shown.kind === "workflow") {
      parts.state = shown.state;
      parts.line.push(countText(shown.child_count, "step"));
      if (shown.failure_count > 0) parts.line.push(`${shown.failure_count} failed`);
      parts.alerts = shown.errors.map((e) => ({ title: e.title, message: e.message }));
    }
    return parts;
  }
  if (shown.pending) {
    parts.heading = shown.source_id;
    parts.id = shown.source_id;
    parts.idWhat = "step path";
    parts.state = "unexpanded";
    if (isRun) {
      parts.line.push(shown.subtitle);
    } else {
      parts.line.push(`up to ${shown.doc.max} items`);
      if (shown.doc.high_usd > 0) parts.line.push(`at most ${formatUsd(shown.doc.high_usd)}`);
    }
    return parts;
  }
  const d = shown.doc;
  parts.heading = shown.title || d.path;
  parts.id = d.id;
  parts.idWhat = "step id";
  parts.state = shown.state;
  const { inputs, settings } = splitWith(d.with, shown);
  if (isRun) {
    if (d.cache === "hit") parts.line.push("cached");
    if (d.state === "waiting" && isText(d.waiting_for)) parts.line.push(`for ${d.waiting_for}`);
    if (d.duration_ms !== null) parts.line.push(formatDuration(d.duration_ms));
    if (isWhole(d.waited_ms, 1)) parts.line.push(`waited ${formatDuration(d.waited_ms)} for a route`);
    if (isText(d.error) && d.error) parts.alerts.push({ title: null, message: d.error });
    parts.sections.push(valueSection("Outputs", d.outputs, ctx), valueSection("Inputs", inputs, ctx), valueSection("Settings", settings, ctx));
  } else {
    const estimate = formatEstimate(d.price, "details");
    if (estimate) parts.line.push(estimate);
    const step = isObject(doc.steps) ? doc.steps[d.step] : null;
    parts.sections.push(textSection("", isObject(step) ? step.description : null));
    if (isText(d.reason) && d.reason) parts.alerts.push({ title: null, message: d.reason });
    const routes = Object.fromEntries(Object.entries(d.routes).map(([cap, r]) => [cap, r.route]));
    parts.sections.push(valueSection("Routes", routes, ctx), valueSection("Inputs", inputs, ctx), valueSection("Settings", settings, ctx));
  }
  return parts;
}

export class ViewerPage {
  constructor(host, { apiBase, projectLink, options, view = null, viewTag = null, layoutAhead = null }) {
    this.options = options ?? {};
    this.apiBase = apiBase;
    this.projectLink = projectLink;
    this.store = new ViewerStore(apiBase, this.options);
    this.wholeDetails = false;
    this.stepsOpen = false;
    this.loaders = [];
    this.clock = null;

    this.banner = h("div", { class: "zu-error", role: "alert", hidden: true });
    this.bar = h("nav", { class: "zu-bar", "aria-label": "Workflow location" });
    this.canvasHost = h("div", { class: "zu-canvas-host" });
    this.stepsButton = h("button", { type: "button", class: "zu-steps-toggle", "aria-expanded": "false", onclick: () => this.toggleSteps() }, "Steps");
    this.stepsPanel = h("div", { class: "zu-steps", role: "region", "aria-label": "Workflow steps", hidden: true });
    this.details = h("aside", { class: "zu-details", "aria-label": "Details", hidden: true });
    this.region = h("section", { class: "zu-canvas-region", "aria-label": "Workflow canvas", hidden: true },
      this.bar, this.canvasHost, this.stepsButton, this.stepsPanel, this.details);
    this.waiting = h("div", { class: "zu-unavailable", hidden: true });
    this.root = h("div", { class: "zu-viewer" }, this.banner, this.region, this.waiting);
    host.append(this.root);

    this.canvas = new CanvasView(this.canvasHost, {
      onSelect: (id) => {
        if (id === null) this.wholeDetails = false;
        this.store.select(id);
      },
      onOpenScope: (id) => this.store.openScope(id),
      onBack: () => this.store.back(),
    });
    this.onKey = (event) => {
      if (event.key !== "Escape" || isTypingTarget(event.target)) return;
      if (this.store.state.selected !== null || this.wholeDetails) {
        this.wholeDetails = false;
        this.store.select(null);
        if (this.store.state.selected === null) this.update(this.store.state);
      } else if (this.stepsOpen) {
        this.toggleSteps(false);
      }
    };
    window.addEventListener("keydown", this.onKey);
    this.onPointer = (event) => {
      if (this.stepsOpen && !this.stepsPanel.contains(event.target) && !this.stepsButton.contains(event.target)) this.toggleSteps(false);
    };
    document.addEventListener("pointerdown", this.onPointer);

    this.last = {};
    this.store.subscribe((state) => this.update(state));
    this.store.refresh(view, layoutAhead, viewTag);
  }

  toggleSteps(open = !this.stepsOpen) {
    this.stepsOpen = open;
    this.stepsButton.setAttribute("aria-expanded", String(open));
    this.stepsPanel.hidden = !open;
    if (open) this.renderSteps(this.store.state);
  }

  insets() {
    const r = (el) => (el.hidden ? 0 : el.getBoundingClientRect().width);
    return { left: r(this.stepsPanel), right: r(this.details), top: this.bar.getBoundingClientRect().height, bottom: 0 };
  }

  update(state) {
    const doc = state.view;
    this.root.classList.toggle("zu-viewer-gone", state.gone !== null);
    if (state.error) {
      this.banner.hidden = false;
      this.banner.textContent = doc && state.gone === null ? `${state.error} Showing the last loaded data.` : state.error;
    } else {
      this.banner.hidden = true;
    }
    if (!doc) {
      this.region.hidden = true;
      this.waiting.hidden = false;
      if (state.loading) replaceChildren(this.waiting, h("h1", {}, "Opening the workflow…"), h("p", {}, "Reading the selected graph or run."));
      else
        replaceChildren(this.waiting, h("h1", {}, "Workflow unavailable"), h("p", {}, "Check that the local viewer server is running."),
          h("button", { type: "button", class: "zu-action", onclick: () => this.store.refresh() }, "Try again"));
      return;
    }
    this.waiting.hidden = true;
    this.region.hidden = false;
    if (state.scope !== this.last.scope) this.wholeDetails = false;
    if (state.graph !== this.last.graph || state.layout !== this.last.layout) this.canvas.setGraph(state.graph, state.scope, state.layout);
    this.canvas.setSelection(state.selected);
    this.canvas.setStoppedAt(state.gone);
    this.renderBar(state);
    if (this.stepsOpen) this.renderSteps(state);
    this.renderDetails(state);
    this.last = { graph: state.graph, layout: state.layout, scope: state.scope };
  }

  renderBar(state) {
    const doc = state.view;
    const isRun = doc.kind === "zu-viewer-run-v1";
    const crumbs = state.breadcrumbs.map((crumb, i) => {
      const last = i === state.breadcrumbs.length - 1;
      const click = last ? () => this.showWhole(!this.wholeDetails) : () => this.store.goToScope(crumb.id);
      return h("li", {}, h("button", { type: "button", "aria-current": last ? "location" : null, onclick: click }, crumb.title));
    });
    const items = [];
    if (this.projectLink) items.push(h("a", { href: "/", class: "zu-bar-project" }, "Project"));
    items.push(h("ol", { class: "zu-crumbs" }, crumbs));
    if (this.clock !== null) {
      clearInterval(this.clock);
      this.clock = null;
    }
    if (isRun) {
      items.push(stateBadge(state.cancelling ? "cancelling" : doc.state));
      if (isWhole(doc.elapsed_ms, 0)) {
        const counting = doc.state === "unfinished" && isText(doc.recorded_at);
        const time = h("span", { class: "zu-bar-time", title: counting ? "Running for" : "Took" });
        // With its server gone the run's clock stays at the moment the page last saw the run.
        const paint = () => {
          const now = state.gone ?? Date.now();
          const extra = counting ? Math.max(0, now - Date.parse(doc.recorded_at)) : 0;
          time.textContent = formatElapsed(doc.elapsed_ms + extra);
        };
        paint();
        if (counting && state.gone === null) this.clock = setInterval(paint, 1000);
        items.push(time);
      }
      if (doc.charged_usd !== null) items.push(h("span", { class: "zu-bar-cost" }, formatUsd(doc.charged_usd)));
    } else {
      const estimate = formatEstimate(doc.estimate, "bar");
      if (estimate) items.push(h("span", { class: "zu-bar-cost" }, estimate));
    }
    if (doc.stand_in === true) items.push(h("span", { class: "zu-badge zu-badge-info" }, "Stand-in"));
    const notes = isRun ? doc.warnings : (doc.problems ?? []).map((p) => `${p.where}: ${p.message}`);
    if (notes.length) {
      const label = isRun ? countText(notes.length, "notice") : countText(notes.length, "problem");
      items.push(h("button", { type: "button", class: "zu-bar-notice", title: notes.join("\n"), onclick: () => this.showWhole(true) }, label));
    }
    replaceChildren(this.bar, items);
  }

  showWhole(open) {
    this.wholeDetails = open;
    if (open && this.store.state.selected !== null) this.store.select(null);
    else this.renderDetails(this.store.state);
  }

  renderSteps(state) {
    const nodes = state.graph ? state.graph.nodes : [];
    const rows = nodes.map((n) => {
      const row = h("button", { type: "button", class: ["zu-step-row", n.id === state.selected && "is-selected"], onclick: () => {
        this.store.select(n.id);
        this.canvas.reveal(n.id, this.insets());
      } }, stateIconElement(n.state), h("span", {}, n.title));
      return row;
    });
    replaceChildren(this.stepsPanel, h("h2", {}, "Steps ", h("span", { class: "zu-steps-count" }, String(nodes.length))), h("div", { class: "zu-steps-list" }, rows));
    const selected = this.stepsPanel.querySelector(".is-selected");
    selected?.scrollIntoView?.({ block: "nearest" });
  }

  renderDetails(state) {
    for (const l of this.loaders) l.dispose();
    this.loaders = [];
    const doc = state.view;
    const node = state.selected !== null ? state.graph.nodes.find((n) => n.id === state.selected) ?? null : null;
    const open = node !== null || this.wholeDetails;
    this.details.hidden = !open;
    if (!open) {
      clear(this.details);
      return;
    }
    const isRun = doc.kind === "zu-viewer-run-v1";
    const ctx = { artifacts: new Map(isRun ? doc.artifacts.map((a) => [a.digest, a]) : []), loaders: this.loaders, options: this.options };
    const parts = detailsContent(doc, node, node === null ? state.scopeNode : null, ctx);
    const close = h("button", { type: "button", class: "zu-action", "aria-label": "Close details", onclick: () => {
      this.wholeDetails = false;
      if (state.selected !== null) this.store.select(null);
      else this.renderDetails(this.store.state);
    } }, "×");
    replaceChildren(
      this.details,
      h("header", { class: "zu-detail-heading" }, h("h2", {}, parts.heading), close),
      parts.id !== null ? h("div", { class: "zu-detail-id" }, h("code", {}, parts.id), copyButton(parts.id, parts.idWhat)) : null,
      h("div", { class: "zu-detail-meta" }, parts.state ? stateBadge(parts.state) : null, parts.line.length ? h("span", {}, parts.line.join(" · ")) : null),
      parts.alerts.map((a) => h("div", { class: "zu-detail-problem", role: "alert" }, a.title ? h("strong", {}, a.title) : null, h("p", {}, a.message))),
      parts.sections.filter(Boolean),
      parts.notices.map((n) => h("div", { class: "zu-detail-notice" }, n)),
    );
  }

  dispose() {
    window.removeEventListener("keydown", this.onKey);
    document.removeEventListener("pointerdown", this.onPointer);
    if (this.clock !== null) clearInterval(this.clock);
    for (const l of this.loaders) l.dispose();
    this.canvas.dispose();
    this.store.dispose();
    this.root.remove();
  }
}
