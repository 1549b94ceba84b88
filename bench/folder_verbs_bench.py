#!/usr/bin/env python3
"""Times the run-folder verbs as whole processes over generated projects: `runs list` and
`runs list --json` over 1,000 and 10,000 runs, `runs remove --yes` of 30 and 300 finished runs of 200
steps that the project service has catalogued, and `cache prune`, dry and with --yes, over stores of
10,000 and 100,000 objects of which 1,000 runs name half. Each scenario runs several times and reports the median
wall time; one more run under /usr/bin/time -v gives the peak resident memory. The listing's yardstick reads and
parses the same plan.json files and the first and last lines of each events.jsonl in this process
(os.scandir and json.loads), so a ratio near 1 means the program costs about what reading its inputs
costs. The removal's yardstick is one `rm -rf` of the same folders and an fsync of their parent, the
removal's durability. The prune's yardstick lists
the shards, reads every run file and record and takes one lstat per stored file (with --yes, it also
unlinks what the prune removes); a store removed by --yes is made again before each timed run. Each ratio is given
for wall time and for CPU time (user and system, the program's children included): on a loaded machine the second
is the steadier. Run it on a Release build:

    bench/folder_verbs_bench.py build/bench/src/cli/zezuv-ud [--runs N] [--json] [--only list,remove,prune] [--small]
"""

import argparse
import hashlib
import json
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = (1000, 10000)
REMOVE_SIZES = (30, 300)
REMOVE_STEPS = 200
PRUNE_SIZES = (10000, 100000)
PRUNE_RUNS = 1000


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def make_project(root, n):
    write(os.path.join(root, "ve.veve"), "zu: project/v1\n")
    for i in range(n):
        wf = f"wf{i % 20}"
        folder = os.path.join(root, "runs", wf, f"2026-01-{1 + i % 28:02d}-{1 + i}")
        write(os.path.join(folder, "plan.json"),
              json.dumps({"kind": "zu-graph-v1", "workflow": {"id": wf, "file": f"workflows/{wf}.yaml"},
                          "takes_file": f"workflows/{wf}.takes.yaml"}))
        events = [
            {"event": "run_started", "created_at": f"2026-01-{1 + i % 28:02d}T10:00:{i % 60:02d}.000Z"},
            {"event": "node_started", "id": "draw#1", "path": "draw", "take": [1]},
            {"event": "node_finished", "id": "draw#1", "path": "draw", "outputs": {}},
            {"event": "run_finished", "ok": i % 3 != 0, "charged_usd": 0.5},
        ]
        write(os.path.join(folder, "events.jsonl"), "".join(json.dumps(e) + "\n" for e in events))


def read_in_process(root):
    count = 0
    runs = os.path.join(root, "runs")
    for wf in os.scandir(runs):
        for run in os.scandir(wf.path):
            with open(os.path.join(run.path, "plan.json"), "rb") as f:
                json.loads(f.read())
            with open(os.path.join(run.path, "events.jsonl"), "rb") as f:
                lines = f.read().splitlines()
                json.loads(lines[0])
                json.loads(lines[-1])
            count += 1
    return count


PLAN_DIGEST = "b" * 64


def event_line(name, offset, members):
    line = (f'{{"kind":"zu-run-events-v1","event":"{name}","invocation_id":"inv-1","plan":"{PLAN_DIGEST}",'
            f'"offset_ms":{offset}')
    return line + ("," + members if members else "") + "}\n"


