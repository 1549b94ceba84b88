#!/usr/bin/env python3
"""Kills `export` with SIGKILL at random moments while it copies 64 MiB of artifacts and checks what the
kill leaves: the destination absent or a whole export, nothing beside it but the run and `.zu-export-*`
staging folders, and the run folder as it was, its lock free.

    export_crash.py PROGRAM [MOMENTS]"""

import fcntl
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from export_fixture import check_whole, folder_state, make_run  # noqa: E402

ENV = dict(os.environ, LANG="C.UTF-8")


def main():
    program = os.path.abspath(sys.argv[1])
    moments = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    rng = random.Random(int(os.environ.get("ZU_CRASH_SEED", "36")))
    with tempfile.TemporaryDirectory(prefix="zu-export-crash-") as tmp:
        tmp = os.path.realpath(tmp)
        run = os.path.join(tmp, "run")
        digests = make_run(run, 16, 4 << 20)
        state = folder_state(run)
        dest = os.path.join(tmp, "out")

        start = time.monotonic()
        done = subprocess.run([program, "export", "run", "--out", "out"], cwd=tmp, capture_output=True,
                              timeout=120, env=ENV)
        took = time.monotonic() - start
        if done.returncode != 0:
            raise AssertionError(f"undisturbed export: {done.returncode} {done.stderr.decode()}")
        check_whole(dest, digests)
        printed = re.search(r"^Manifest: ([0-9a-f]{64})$", done.stdout.decode(), re.M)
        with open(os.path.join(dest, "manifest.json"), "rb") as f:
            if not printed or printed.group(1) != hashlib.sha256(f.read()).hexdigest():
                raise AssertionError(f"the printed manifest digest is not the file's: {done.stdout.decode()}")

        whole = 0
        for moment in range(moments):
            shutil.rmtree(dest, ignore_errors=True)
            for name in os.listdir(tmp):
                if name.startswith(".zu-export-"):
                    shutil.rmtree(os.path.join(tmp, name))
            proc = subprocess.Popen([program, "export", "run", "--out", "out"], cwd=tmp,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
            time.sleep(rng.uniform(0, took * 1.1))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            left = sorted(n for n in os.listdir(tmp) if n not in ("run", "out") and not n.startswith(".zu-export-"))
            if left:
                raise AssertionError(f"moment {moment}: left {left}")
            if os.path.lexists(dest):
                check_whole(dest, digests)
                whole += 1
            if folder_state(run) != state:
                raise AssertionError(f"moment {moment}: the run folder changed")
            with open(os.path.join(run, "run.lock"), "rb+") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print(f"{moments} moments, {whole} left a whole export: undisturbed export {took:.2f} s")


if __name__ == "__main__":
    main()
