#!/usr/bin/env python3
"""Kills `runs remove --yes` and `cache prune --yes` with SIGKILL at random moments and checks what the
kill leaves: every run folder on disk still lists (as a run, a folder being removed, or a missing index
entry), a second `runs remove` of whatever lists finishes the job, and every record the store keeps
names only stored files that are still present.

    removal_crash.py PROGRAM [MOMENTS]

The project holds an allocated run of 10,000 files and an external run known only through the run index;
the store holds results, calls and files that the runs name and as many that nothing names."""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DIGEST = re.compile(r"(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def digest(n):
    return hashlib.sha256(str(n).encode()).hexdigest()


PLAN = '{"kind":"zu-graph-v1","workflow":{"id":"hero","file":"workflows/hero.yaml"}}\n'


def make_project(root, files):
    write(os.path.join(root, "ve.veve"), "zu: project/v1\n")
    cache = os.path.join(root, ".zu", "cache")
    # The project's own mark as the cache's user, so that no earlier user is assumed.
    write(os.path.join(cache, "projects", hashlib.sha256(root.encode()).hexdigest()), "")
    named = []
    for n in range(200):
        d = digest(n)
        write(os.path.join(cache, "files", d[:2], d), "x" * 10)
        record = {"file": d}
        r = digest(f"result{n}")
        write(os.path.join(cache, "results", r[:2], r + ".json"), json.dumps(record))
        c = digest(f"call{n}")
        write(os.path.join(cache, "calls", c[:2], c + ".json"), json.dumps({"answer": d, "cost_usd": 0.01}))
        if n % 2 == 0:
            named.append(r)
            named.append(c)
    events = "".join(json.dumps({"event": "node_finished", "result": k}) + "\n" for k in named)
    started = json.dumps({"event": "run_started", "created_at": "2026-01-02T10:00:00.000Z"}) + "\n"
    big = os.path.join(root, "runs", "hero", "2026-01-02-1")
    write(os.path.join(big, "plan.json"), PLAN)
    write(os.path.join(big, "events.jsonl"), started + events + json.dumps({"event": "run_finished", "ok": True}) + "\n")
    for n in range(files):
        write(os.path.join(big, "files", f"{n % 100:02d}", f"f{n}"), "y")
    outside = os.path.join(root, "elsewhere", "run")
    write(os.path.join(outside, "plan.json"), PLAN)
    write(os.path.join(outside, "events.jsonl"), started + json.dumps({"event": "run_finished", "ok": True}) + "\n")
    write(os.path.join(outside, "files", "a"), "z")
    rel = "elsewhere/run"
    write(os.path.join(root, ".zu", "runs", hashlib.sha256(rel.encode()).hexdigest() + ".json"),
          json.dumps({"folder": rel}))
    write(os.path.join(root, ".zu", "runs", ".gitignore"), "*\n")
    return big, outside


def run(program, root, *args, check=True):
    done = subprocess.run([program, *args], cwd=root, capture_output=True, timeout=300,
                          env=dict(os.environ, LANG="C.UTF-8"))
    if check and done.returncode not in (0, 1):
        raise AssertionError(f"{args}: status {done.returncode}\n{done.stdout.decode()}{done.stderr.decode()}")
    return done


def listed(program, root):
    done = run(program, root, "runs", "list", "--json")
    doc = json.loads(done.stdout)
    return {os.path.normpath(os.path.join(root, r["folder"])): r["state"] for r in doc["runs"]}


def folders_on_disk(root):
    found = []
    for parent in (os.path.join(root, "runs", "hero"), os.path.join(root, "elsewhere")):
        if os.path.isdir(parent):
            found += [os.path.join(parent, name) for name in os.listdir(parent)]
    return found


def check_store(root):
    cache = os.path.join(root, ".zu", "cache")
    files = set()
    for shard in os.listdir(os.path.join(cache, "files")) if os.path.isdir(os.path.join(cache, "files")) else []:
        files.update(os.listdir(os.path.join(cache, "files", shard)))
    for family in ("results", "calls"):
        base = os.path.join(cache, family)
        for shard in os.listdir(base) if os.path.isdir(base) else []:
            for name in os.listdir(os.path.join(base, shard)):
                if not name.endswith(".json"):
                    continue
                with open(os.path.join(base, shard, name), encoding="utf-8") as f:
                    text = f.read()
                # Records also name one another; only the digests of stored files count here.
                for d in DIGEST.findall(text):
                    if d in FILE_DIGESTS and d not in files:
                        raise AssertionError(f"{family}/{shard}/{name} names {d}, which is gone")


FILE_DIGESTS = {digest(n) for n in range(200)}


def kill_at(program, root, delay, *args):
    proc = subprocess.Popen([program, *args], cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, LANG="C.UTF-8"))
    time.sleep(delay)
    proc.send_signal(signal.SIGKILL)
    proc.wait()


def main():
    program = os.path.abspath(sys.argv[1])
    moments = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    rng = random.Random(int(os.environ.get("ZU_CRASH_SEED", "28")))
    with tempfile.TemporaryDirectory(prefix="zu-crash-") as tmp:
        tmp = os.path.realpath(tmp)
        root = os.path.join(tmp, "p")
        make_project(root, 10_000)
        # How long an undisturbed removal and prune take here, to spread the kills over.
        start = time.monotonic()
        run(program, root, "cache", "prune", "--yes")
        prune_time = time.monotonic() - start
        shutil.rmtree(root)
        big, outside = make_project(root, 10_000)
        start = time.monotonic()
        run(program, root, "runs", "remove", "--yes", big, outside)
        remove_time = time.monotonic() - start
        assert folders_on_disk(root) == [], folders_on_disk(root)

        # Each round kills a removal and then a prune: two moments per round.
        for round_no in range((moments + 1) // 2):
            shutil.rmtree(root)
            big, outside = make_project(root, 10_000)
            kill_at(program, root, rng.uniform(0, remove_time), "runs", "remove", "--yes", big, outside)
            check_store(root)
            states = listed(program, root)
            for folder in folders_on_disk(root):
                if folder not in states:
                    raise AssertionError(f"round {round_no}: {folder} is on disk but no scan finds it")
            for folder, state in states.items():
                if state not in ("succeeded", "removing", "missing"):
                    raise AssertionError(f"round {round_no}: {folder} lists as {state}")
            kill_at(program, root, rng.uniform(0, prune_time), "cache", "prune", "--yes")
            check_store(root)
            # A second removal of whatever lists finishes the job.
            done = run(program, root, "runs", "remove", "--yes", *states.keys())
            if done.returncode != 0:
                raise AssertionError(f"round {round_no}: the second removal: {done.stdout.decode()}{done.stderr.decode()}")
            if folders_on_disk(root) or listed(program, root):
                raise AssertionError(f"round {round_no}: left {folders_on_disk(root)} {listed(program, root)}")
            # The prune, interrupted or not, finishes too.
            done = run(program, root, "cache", "prune", "--yes")
            if done.returncode != 0:
                raise AssertionError(f"round {round_no}: the prune after: {done.stdout.decode()}{done.stderr.decode()}")
            check_store(root)
    print(f"{moments} moments: removal {remove_time:.2f} s, prune {prune_time:.2f} s")


if __name__ == "__main__":
    main()
