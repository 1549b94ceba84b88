// The page: decides from the address what to show and keeps it current.

class App {
  constructor(root, location, options = {}) {
    this.root = root;
    this.options = options;
    this.route = new RouteStore(location.pathname, options);
    this.banner = h("div", { class: "zu-error", role: "alert", hidden: true });
    this.body = h("div", { class: "zu-page" });
    replaceChildren(root, this.banner, this.body);
    this.page = null;
    this.route.subscribe((state) => this.update(state));
    this.route.refresh();
  }

  update(state) {
    if (state.status === "viewer") {
      if (!(this.page instanceof ViewerPage)) {
        this.page?.dispose();
        this.route.dispose();
        this.banner.hidden = true;
        clear(this.body);
        this.page = new ViewerPage(this.body, {
          apiBase: this.route.route.api_base,
          projectLink: this.route.route.kind !== "root",
          options: this.options,
          view: state.view ?? null,
          viewTag: state.viewTag ?? null,
          layoutAhead: state.layoutAhead ?? null,
        });
      }
      return;
    }
    const shown = state.status === "catalog";
    this.banner.hidden = !state.error;
    if (state.error) this.banner.textContent = shown ? `${state.error} Showing the last loaded data.` : state.error;
    if (shown) {
      if (!(this.page instanceof ProjectIndexPage)) {
        clear(this.body);
        this.page = new ProjectIndexPage(this.body, this.route);
      }
      this.page.update(state);
      return;
    }
    if (state.loading)
      replaceChildren(this.body, h("div", { class: "zu-unavailable" }, h("h1", {}, "Opening ZU…"), h("p", {}, "Reading the local project or workflow.")));
    else
      replaceChildren(this.body, h("div", { class: "zu-unavailable" }, h("h1", {}, "ZU unavailable"), h("p", {}, "Check that the local ZU service is running."),
        h("button", { type: "button", class: "zu-action", onclick: () => this.route.load(true) }, "Try again")));
  }

  dispose() {
    this.route.dispose();
    this.page?.dispose();
  }
}

export function start(doc = document) {
  const root = doc.getElementById("root");
  takeSecret(doc.defaultView.location, doc.defaultView.history);
  return new App(root, doc.defaultView.location);
}

if (typeof document !== "undefined") start(document);
