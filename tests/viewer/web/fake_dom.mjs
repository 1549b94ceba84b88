// Just enough of a browser document for the page code to build its elements, so tests can read what
// a person would see (texts, accessible names) without a browser.

class FakeClassList {
  constructor(el) {
    this.el = el;
  }
  items() {
    return (this.el.getAttribute("class") ?? "").split(/\s+/).filter(Boolean);
  }
  add(...names) {
    const set = new Set(this.items());
    for (const n of names) set.add(n);
    this.el.setAttribute("class", [...set].join(" "));
  }
  remove(...names) {
    this.el.setAttribute("class", this.items().filter((n) => !names.includes(n)).join(" "));
  }
  toggle(name, on = !this.contains(name)) {
    if (on) this.add(name);
    else this.remove(name);
    return on;
  }
  contains(name) {
    return this.items().includes(name);
  }
}

class FakeText {
  constructor(text) {
    this.data = text;
    this.parent = null;
  }
  get textContent() {
    return this.data;
  }
  remove() {
    if (this.parent) this.parent.children.splice(this.parent.children.indexOf(this), 1);
    this.parent = null;
  }
}

function matches(el, selector) {
  return selector.split(",").map((s) => s.trim()).some((s) => {
    if (s.startsWith(".")) return el.classList.contains(s.slice(1));
    if (s.startsWith("[") && s.endsWith("]")) return el.getAttribute(s.slice(1, -1)) !== null;
    return el.tagName.toLowerCase() === s.toLowerCase();
  });
}

export class FakeElement {
  constructor(tag, document) {
    this.tagName = tag.toUpperCase();
    this.ownerDocument = document;
    this.children = [];
    this.parent = null;
    this.attributes = new Map();
    this.listeners = new Map();
    this.classList = new FakeClassList(this);
    this.style = { setProperty(k, v) { this[k] = v; } };
    this.disabled = false;
  }
  get firstChild() {
    return this.children[0] ?? null;
  }
  get hidden() {
    return this.attributes.has("hidden");
  }
  set hidden(v) {
    if (v) this.attributes.set("hidden", "");
    else this.attributes.delete("hidden");
  }
  get textContent() {
    return this.children.map((c) => c.textContent).join("");
  }
  set textContent(t) {
    for (const c of this.children) c.parent = null;
    this.children = [];
    this.append(String(t));
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
  append(...nodes) {
    for (const n of nodes) {
      const node = typeof n === "string" ? new FakeText(n) : n;
      if (node.parent) node.remove();
      node.parent = this;
      this.children.push(node);
    }
  }
  remove() {
    if (this.parent) this.parent.children.splice(this.parent.children.indexOf(this), 1);
    this.parent = null;
  }
  replaceWith(node) {
    const parent = this.parent;
    const i = parent.children.indexOf(this);
    if (node.parent) node.remove();
    parent.children.splice(i, 1, node);
    node.parent = parent;
    this.parent = null;
  }
  contains(node) {
    for (let n = node; n; n = n.parent) if (n === this) return true;
    return false;
  }
  closest(selector) {
    for (let n = this; n instanceof FakeElement; n = n.parent) if (matches(n, selector)) return n;
    return null;
  }
  *walk() {
    for (const c of this.children)
      if (c instanceof FakeElement) {
        yield c;
        yield* c.walk();
      }
  }
  querySelectorAll(selector) {
    return [...this.walk()].filter((el) => matches(el, selector));
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] ?? null;
  }
  addEventListener(type, f) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(f);
  }
  removeEventListener(type, f) {
    this.listeners.set(type, (this.listeners.get(type) ?? []).filter((g) => g !== f));
  }
  // Runs the listeners of this element and its ancestors, as a bubbling event would.
  dispatch(type, extra = {}) {
    const event = { type, target: this, key: extra.key, preventDefault() {}, stopPropagation() { this.stopped = true; }, stopImmediatePropagation() { this.stopped = true; }, ...extra };
    for (let n = this; n && !event.stopped; n = n.parent) for (const f of n.listeners?.get(type) ?? []) f(event);
    return event;
  }
  click() {
    return this.dispatch("click");
  }
  getBoundingClientRect() {
    return { left: 0, top: 0, width: 1000, height: 700 };
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  scrollIntoView() {}
  setPointerCapture() {}
}

export function fakeDocument(path) {
  const listeners = new Map();
  const target = {
    addEventListener(type, f) {
      if (!listeners.has(type)) listeners.set(type, []);
      listeners.get(type).push(f);
    },
    removeEventListener(type, f) {
      listeners.set(type, (listeners.get(type) ?? []).filter((g) => g !== f));
    },
    dispatch(type, event) {
      for (const f of listeners.get(type) ?? []) f(event);
    },
  };
  const doc = {
    activeElement: null,
    createElement: (tag) => new FakeElement(tag, doc),
    createElementNS: (_ns, tag) => new FakeElement(tag, doc),
    getElementById: (id) => (id === "root" ? doc.root : null),
    defaultView: { location: { pathname: path } },
    ...target,
  };
  doc.root = new FakeElement("div", doc);
  return doc;
}

// Installs the browser globals the page uses; returns the window's event target.
export function installGlobals(doc) {
  globalThis.document = doc;
  globalThis.window = doc;
  globalThis.requestAnimationFrame = (f) => setTimeout(() => f(performance.now()), 0);
  globalThis.cancelAnimationFrame = (id) => clearTimeout(id);
  globalThis.matchMedia = () => ({ matches: true });
}

// Every text under the element, in document order.
export function texts(el) {
  const out = [];
  const visit = (n) => {
    if (n.data !== undefined) out.push(n.data);
    else if (n.children) n.children.forEach(visit);
  };
  visit(el);
  return out;
}

export function labels(el) {
  return [...el.walk()].map((e) => e.getAttribute("aria-label")).filter((l) => l !== null);
}
