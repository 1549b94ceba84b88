// The page address: which API the page reads and what kind of entry it shows.

const ENTRY_PATH = /^\/p\/([0-9a-f]{64})\/(runs|plans)\/([0-9a-f]{64})\/?$/;
const ENTRY_API_BASE = /^\/p\/[0-9a-f]{64}\/(?:runs|plans)\/[0-9a-f]{64}\/api$/;

export const ADDRESS_REFUSED = "This is not a supported ZU viewer address.";
export const API_BASE_REFUSED = "This is not a supported ZU viewer API address.";

// The PageRoute of a page path, or { error } for any other path.
export function parsePageRoute(path) {
  if (path === "/") return { api_base: "/api", project_id: null, entry_id: null, kind: "root" };
  const m = ENTRY_PATH.exec(path);
  if (!m) return { error: ADDRESS_REFUSED };
  return {
    api_base: `/p/${m[1]}/${m[2]}/${m[3]}/api`,
    project_id: m[1],
    entry_id: m[3],
    kind: m[2] === "runs" ? "run" : "plan",
  };
}

export function isApiBase(base) {
  return base === "/api" || ENTRY_API_BASE.test(base);
}

// The page of a catalog entry, with its trailing slash.
export function entryPageAddress(projectId, kind, id) {
  return `/p/${projectId}/${kind === "run" ? "runs" : "plans"}/${id}/`;
}
