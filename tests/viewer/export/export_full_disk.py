#!/usr/bin/env python3
"""Exports 2 MiB of artifacts onto a 1 MiB tmpfs mounted in a private mount namespace: the export fails
with `write_failed` and leaves nothing on the small file system. Skipped (status 77) where the kernel
refuses the namespace or the mount.

    export_full_disk.py PROGRAM"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from export_fixture import folder_state, make_run  # noqa: E402

# Runs inside the namespace, where the mount lives; what it saw is written outside the tmpfs.
INSIDE = r'''
set -e
mount -t tmpfs -o size=1m zu-full "$1/small" || exit 77
cd "$1/small"
set +e
"$2" export "$1/run" --out out --json > "$1/result.json"
echo $? > "$1/status"
ls -A > "$1/left"
'''


def main():
    program = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="zu-export-full-") as tmp:
        tmp = os.path.realpath(tmp)
        make_run(os.path.join(tmp, "run"), 4, 512 << 10)
        state = folder_state(os.path.join(tmp, "run"))
        os.mkdir(os.path.join(tmp, "small"))
        try:
            done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", INSIDE, "sh", tmp, program],
                                  capture_output=True, timeout=120, env=dict(os.environ, LANG="C.UTF-8"))
        except FileNotFoundError:
            print("skipped: no unshare")
            return 77
        if done.returncode != 0:
            print(f"skipped: the kernel refused a private tmpfs: {done.stderr.decode().strip()}")
            return 77
        with open(os.path.join(tmp, "status")) as f:
            status = int(f.read())
        with open(os.path.join(tmp, "result.json")) as f:
            result = json.load(f)
        with open(os.path.join(tmp, "left")) as f:
            left = f.read().split()
        if status != 2 or result.get("code") != "write_failed":
            raise AssertionError(f"status {status}, {result}")
        if left:
            raise AssertionError(f"the full file system still holds {left}")
        if folder_state(os.path.join(tmp, "run")) != state:
            raise AssertionError("the run folder changed")
        if os.listdir(os.path.join(tmp, "small")):
            raise AssertionError("the mount leaked out of its namespace")
    print("write_failed, nothing left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
