#!/usr/bin/env python3
"""The launcher of the cases that use the per-user control directory: each case sees a fresh /tmp that
nothing outside sees, its exit status comes back, and no process it started outlives it, whether it
ends by itself or its launcher is killed as CTest kills a case on a time-out.

usage: private_tmp_test.py LAUNCHER REAPER
"""

import os
import select
import signal
import subprocess
import sys
import tempfile

PATIENCE = 60  # seconds; only a failing case waits this long
failures = []


def expect(ok, what, detail=""):
    if not ok:
        failures.append(f"{what}: {detail}")


def launched(launcher, reaper, script, **kwargs):
    return subprocess.Popen([launcher, reaper, "/bin/sh", "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def finished(process):
    """(status, out, err), or None when the launcher or something holding its output is still there."""
    try:
        out, err = process.communicate(timeout=PATIENCE)
        return process.returncode, out, err
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return None


def main(launcher, reaper):
    # (what, script inside, expected status, text its output holds, text its errors hold)
    cases = [
        ("the case's status comes back", "exit 7", 7, "", ""),
        ("a signal's end comes back as 128 + its number", "kill -TERM $$", 128 + signal.SIGTERM, "", ""),
        ("the case's /tmp is empty and a tmpfs", 'echo "[$(ls -A /tmp)]"; stat -f -c %T /tmp', 0, "[]\ntmpfs", ""),
        ("the case runs as the first child of the reaper", "echo parent=$PPID", 0, "parent=1", ""),
        ("what a case leaves running is killed and fails it", "sleep 600 & echo started", 1, "started",
         "outlived the test"),
        ("a daemon in a session of its own is killed too", "setsid sh -c 'sleep 600' & echo started", 1,
         "started", "outlived the test"),
        ("the reaper's own abort ends the case at once", "kill -ABRT 1; exec sleep 600", 128 + signal.SIGABRT, "",
         ""),
    ]
    with tempfile.TemporaryDirectory(dir="/tmp") as outside:
        marker = os.path.join(outside, "outside")
        open(marker, "w").close()
        for what, script, status, out_has, err_has in cases:
            got = finished(launched(launcher, reaper, script + "; touch /tmp/left-by-the-case"))
            if got is None:
                expect(False, what, "the launcher or a child of the case did not end")
                continue
            code, out, err = got
            expect(code == status, what, f"status {code}, wanted {status}; errors {err!r}")
            expect(out_has in out, what, f"output {out!r} lacks {out_has!r}")
            expect(err_has in err, what, f"errors {err!r} lack {err_has!r}")
            if os.path.exists("/tmp/left-by-the-case"):
                expect(False, what, "the case's /tmp is seen outside")
                os.remove("/tmp/left-by-the-case")
        expect(os.path.exists(marker), "the outer /tmp is left as it was", marker)

    # CTest ends a case that overruns its time with SIGKILL on the launcher: the whole case goes with it.
    case = launched(launcher, reaper, "sleep 600 & echo ready; exec sleep 600", start_new_session=True)
    line = case.stdout.readline()
    expect(line == "ready\n", "a killed launcher's case started", repr(line))
    case.kill()
    case.wait()
    # EOF on its output comes when the last process that held it, the sleeps inside, has gone.
    ended = select.select([case.stdout], [], [], PATIENCE)[0] and case.stdout.read() == ""
    expect(ended, "a killed launcher takes its case with it", "its output stayed open")
    if not ended:
        os.killpg(case.pid, signal.SIGKILL)  # the session it leads holds the sleeps a broken launcher left
    case.stdout.close()
    case.stderr.close()

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
