// A fake clock and a fake server for the loaders.

export class Clock {
  constructor() {
    this.now = 0;
    this.timers = [];
    this.nextId = 1;
    this.setTimeout = (f, ms) => {
      const id = this.nextId++;
      this.timers.push({ id, f, at: this.now + ms });
      return id;
    };
    this.clearTimeout = (id) => {
      this.timers = this.timers.filter((t) => t.id !== id);
    };
  }
  // The delay of the one pending timer (null when none).
  pendingDelay() {
    if (this.timers.length === 0) return null;
    if (this.timers.length > 1) throw new Error("more than one timer is pending");
    return this.timers[0].at - this.now;
  }
  // Fires the pending timer and lets what it started settle.
  async fire() {
    const t = this.timers.shift();
    this.now = t.at;
    t.f();
    await settle();
  }
}

export async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
}

export function answer(status, body, headers = {}) {
  const fields = new Map(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  return {
    ok: status >= 200 && status < 300,
    status,
    headers: { get: (name) => fields.get(name.toLowerCase()) ?? null },
    json: async () => {
      if (typeof body === "string") throw new SyntaxError("not JSON");
      return structuredClone(body);
    },
    text: async () => (typeof body === "string" ? body : JSON.stringify(body)),
  };
}

// A fetch whose answers come from `route(url)`: an answer, a thrown error, or a promise of either.
export function fakeFetch(route) {
  const calls = [];
  const fetch = async (url, init = {}) => {
    calls.push({ url, init });
    if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
    return route(url, init);
  };
  return { fetch, calls, urls: () => calls.map((c) => c.url) };
}
