// Shared helpers of the viewer script. The script is one module joined from these files in the order
// the build lists them; each file only declares, and only the last one starts anything.

const HEX64 = /^[0-9a-f]{64}$/;
const IDENTIFIER = /^[a-z][a-z0-9_]*$/;
const MAX_WHOLE = Number.MAX_SAFE_INTEGER;

export function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function isText(value) {
  return typeof value === "string";
}

function isNonEmptyText(value) {
  return typeof value === "string" && value.length > 0;
}

function isFiniteNumber(value) {
  return typeof value === "number" && Number.isFinite(value);
}

// A whole number of at least `min` that JSON readers hold exactly.
function isWhole(value, min = 0) {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= MAX_WHOLE;
}

export function isDigest(value) {
  return typeof value === "string" && HEX64.test(value);
}

function hasOwn(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

// Whether the object has every required member and nothing beyond required and optional ones.
function hasExactly(object, required, optional = []) {
  if (!isObject(object)) return false;
  for (const key of required) if (!hasOwn(object, key)) return false;
  for (const key of Object.keys(object)) if (!required.includes(key) && !optional.includes(key)) return false;
  return true;
}

function isTextList(value) {
  return Array.isArray(value) && value.every(isText);
}

function isDistinctTextList(value) {
  return isTextList(value) && new Set(value).size === value.length;
}

// "1 run", "2 runs".
export function countText(n, singular, pluralForm = singular + "s") {
  return `${n} ${n === 1 ? singular : pluralForm}`;
}

// The text cut to `limit` characters: a longer one keeps limit - 1 and ends with "…".
export function cutText(text, limit) {
  const chars = Array.from(String(text));
  if (chars.length <= limit) return chars.join("");
  return chars.slice(0, Math.max(0, limit - 1)).join("") + "…";
}

// Code-unit order, the order of JavaScript's own comparison of texts.
function compareText(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

function stateWords(state) {
  return String(state).replaceAll("_", " ");
}