def write_step_run(folder, steps):
    """A finished run of image steps in the shape the planner and the driver write."""
    instances = []
    for s in range(steps):
        path = f"g{s % 100}.s{s // 100}"
        instances.append(
            f'{{"bindings":[],"id":"{path}","identity":null,"interface_bindings":[],"judged_by":[],"judges":null,'
            f'"key":null,"needs":[],"path":"{path}","phase":1,"price":{{"high_usd":0.01,"low_usd":0.01}},"reads":[],'
            f'"routes":{{}},"state":"planned","step":"{path}","take":[1],"type":"zu/image.generate@1.1",'
            f'"uses":"zu/image.generate@1","view":false,"waiting_on":[],'
            f'"with":{{"background":"auto","prompt":"picture {s}","vars":{{}}}}}}')
    write(os.path.join(folder, "plan.json"),
          '{"estimate":{"ceiling_usd":null,"high_usd":1,"low_usd":0.5},"instances":[' + ",".join(instances) +
          f'],"kind":"zu-graph-v1","pending":[],"plan":"{PLAN_DIGEST}","problems":[],"scopes":[],"types":{{}},'
          '"workflow":{"file":"workflows/bench.yaml","id":"bench","title":"Bench"}}')
    log = [event_line("run_started", 0, '"started_at":"2025-01-02T03:04:05.000Z","created_at":"2025-01-02T03:04:05.000Z"')]
    at = 1
    for s in range(steps):
        path = f"g{s % 100}.s{s // 100}"
        digest_s = digest(f"image {s}")
        write(os.path.join(folder, "files", path, "image.png"), "x" * 64)
        log.append(event_line("node_started", at, f'"id":"{path}","path":"{path}","with":{{"n":{s}}}'))
        log.append(event_line("node_finished", at + 1,
                              f'"id":"{path}","outputs":{{"image":{{"file":{{"digest":"{digest_s}",'
                              '"kind":"image/png","name":"image.png","size":64}}}}'))
        at += 2
    log.append(event_line("run_finished", at, '"ok":true,"charged_usd":0'))
    write(os.path.join(folder, "events.jsonl"), "".join(log))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_remove_project(root, binary, n):
    """n finished runs, each catalogued by one listing of a project service started for it."""
    write(os.path.join(root, "ve.veve"), "zu: project/v1\n")
    # One run written, the others copies of it: the same bytes in every folder, made quickly.
    first = os.path.join(root, "runs", "bench", "2026-01-01-1")
    write_step_run(first, REMOVE_STEPS)
    for i in range(1, n):
        subprocess.run(["cp", "-a", first, os.path.join(root, "runs", "bench", f"2026-01-01-{1 + i}")], check=True)
    port = free_port()
    subprocess.run([binary, "start", "--background", "--port", str(port)], cwd=root, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with open(os.path.join(root, ".zu", "service", "instance.json")) as f:
            token = json.load(f)["token"]
        request = (f"GET /api/catalog HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
                   "Connection: close\r\n\r\n")
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request.encode())
            answer = b"".join(iter(lambda: s.recv(65536), b""))
        entries = os.listdir(os.path.join(root, ".zu", "service", "entries"))
        if not answer.startswith(b"HTTP/1.1 200") or len([e for e in entries if e.endswith(".json")]) != n:
            sys.exit(f"the service did not catalogue the {n} runs")
    finally:
        subprocess.run([binary, "stop"], cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def remove_yardstick(root):
    runs = os.path.join(root, "runs", "bench")
    subprocess.run(["rm", "-rf"] + [entry.path for entry in os.scandir(runs)], check=True)
    fd = os.open(runs, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def make_prune_project(root, objects):
    """A project of PRUNE_RUNS runs and a store of `objects` records and files, half of them named."""
    write(os.path.join(root, "ve.veve"), "zu: project/v1\n")
    cache = os.path.join(root, ".zu", "cache")
    write(os.path.join(cache, "projects", digest(root)), "")
    named = [[] for _ in range(PRUNE_RUNS)]
    for i in range(objects // 2):
        f = digest(f"file{i}")
        write(os.path.join(cache, "files", f[:2], f), "x" * 100)
        r = digest(f"result{i}")
        write(os.path.join(cache, "results", r[:2], r + ".json"),
              json.dumps({"kind": "zu-result-record-v1", "identity": r, "outputs": {"image": {"file": {"digest": f}}}}))
        if i % 2 == 0:
            named[i % PRUNE_RUNS].append(r)
    for i in range(PRUNE_RUNS):
        folder = os.path.join(root, "runs", "wf", f"2026-01-01-{1 + i}")
        write(os.path.join(folder, "plan.json"), json.dumps({"kind": "zu-graph-v1", "workflow": {"id": "wf"}}))
        events = [{"event": "run_started", "created_at": "2026-01-01T10:00:00.000Z"}]
        events += [{"event": "node_finished", "id": f"s#{j}", "result": r} for j, r in enumerate(named[i])]
        events.append({"event": "run_finished", "ok": True})
        write(os.path.join(folder, "events.jsonl"), "".join(json.dumps(e) + "\n" for e in events))


def prune_yardstick(root, unlink):
    """What a prune must at least do: list, read, lstat, and with `unlink` remove the unnamed half."""
    cache = os.path.join(root, ".zu", "cache")
    for run in os.scandir(os.path.join(root, "runs", "wf")):
        for name in ("plan.json", "events.jsonl"):
            with open(os.path.join(run.path, name), "rb") as f:
                f.read().decode("utf-8")
    gone = []
    for family in ("results", "files"):
        for shard in os.scandir(os.path.join(cache, family)):
            for entry in os.scandir(shard.path):
                if family == "results":
                    with open(entry.path, "rb") as f:
                        f.read().decode("utf-8")
                else:
                    os.lstat(entry.path)
                if unlink and entry.name[1] in "02468ace":
                    gone.append(entry.path)
    for path in gone:
        os.unlink(path)


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_call(call):
    """Wall seconds and CPU seconds (this process's and its children's) of one call."""
    start, cpu = time.perf_counter(), time.process_time() + children_cpu_seconds()
    call()
    return time.perf_counter() - start, time.process_time() + children_cpu_seconds() - cpu


def alternating(first, second, runs, prepare=lambda: None):
    """The medians of wall and CPU seconds of two calls timed in turn, `prepare` before each, so a change
    of the machine's load falls on both alike."""
    times = ([], [])
    for _ in range(runs):
        for call, into in ((first, times[0]), (second, times[1])):
            prepare()
            into.append(timed_call(call))
    return tuple((statistics.median(t[0] for t in ts), statistics.median(t[1] for t in ts)) for ts in times)


def peak_rss_mb(argv, cwd):
    proc = subprocess.run(["/usr/bin/time", "-v"] + argv, cwd=cwd, capture_output=True)
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr.decode("utf-8", "replace"))
    return int(found.group(1)) / 1024 if found else None


def result(scenario, seconds, yardstick, peak):
    """One scenario's figures from the (wall, cpu) medians of the program and of its yardstick."""
    return {"scenario": scenario, "seconds": seconds[0], "yardstick_seconds": yardstick[0],
            "ratio": seconds[0] / yardstick[0], "cpu_seconds": seconds[1], "yardstick_cpu_seconds": yardstick[1],
            "cpu_ratio": seconds[1] / yardstick[1] if yardstick[1] > 0 else float("nan"), "peak_rss_mb": peak}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--only", default="list,remove,prune")
    parser.add_argument("--small", action="store_true", help="only the smaller size of each scenario")
    args = parser.parse_args()
    only = set(args.only.split(","))
    binary = os.path.abspath(args.binary)
    results = []
    with tempfile.TemporaryDirectory(prefix="zu-folder-bench-") as tmp:
        sizes = lambda all_sizes: all_sizes[:1] if args.small else all_sizes
        for n in sizes(REMOVE_SIZES) if "remove" in only else ():
            template = os.path.join(tmp, f"remove{n}-template")
            root = os.path.join(tmp, f"remove{n}")
            make_remove_project(root, binary, n)
            os.rename(root, template)

            def fresh_copy():
                shutil.rmtree(root, ignore_errors=True)
                subprocess.run(["cp", "-a", template, root], check=True)

            argv = [binary, "runs", "remove", "--workflow", "bench", "--yes"]

            def call():
                done = subprocess.run(argv, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if done.returncode != 0 or os.listdir(os.path.join(root, "runs", "bench")):
                    sys.exit(f"{' '.join(argv)} exited {done.returncode} or left runs behind")
                if [e for e in os.listdir(os.path.join(root, ".zu", "service", "entries")) if e.endswith(".json")]:
                    sys.exit(f"{' '.join(argv)} left catalog entries behind")

            yardstick, seconds = alternating(lambda: remove_yardstick(root), call, args.runs, fresh_copy)
            shutil.rmtree(root, ignore_errors=True)
            subprocess.run(["cp", "-a", template, root], check=True)
            results.append(result(f"runs remove {n} runs", seconds, yardstick, peak_rss_mb(argv, root)))
            shutil.rmtree(root, ignore_errors=True)
            shutil.rmtree(template, ignore_errors=True)
        for n in sizes(SIZES) if "list" in only else ():
            root = os.path.join(tmp, f"p{n}")
            make_project(root, n)
            assert read_in_process(root) == n
            for extra in ([], ["--json"]):
                argv = [binary, "runs", "list"] + extra

                def call():
                    done = subprocess.run(argv, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    if done.returncode != 0:
                        sys.exit(f"{' '.join(argv)} exited {done.returncode}")

                yardstick, seconds = alternating(lambda: read_in_process(root), call, args.runs)
                results.append(result(f"runs list{' --json' if extra else ''} {n} runs", seconds, yardstick,
                                      peak_rss_mb(argv, root)))
        for n in sizes(PRUNE_SIZES) if "prune" in only else ():
            for extra in ([], ["--yes"]):
                root = os.path.join(tmp, f"prune{n}")

                def fresh():
                    shutil.rmtree(root, ignore_errors=True)
                    make_prune_project(root, n)

                def timed(call):
                    times = []
                    for _ in range(args.runs):
                        if extra or not os.path.exists(root):
                            fresh()
                        times.append(timed_call(call))
                    return statistics.median(t[0] for t in times), statistics.median(t[1] for t in times)

                yardstick = timed(lambda: prune_yardstick(root, bool(extra)))
                argv = [binary, "cache", "prune"] + extra

                def call():
                    done = subprocess.run(argv, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    if done.returncode != 0:
                        sys.exit(f"{' '.join(argv)} exited {done.returncode}")

                seconds = timed(call)
                fresh()
                results.append(result(f"cache prune{' --yes' if extra else ''} {n} objects", seconds, yardstick,
                                      peak_rss_mb(argv, root)))
                shutil.rmtree(root, ignore_errors=True)
    if args.json:
        print(json.dumps(results, indent=2))
        return
    for r in results:
        rss = f"{r['peak_rss_mb']:.1f} MB" if r["peak_rss_mb"] is not None else "?"
        print(f"{r['scenario']:<32} {r['seconds'] * 1000:9.1f} ms  reading {r['yardstick_seconds'] * 1000:9.1f} ms"
              f"  ratio {r['ratio']:.2f}  cpu ratio {r['cpu_ratio']:.2f}  peak {rss}")


if __name__ == "__main__":
    main()
