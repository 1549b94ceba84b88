#!/usr/bin/env python3
"""Runs the guide in README.md against the built program, so that the guide cannot drift from it.

The guide's blocks are read in order and played in one bash session, in a scratch folder laid out like
the repository after ./scripts/demo (build/release/src/cli/zezuv-ud is the program under test, scripts/
and python/ are the repository's own):

    ```console        a session: "$ COMMAND" lines run in the shell (a line ending in "\\" goes on);
    $ COMMAND         the lines after a command are what it prints, standard output and standard
    OUTPUT            error together; "…" in a line stands for any text and a line "…" alone for any
    ```               lines. A command that prints nothing in the guide may print anything, but must
                      exit 0; one whose output the guide shows may exit otherwise.
    ```yaml           a file: when its first line is a comment naming a path ("# workflows/a.yaml"),
    # PATH            the block is written there, relative to the session's folder, before the next
    ...               command runs, into a folder the guide made itself. Blocks of any other kind are
                      left alone.
    ```

The built-in node types the guide says have no implementation are the catalog's types without a body.

A command whose shown output ends with "Press Ctrl-C to stop …" serves in the foreground: it is
interrupted as a user would once that line is out. The session runs in a network namespace of its own,
so the project service's fixed port meets no other program, with a browser opener that records the
addresses it is given.

usage: readme_guide.py BINARY REPOSITORY
"""

import ctypes
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from processes import children

DONE = "__zu_guide_done__"
COMMAND_SECONDS = 240


