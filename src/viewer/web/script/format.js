// How the page reads out money, durations, states and times.

const usdFormat = new Intl.NumberFormat("en-US", {
  style: "currency",
  currency: "USD",
  minimumFractionDigits: 2,
  maximumFractionDigits: 5,
});

export function formatUsd(amount) {
  if (amount === null || amount === undefined) return "Not recorded";
  return usdFormat.format(amount);
}

// "est. <low>", with " – <high>" when they differ. A zero high reads "est. $0.00" in the bar and
// nothing in the details ("").
export function formatEstimate(estimate, place) {
  if (!isObject(estimate)) return "";
  const { low_usd: low, high_usd: high } = estimate;
  if (high === 0) return place === "bar" ? `est. ${formatUsd(0)}` : "";
  return low === high ? `est. ${formatUsd(low)}` : `est. ${formatUsd(low)} – ${formatUsd(high)}`;
}

// Durations of the details panel: "999 ms", "1.5 s", "1m 01s".
export function formatDuration(ms) {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const tenths = Math.round(ms / 100) / 10;
  if (tenths < 60) return `${tenths} s`;
  let minutes = Math.floor(ms / 60000);
  let seconds = Math.round((ms - minutes * 60000) / 1000);
  if (seconds === 60) {
    minutes += 1;
    seconds = 0;
  }
  return `${minutes}m ${String(seconds).padStart(2, "0")}s`;
}

// Times that count up on cards and in the bar: "<s>s", "<m>m <ss>s", "<h>h <mm>m".
export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  if (total < 60) return `${total}s`;
  if (total < 3600) return `${Math.floor(total / 60)}m ${String(total % 60).padStart(2, "0")}s`;
  return `${Math.floor(total / 3600)}h ${String(Math.floor((total % 3600) / 60)).padStart(2, "0")}m`;
}

// The colour family of a state badge.
export function badgeTone(state) {
  if (state === "succeeded" || state === "done") return "good";
  if (state === "failed" || state === "blocked") return "bad";
  if (["cancelling", "cancelled", "interrupted", "maybe"].includes(state)) return "warn";
  if (state === "planned") return "info";
  return "idle";
}

// The glyph of a state: one of eight.
export function stateGlyph(state) {
  switch (state) {
    case "succeeded":
    case "cached":
    case "done":
      return "succeeded";
    case "failed":
    case "blocked":
      return "failed";
    case "running":
      return "running";
    case "waiting":
      return "waiting";
    case "cancelling":
    case "cancelled":
    case "interrupted":
      return "cancelled";
    case "skipped":
    case "absent":
      return "skipped";
    case "maybe":
    case "unexpanded":
      return "maybe";
    default:
      return "pending";
  }
}

export function stateText(state) {
  return stateWords(state);
}

function timeMs(stamp) {
  if (!isTimeStamp(stamp)) return null;
  const t = Date.parse(stamp);
  return Number.isFinite(t) ? t : null;
}

// What a card's state line says at `now` (milliseconds since the epoch).
export function cardStateText(node, now, hasPorts) {
  if (node.state === "running") {
    const started = timeMs(node.started_at);
    if (started === null) return "running";
    const waited = isWhole(node.waited_ms, 0) ? node.waited_ms : 0;
    return formatElapsed(now - (started + waited));
  }
  if (node.state === "waiting") {
    if (!isText(node.waiting_for)) return "waiting";
    const since = timeMs(node.waiting_since);
    const route = cutText(node.waiting_for, hasPorts ? 18 : 12);
    return since === null ? `waiting for ${route}` : `waiting for ${route} · ${formatElapsed(now - since)}`;
  }
  return stateWords(node.state);
}

const creationFormat = new Intl.DateTimeFormat(undefined, {
  month: "short",
  day: "numeric",
  year: "numeric",
  hour: "numeric",
  minute: "2-digit",
  second: "2-digit",
});

export function formatCreationTime(stamp) {
  const t = timeMs(stamp);
  return t === null ? "Creation time not recorded" : creationFormat.format(new Date(t));
}
