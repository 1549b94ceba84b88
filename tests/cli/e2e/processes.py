"""Whether a process the cases started, or were told of, still runs, and what it has started."""

import os
import select


def alive(pid):
    """Running: a zombie left for its adopter has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gone(pid, timeout=30):
    """The process has ended (or has a zombie left for its adopter), within the time-out: its process
    descriptor turns readable then, however long a killed process takes to die on a busy machine."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        return bool(poller.poll(timeout * 1000))
    finally:
        os.close(fd)


def children(pid):
    """The processes `pid`'s main thread started that still run or wait to be reaped."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def process_tree(pid):
    """`pid` and the processes it started, parents first."""
    tree = [pid]
    for member in tree:
        tree.extend(children(member))
    return tree


def command_line(pid):
    """The process's arguments as the kernel shows them (NUL-separated), or None once it has gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return None