def blocks(readme):
    """(kind, first line number, lines) of each fenced block, in order."""
    found, lines, i = [], readme.split("\n"), 0
    while i < len(lines):
        fence = re.match(r"^```(\S*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start, body = i + 1, []
        i += 1
        while i < len(lines) and lines[i] != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise AssertionError(f"README.md:{start}: the block is never closed")
        found.append((fence.group(1), start + 1, body))
        i += 1
    return found


def steps(readme):
    """("file", path, text, line) and ("command", text, expected lines, line), in the guide's order."""
    out = []
    for kind, line, body in blocks(readme):
        if kind == "console":
            i = 0
            while i < len(body):
                if not body[i].startswith("$ "):
                    raise AssertionError(f"README.md:{line + i}: a console block starts with a command")
                at, command = line + i, body[i][2:]
                while command.endswith("\\"):
                    i += 1
                    command = command[:-1] + "\n" + body[i]
                i += 1
                expected = []
                while i < len(body) and not body[i].startswith("$ "):
                    expected.append(body[i])
                    i += 1
                out.append(("command", command, expected, at))
        elif body and re.match(r"^(#|//) [\w./-]+$", body[0]):
            out.append(("file", body[0].split(" ", 1)[1], "\n".join(body) + "\n", line))
    return out


def line_pattern(expected):
    return re.compile("".join(".*" if part == "…" else re.escape(part) for part in re.split("(…)", expected)) + r"\Z")


def matches(expected, actual):
    """Whether the printed lines are the shown ones, with "…" for any text or, alone, for any lines."""
    if not expected:
        return not actual
    if expected[0] == "…":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and line_pattern(expected[0]).match(actual[0]) is not None and matches(expected[1:], actual[1:])


def unimplemented_types_check(readme, repository):
    """What is wrong with the guide's list of the built-in types that have no implementation."""
    with open(os.path.join(repository, "src", "core", "builtins", "catalog.json"), encoding="utf-8") as f:
        catalog = json.load(f)
    none = sorted(t["uses"] for t in catalog["types"] if t.get("body") == "none")
    section = readme.split("\n## What this build does not do\n", 1)
    if len(section) != 2:
        return "README.md has no section \"What this build does not do\""
    listed = section[1].split("\n- ")[1]
    named = sorted(re.findall(r"`(zu/[\w.]+@\d+)`", listed))
    if named != none:
        return f"README.md lists {named} as having no implementation; the catalog has {none}"
    return None


def own_network():
    """Runs in the session's shell before bash starts: a network namespace with only its loopback up."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet, clone_newuser = 0x40000000, 0x10000000
    if os.geteuid() == 0:
        if libc.unshare(clone_newnet) != 0:
            raise OSError(ctypes.get_errno(), "unshare of the network")
    else:  # the same user inside a namespace of its own, which may make a network namespace
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(clone_newuser | clone_newnet) != 0:
            raise OSError(ctypes.get_errno(), "unshare of the user and the network")
        for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"), ("gid_map", f"{gid} {gid} 1")):
            with open(f"/proc/self/{name}", "w") as f:
                f.write(text)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))  # SIOCSIFFLAGS, IFF_UP


class Session:
    def __init__(self, root, env):
        self.root = root
        self.shell = subprocess.Popen(["bash", "--noprofile", "--norc"], cwd=root, env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=own_network,
                                      start_new_session=True)
        self.pending = b""

    def send(self, text):
        self.shell.stdin.write(text.encode())
        self.shell.stdin.flush()

    def read_line(self, deadline):
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.shell.stdout], [], [], left)[0]:
                raise AssertionError("the command did not finish in time")
            chunk = os.read(self.shell.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("the shell ended")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def children(self):
        return children(self.shell.pid)

    def run(self, command, interrupt_after=None):
        """(printed lines, exit status). With interrupt_after, the command gets SIGINT once it has
        printed a line that matches it."""
        self.send(f"{command}\n__s=$?; printf '\\n{DONE} %d\\n' $__s; (exit $__s)\n")
        deadline, lines = time.monotonic() + COMMAND_SECONDS, []
        while True:
            line = self.read_line(deadline)
            if line.startswith(DONE + " "):
                break
            lines.append(line)
            if interrupt_after is not None and interrupt_after.match(line):
                interrupt_after = None
                for child in self.children():
                    os.kill(child, signal.SIGINT)
        status = int(line.split()[1])
        if lines and lines[-1] == "":  # the newline put before the marker
            lines.pop()
        return lines, status

    def close(self):
        try:
            self.shell.stdin.close()
            self.shell.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.shell.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def lay_out(root, binary, repository):
    """A folder that looks like the repository after ./scripts/demo, to the guide."""
    program = os.path.join(root, "build", "release", "src", "cli")
    os.makedirs(program)
    os.symlink(binary, os.path.join(program, "zezuv-ud"))
    for name in ("scripts", "python", "examples"):
        os.symlink(os.path.join(repository, name), os.path.join(root, name))
    tools = os.path.join(root, ".guide-tools")
    os.makedirs(tools)
    with open(os.path.join(tools, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\necho "$1" >> "$(dirname "$0")/opened"\n')
    os.chmod(os.path.join(tools, "xdg-open"), 0o755)
    return tools


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, repository = os.path.realpath(argv[1]), os.path.realpath(argv[2])
    with open(os.path.join(repository, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    guide = steps(readme)
    if not any(kind == "command" for kind, *_ in guide):
        print("README.md holds no console block", file=sys.stderr)
        return 1
    wrong = unimplemented_types_check(readme, repository)
    if wrong:
        print(wrong, file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="zu-guide-") as scratch:
        root = os.path.join(os.path.realpath(scratch), "zezuv-ud")
        os.makedirs(root)
        tools = lay_out(root, binary, repository)
        env = {"PATH": tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch,
               "LANG": "C.UTF-8", "TERM": "dumb"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR"):
            if name in os.environ:
                env[name] = os.environ[name]
        session = Session(root, env)
        failures = []
        try:
            cwd_probe = "pwd -P"
            for step in guide:
                if step[0] == "file":
                    _, path, text, line = step
                    here, _ = session.run(cwd_probe)
                    target = os.path.join(here[-1], path)
                    # The guide makes its own folders, as its reader must.
                    if not os.path.isdir(os.path.dirname(target)):
                        failures.append(f"README.md:{line}: the guide writes {path} into a folder it never made")
                        break
                    with open(target, "w", encoding="utf-8") as f:
                        f.write(text)
                    continue
                _, command, expected, line = step
                serves = expected and re.match(r"^Press Ctrl-C to stop ", expected[-1])
                printed, status = session.run(command, line_pattern(expected[-1]) if serves else None)
                shown = "\n".join(printed)
                if expected and not matches(expected, printed):
                    failures.append(f"README.md:{line}: $ {command}\nthe guide shows:\n" + "\n".join(expected) +
                                    f"\nthe program printed (status {status}):\n{shown}")
                elif not expected and status != 0:
                    failures.append(f"README.md:{line}: $ {command}\nexited {status}:\n{shown}")
                if failures:
                    break  # later steps build on this one
        finally:
            session.close()
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
