// How a value of a plan or run reads in the details panel: each value becomes a small description that
// the panel draws. The rules follow the marker objects of the event log (file, list, collection, none,
// missing, pending, failed) and show plain JSON values compactly.

const MARKERS = ["file", "collection", "none", "missing", "pending", "failed"];
const ARTIFACT_IMAGE_KINDS = ["image/png", "image/jpeg", "image/webp", "image/gif", "image/avif"];

function isScalar(v) {
  return v === null || typeof v !== "object";
}

// The plain form of a value, or undefined when it has none.
export function plainForm(value) {
  if (Array.isArray(value)) {
    const items = [];
    for (const item of value) {
      const p = plainForm(item);
      if (p === undefined) return undefined;
      items.push(p);
    }
    return items;
  }
  if (!isObject(value)) return value;
  const keys = Object.keys(value);
  if (keys.length === 1 && keys[0] === "value") return plainForm(value.value);
  if (keys.length === 1 && keys[0] === "list" && Array.isArray(value.list)) return plainForm(value.list);
  if (keys.some((k) => MARKERS.includes(k))) return undefined;
  const out = {};
  for (const k of keys) {
    const p = plainForm(value[k]);
    if (p === undefined) return undefined;
    out[k] = p;
  }
  return out;
}

function scalarText(v) {
  return typeof v === "string" ? v : JSON.stringify(v);
}

// A plain value as text, one line, pairs, or folded JSON.
export function describePlain(value) {
  if (isScalar(value)) return { type: "text", text: scalarText(value) };
  if (Array.isArray(value)) {
    if (value.length === 0) return { type: "text", text: "[]" };
    if (value.length <= 16 && value.every(isScalar)) return { type: "text", text: value.map(scalarText).join(", ") };
    return { type: "folded", summary: `${countText(value.length, "item")} · JSON`, json: JSON.stringify(value, null, 2) };
  }
  const keys = Object.keys(value);
  if (keys.length <= 12 && keys.every((k) => isScalar(value[k])))
    return { type: "fields", entries: keys.map((k) => [k, { type: "text", text: scalarText(value[k]) }]) };
  return { type: "folded", summary: `${countText(keys.length, "field")} · JSON`, json: JSON.stringify(value, null, 2) };
}

function fileDigestOf(value) {
  if (!isObject(value) || !hasOwn(value, "file")) return null;
  if (isObject(value.file) && isText(value.file.digest)) return value.file.digest;
  return null;
}

// Whether the value is a file marker of a picture the run folder holds.
function isImageFile(value, artifacts) {
  const digest = fileDigestOf(value);
  if (digest === null) return false;
  const a = artifacts.get(digest);
  return !!a && a.available && isText(a.url) && ARTIFACT_IMAGE_KINDS.includes(a.kind);
}

// The description of a value by the first rule that applies. `artifacts` maps digests to the run's
// artifacts (empty for a plan).
export function describeValue(value, artifacts) {
  if (!isObject(value)) {
    const plain = plainForm(value);
    if (plain !== undefined) return describePlain(plain);
    return { type: "stack", items: value.map((item) => describeValue(item, artifacts)) };
  }
  const keys = Object.keys(value);
  if (keys.length === 1 && keys[0] === "value") return describeValue(value.value, artifacts);
  if (hasOwn(value, "file")) {
    if (isObject(value.file) && isText(value.file.digest)) {
      const a = artifacts.get(value.file.digest);
      return a ? { type: "artifact", artifact: a } : { type: "note", text: "File not in this run folder" };
    }
    if (isDigest(value.file)) return { type: "digest", text: "file " + value.file.slice(0, 12), title: value.file };
  }
  const plain = plainForm(value);
  if (plain !== undefined) return describePlain(plain);
  if (Array.isArray(value.list)) {
    const items = value.list.map((item) => describeValue(item, artifacts));
    const grid = value.list.length > 0 && value.list.every((item) => isImageFile(item, artifacts));
    return { type: grid ? "grid" : "stack", items };
  }
  if (Array.isArray(value.collection)) {
    const pairs = value.collection.filter((p) => Array.isArray(p) && p.length === 2);
    const grid = pairs.length > 0 && pairs.every((p) => isImageFile(p[1], artifacts));
    if (grid)
      return {
        type: "grid",
        items: pairs.map((p) => ({ ...describeValue(p[1], artifacts), caption: scalarText(p[0]) })),
      };
    return { type: "fields", entries: pairs.map((p) => [scalarText(p[0]), describeValue(p[1], artifacts)]) };
  }
  if (value.none === true) return { type: "note", text: "none" };
  if (value.missing === true) return { type: "note", text: "missing" };
  if (hasOwn(value, "pending")) return { type: "note", text: "waiting for an upstream result" };
  if (isText(value.failed)) return { type: "note", text: `upstream ${value.failed} failed` };
  return { type: "fields", entries: keys.map((k) => [k, describeValue(value[k], artifacts)]) };
}

const TEXT_PREVIEW_KINDS = ["json", "application/json", "text", "text/plain", "annotations"];
const JSON_PREVIEW_KINDS = ["json", "application/json", "annotations"];
export const TEXT_PREVIEW_LIMIT = 1048576;

// How the details panel shows an artifact.
export function artifactPresentation(artifact) {
  const name = artifact.name || artifact.digest.slice(0, 12);
  if (!artifact.available || !isText(artifact.url)) return { type: "unavailable", name, text: `${name} · file unavailable` };
  if (ARTIFACT_IMAGE_KINDS.includes(artifact.kind)) return { type: "image", name, title: `${name} · open in a new tab` };
  if (artifact.kind.startsWith("audio/")) return { type: "audio", name };
  if (artifact.kind.startsWith("video/")) return { type: "video", name };
  if (TEXT_PREVIEW_KINDS.includes(artifact.kind) && artifact.size <= TEXT_PREVIEW_LIMIT)
    return { type: "text", name, json: JSON_PREVIEW_KINDS.includes(artifact.kind) };
  return { type: "link", name, text: `${name} ↗` };
}

export function isTextPreviewable(artifact) {
  return (
    artifact.available === true &&
    isText(artifact.url) &&
    TEXT_PREVIEW_KINDS.includes(artifact.kind) &&
    artifact.size <= TEXT_PREVIEW_LIMIT
  );
}
