"""A finished stand-in run folder whose one step placed `count` PNG outputs of `size` random bytes, and
the checks of an export of it read back from disk."""

import hashlib
import json
import os

# Real expand output of the plans fixture's one-step workflow, so the run reads as a valid plan.
PLAN_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures", "viewer", "plan-one.json")
with open(PLAN_PATH, encoding="utf-8") as _f:
    PLAN_TEXT = _f.read()
PLAN_DIGEST = json.loads(PLAN_TEXT)["plan"]


def make_run(run, count, size):
    os.makedirs(os.path.join(run, "files", "draw"), exist_ok=True)
    with open(os.path.join(run, "plan.json"), "w", encoding="utf-8") as f:
        f.write(PLAN_TEXT)
    outputs = {}
    for i in range(count):
        data = os.urandom(size)
        with open(os.path.join(run, "files", "draw", f"o{i}.png"), "wb") as f:
            f.write(data)
        outputs[f"o{i}"] = {"file": {"digest": hashlib.sha256(data).hexdigest(), "kind": "image/png",
                                     "name": f"o{i}.png", "size": size}}

    def event(name, offset, **members):
        members.update(kind="zu-run-events-v1", event=name, invocation_id="inv-1", plan=PLAN_DIGEST,
                       offset_ms=offset)
        return json.dumps(members) + "\n"

    with open(os.path.join(run, "events.jsonl"), "w", encoding="utf-8") as f:
        f.write(event("run_started", 0, started_at="2025-01-02T03:04:05.000Z"))
        f.write(event("node_started", 1, id="draw#1", path="draw", **{"with": {}}))
        f.write(event("node_finished", 2, id="draw#1", outputs=outputs))
        f.write(event("run_finished", 3, ok=True, charged_usd=0))
    open(os.path.join(run, "run.lock"), "w").close()
    return sorted(o["file"]["digest"] for o in outputs.values())


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def folder_state(folder):
    """Every entry's relative name, size, inode and modification time."""
    out = []
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(parent, name)
            st = os.lstat(path)
            out.append((os.path.relpath(path, folder), st.st_size, st.st_ino, st.st_mtime_ns))
    return sorted(out)


def check_whole(dest, digests):
    """Raises unless `dest` is a complete export of the artifacts with these digests."""
    with open(os.path.join(dest, "manifest.json"), "rb") as f:
        manifest = json.loads(f.read())
    if manifest.get("kind") != "zu-run-export-v1":
        raise AssertionError(f"manifest kind {manifest.get('kind')!r}")
    listed = manifest["artifacts"]
    if sorted(a["digest"] for a in listed) != digests:
        raise AssertionError("the manifest lists other artifacts")
    expected = {"manifest.json", "artifacts"} | {a["path"] for a in listed}
    found = set()
    for parent, dirs, files in os.walk(dest):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(parent, name), dest))
    if found != expected:
        raise AssertionError(f"export holds {sorted(found ^ expected)} beyond or short of its manifest")
    for a in listed:
        path = os.path.join(dest, a["path"])
        if os.path.getsize(path) != a["size"] or sha256_file(path) != a["digest"]:
            raise AssertionError(f"{a['path']} is not the artifact's bytes")
    return manifest
