// The viewer's secret. The address the program prints carries it once as "token"; the page keeps it in
// its origin's storage (scheme, host and port: no other local server reads it), takes it out of the
// address, and sends it with every API request as a bearer token. No cookie carries it: a cookie of
// 127.0.0.1 goes to every local port, and any local page may set one. Pictures, audio and video, which
// the browser loads by address, get an address signed for that one path (HMAC-SHA-256 under the
// secret), so their range requests work and what the address holds opens nothing else.

const SECRET_KEY = "zu-viewer-secret";
let heldSecret = null;

function ownStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;  // storage refused to this page: the secret lives as long as the page
  }
}

// Takes the secret out of the page's address and keeps it; "open" (the name of the page the browser
// was sent on from) goes with it. Returns the secret the page holds now, or null.
export function takeSecret(location, history, storage = ownStorage()) {
  const query = new URLSearchParams(location.search);
  const given = query.get("token");
  if (query.has("token") || query.has("open")) {
    query.delete("token");
    query.delete("open");
    const rest = query.toString();
    try {
      history.replaceState(history.state, "", `${location.pathname}${rest ? `?${rest}` : ""}${location.hash}`);
    } catch {
      // an address the history will not take keeps its query; the secret is kept all the same
    }
  }
  if (isDigest(given)) {
    heldSecret = given;
    try {
      storage?.setItem(SECRET_KEY, given);
    } catch {
      // full or refused storage: this page still holds it
    }
  }
  return ownerSecret(storage);
}

// The kept secret (a newer address opened in another tab of this origin wins), or the page's own.
export function ownerSecret(storage = ownStorage()) {
  try {
    const kept = storage?.getItem(SECRET_KEY);
    if (isDigest(kept)) return kept;
  } catch {
    // unreadable storage: the page's own
  }
  return heldSecret;
}

// fetch with the secret as the bearer token.
export function ownerFetch(url, init = {}) {
  const secret = ownerSecret();
  if (!secret) return globalThis.fetch(url, init);
  return globalThis.fetch(url, { ...init, headers: { ...(init.headers ?? {}), Authorization: `Bearer ${secret}` } });
}

const signatures = new Map();

// The artifact's address as the browser loads it: its path with "key", the path signed under the secret.
export function artifactAddress(url) {
  const secret = ownerSecret();
  if (!secret || !isText(url) || url.includes("?")) return url;
  const known = `${secret} ${url}`;
  let key = signatures.get(known);
  if (!key) {
    key = hmacSha256Hex(secret, url);
    if (signatures.size > 4096) signatures.clear();
    signatures.set(known, key);
  }
  return `${url}?key=${key}`;
}

const SHA256_K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

function rotate(x, n) {
  return (x >>> n) | (x << (32 - n));
}

// SHA-256 of the bytes: synchronous, since pictures are drawn as soon as a document is shown.
function sha256(bytes) {
  const padded = new Uint8Array(((bytes.length + 72) >> 6) << 6);
  padded.set(bytes);
  padded[bytes.length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, Math.floor(bytes.length / 0x20000000));
  view.setUint32(padded.length - 4, (bytes.length * 8) >>> 0);
  const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  const w = new Uint32Array(64);
  for (let block = 0; block < padded.length; block += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(block + 4 * i);
    for (let i = 16; i < 64; i++) {
      const s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    let [a, b, c, d, e, f, g, k] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (k + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i]) | 0;
      const t2 = ((rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      k = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
  }
  const out = new Uint8Array(32);
  const outView = new DataView(out.buffer);
  h.forEach((word, i) => outView.setUint32(4 * i, word));
  return out;
}

// HMAC-SHA-256 of the message under the key, both texts, as lower-case hexadecimal.
export function hmacSha256Hex(keyText, messageText) {
  const encoder = new TextEncoder();
  let key = encoder.encode(keyText);
  if (key.length > 64) key = sha256(key);
  const message = encoder.encode(messageText);
  const inner = new Uint8Array(64 + message.length);
  const outer = new Uint8Array(64 + 32);
  for (let i = 0; i < 64; i++) {
    inner[i] = (key[i] ?? 0) ^ 0x36;
    outer[i] = (key[i] ?? 0) ^ 0x5c;
  }
  inner.set(message, 64);
  outer.set(sha256(inner), 64);
  return Array.from(sha256(outer), (byte) => byte.toString(16).padStart(2, "0")).join("");
}
