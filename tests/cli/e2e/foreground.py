"""The program serving a viewer in the foreground until Ctrl-C, as the cases drive it."""

import signal
import subprocess

HINT = "Press Ctrl-C to stop the viewer.\n"


class Served:
    """The program serving in the foreground, read up to its hint line; `lines` without their line
    ends, `url` the address it printed above the hint."""

    def __init__(self, binary, args, cwd, env=None):
        self.process = subprocess.Popen([binary] + args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError(f"{args} ended before serving: {self.lines} {self.process.stderr.read()}")
            self.lines.append(line.rstrip("\n"))
            if line == HINT:
                break
        self.url = self.lines[-2].strip()

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=60)
        return self.process.returncode, out, err
