// The project index: the project's workflows, each with its newest run or saved plan in front.

function creationTime(entry) {
  return h("time", { class: "zu-project-time", title: entry.created_at ?? null, datetime: entry.created_at ?? null }, formatCreationTime(entry.created_at));
}

function kindIcon(kind) {
  const shape = kind === "plan"
    ? svg("path", { d: "M3 1h6l3 3v9H3z", class: "zu-icon-line" })
    : svg("rect", { x: 2, y: 2, width: 10, height: 10, rx: 2, class: "zu-icon-line" });
  return svg("svg", { class: "zu-project-icon", width: 14, height: 14, viewBox: "0 0 14 14", "aria-hidden": "true" }, shape);
}

function historyRow(entry, group) {
  return h("li", {}, h("a", { href: entry.url, class: "zu-project-entry" },
    kindIcon(entry.kind),
    h("span", {}, entryLabel(entry)),
    entry === group.primary && entry.kind === "run" && group.latest_known ? h("span", { class: "zu-project-latest" }, "Latest") : null,
    creationTime(entry),
    stateBadge(entry.state),
    h("span", { "aria-hidden": "true" }, "→")));
}

export class ProjectIndexPage {
  constructor(host, routeStore) {
    this.store = routeStore;
    this.root = h("div", { class: "zu-project" });
    host.append(this.root);
    this.shown = null;
  }

  update(state) {
    if (state.catalog !== this.shown) {
      this.shown = state.catalog;
      this.render(state.catalog);
    }
    if (this.refresh) this.refresh.disabled = state.loading;
  }

  render(catalog) {
    const groups = catalogGroups(catalog);
    this.refresh = h("button", { type: "button", class: "zu-action", "aria-label": "Refresh project", onclick: () => this.store.load(true) }, "Refresh");
    const list = groups.map((g) => {
      const p = g.primary;
      const item = [
        h("a", { href: p.url, class: "zu-project-entry" },
          svg("svg", { class: "zu-project-icon", width: 16, height: 16, viewBox: "0 0 16 16", "aria-hidden": "true" },
            svg("path", { d: "M2 4h12M2 8h12M2 12h8", class: "zu-icon-line" })),
          h("span", { class: "zu-project-title" }, g.title),
          g.show_source ? h("span", { class: "zu-project-source", title: g.workflow.source }, g.workflow.source) : null,
          h("span", { class: "zu-project-line" }, `${primaryLine(g)} `, entryLabel(p), " ", creationTime(p)),
          stateBadge(p.state),
          h("span", { "aria-hidden": "true" }, "→")),
      ];
      if (g.unfinished_runs.length)
        item.push(h("section", { class: "zu-project-unfinished", "aria-label": `Other unfinished runs of ${g.title}` },
          h("h3", {}, "Other unfinished runs"), h("ul", {}, g.unfinished_runs.map((r) => historyRow(r, g)))));
      if (g.runs.length || g.plans.length > 1)
        item.push(h("details", { class: "zu-project-history" }, h("summary", {}, `History · ${historySummary(g)}`),
          g.runs.length ? [h("h3", {}, "Runs"), h("ul", {}, g.runs.map((r) => historyRow(r, g)))] : null,
          g.plans.length ? [h("h3", {}, "Saved plans"), h("ul", {}, g.plans.map((r) => historyRow(r, g)))] : null));
      return h("li", {}, item);
    });
    replaceChildren(
      this.root,
      h("header", { class: "zu-project-heading" }, h("h1", {}, catalog.title), this.refresh),
      h("h2", {}, "Workflows ", h("span", {}, countText(groups.length, "workflow"))),
      groups.length
        ? h("ul", { class: "zu-project-list" }, list)
        : h("div", { class: "zu-project-empty" }, h("p", {}, "No workflows yet"), h("p", {}, "Run a workflow or use plan --open in this project to see it here.")),
    );
  }

  dispose() {
    this.root.remove();
  }
}
