// Building elements. Text goes in as text nodes and attributes as attributes: no markup is ever
// parsed from data.

const SVG_NS = "http://www.w3.org/2000/svg";

function build(element, attributes, children) {
  for (const [name, value] of Object.entries(attributes ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "class") element.setAttribute("class", Array.isArray(value) ? value.filter(Boolean).join(" ") : value);
    else if (name === "style" && isObject(value)) for (const [k, v] of Object.entries(value)) element.style.setProperty(k, v);
    else if (name.startsWith("on") && typeof value === "function") element.addEventListener(name.slice(2), value);
    else element.setAttribute(name, value === true ? "" : String(value));
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    element.append(typeof child === "string" || typeof child === "number" ? String(child) : child);
  }
}

// An HTML element: h("div", { class: "x", onclick }, "text", child, ...).
function h(tag, attributes, ...children) {
  return build(document.createElement(tag), attributes, children);
}

// An SVG element.
function svg(tag, attributes, ...children) {
  return build(document.createElementNS(SVG_NS, tag), attributes, children);
}

function clear(element) {
  while (element.firstChild) element.firstChild.remove();
}

function replaceChildren(element, ...children) {
  clear(element);
  append(element, children);
}

function prefersReducedMotion() {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function isTypingTarget(target) {
  return !!target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable === true);
}

// The state glyph: a 12 × 12 drawing at (x, y).
function stateIcon(state, x = 0, y = 0) {
  const kind = stateGlyph(state);
  const parts = [];
  const c = 6;
  switch (kind) {
    case "succeeded":
      parts.push(svg("circle", { cx: c, cy: c, r: 6, class: "zu-state-disc" }), svg("path", { d: "M3.2 6.2 5.2 8.2 8.9 4.2", class: "zu-state-mark" }));
      break;
    case "failed":
      parts.push(svg("circle", { cx: c, cy: c, r: 6, class: "zu-state-disc" }), svg("path", { d: "M4 4 8 8M8 4 4 8", class: "zu-state-mark" }));
      break;
    case "running":
      parts.push(svg("circle", { cx: c, cy: c, r: 1.6, class: "zu-state-dot" }), svg("path", { d: "M6 1a5 5 0 0 1 5 5", class: "zu-state-arc" }));
      break;
    case "waiting":
      parts.push(svg("circle", { cx: c, cy: c, r: 5, class: "zu-state-ring" }), svg("path", { d: "M6 3.2V6l2 1.4", class: "zu-state-hands" }));
      break;
    case "cancelled":
      parts.push(svg("circle", { cx: c, cy: c, r: 6, class: "zu-state-disc" }), svg("path", { d: "M3.5 8.5 8.5 3.5", class: "zu-state-mark" }));
      break;
    case "skipped":
      parts.push(svg("circle", { cx: c, cy: c, r: 5, class: "zu-state-ring" }), svg("path", { d: "M3.5 8.5 8.5 3.5", class: "zu-state-slash" }));
      break;
    case "maybe":
      parts.push(svg("circle", { cx: c, cy: c, r: 5, class: "zu-state-ring zu-state-dashed" }));
      break;
    default:
      parts.push(svg("circle", { cx: c, cy: c, r: 5, class: "zu-state-ring" }));
  }
  return svg("g", { class: `zu-state-icon zu-state-${kind}`, transform: `translate(${x} ${y})`, "aria-hidden": "true" }, parts);
}

// The same glyph as an inline picture for HTML panels.
function stateIconElement(state) {
  return svg("svg", { class: "zu-state-inline", width: 12, height: 12, viewBox: "0 0 12 12", "aria-hidden": "true" }, stateIcon(state));
}

// A state badge: the glyph and the state with "_" shown as a blank.
function stateBadge(state) {
  return h("span", { class: ["zu-badge", `zu-badge-${badgeTone(state)}`] }, stateIconElement(state), stateWords(state));
}
