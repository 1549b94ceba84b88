#!/usr/bin/env python3
"""Runs the built program on small fixture projects and compares what it prints with a transcript.

A case file (tests/fixtures/cli/cases/*.t) is a transcript read line by line:

    # comment                      ignored
    project: NAME                  copy tests/fixtures/cli/projects/NAME into the case's folder
    env: NAME=VALUE                set for every later command (NAME= with nothing sets it empty);
                                   the sanitizers' options and VELTO_ZU_PYTHON pass through from outside
    cwd: SUB                       later commands run in SUB of the case's folder
    $ ARGS                         run the program with ARGS (split like a POSIX shell)
    $~ ARGS                        the same, JSON compared as a subset (see below)
    TEXT                           a line the command prints on standard output
    ! TEXT                         a line it prints on standard error
    ? N                            its exit status (0 when absent)
    file: PATH                     the file must exist; the "| " lines after it are its whole text
    | TEXT                         a line of that file
    nofile: PATH                   nothing may exist at PATH
    write: PATH                    write the "| " lines after it to PATH before the next command
    link: PATH -> TARGET           make a symbolic link
    sh: COMMAND                    run COMMAND with /bin/sh in the case's folder, with $ZU_CLI the program
                                   and $ZU_E2E this script's folder (big inputs, stored results)

Standard output is compared piece by piece: a piece that starts with "{" or "[" is one JSON value,
compared as parsed values (so the expected text may be written compactly); every other line is
compared as text. Under "$~" an expected object needs only the members it names (at every depth);
lists must have the same length. "{tmp}" in expected text stands for the case's folder.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile


class CaseError(Exception):
    pass


def pieces(text):
    """The output as a list of ("json", value) and ("text", line) pieces."""
    out = []
    decoder = json.JSONDecoder()
    i = 0
    while i < len(text):
        end = text.find("\n", i)
        end = len(text) if end < 0 else end
        line = text[i:end]
        if line[:1] in ("{", "["):
            try:
                value, stop = decoder.raw_decode(text, i)
                line_end = text.find("\n", stop)
                line_end = len(text) if line_end < 0 else line_end
                if text[stop:line_end].strip() == "":
                    out.append(("json", value))
                    i = line_end + 1
                    continue
            except json.JSONDecodeError:
                pass
        out.append(("text", line))
        i = end + 1
    return out


def subset(expected, actual):
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(k in actual and subset(v, actual[k]) for k, v in expected.items())
    if isinstance(expected, list):
        return isinstance(actual, list) and len(expected) == len(actual) and all(
            subset(e, a) for e, a in zip(expected, actual))
    return type(expected) is type(actual) and expected == actual


def same_output(expected_text, actual_text, partial):
    exp, act = pieces(expected_text), pieces(actual_text)
    if len(exp) != len(act):
        return False
    for (ek, ev), (ak, av) in zip(exp, act):
        if ek != ak:
            return False
        if ek == "json":
            if not (subset(ev, av) if partial else json.dumps(ev, sort_keys=True) == json.dumps(av, sort_keys=True)):
                return False
        elif ev != av:
            return False
    return True


class Command:
    def __init__(self, line_no, args, partial, env, cwd):
        self.line_no = line_no
        self.args = args
        self.partial = partial
        self.env = dict(env)
        self.cwd = cwd
        self.out = []
        self.err = []
        self.status = 0
        self.files = []  # (path, lines or None for "must exist", must_exist)
        self.writes = []  # done before the command: ("write", path, lines) or ("link", path, target)


def read_case(path):
    commands = []
    setup = []  # writes before the first command
    project = None
    env = {}
    cwd = "."
    block = None  # the list the next "| " lines go to
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for no, line in enumerate(lines, 1):
        current = commands[-1] if commands else None
        if line.startswith("| ") or line == "|":
            if block is None:
                raise CaseError(f"{path}:{no}: a file line outside a file")
            block.append(line[2:])
            continue
        block = None
        if line.startswith("#") or line.strip() == "":
            continue
        if line.startswith("project: "):
            project = line[len("project: "):].strip()
        elif line.startswith("env: "):
            name, _, value = line[len("env: "):].partition("=")
            env[name.strip()] = value
        elif line.startswith("cwd: "):
            cwd = line[len("cwd: "):].strip()
        elif line.startswith("$~ ") or line.startswith("$ "):
            partial = line.startswith("$~ ")
            args = shlex.split(line[3:] if partial else line[2:])
            cmd = Command(no, args, partial, env, cwd)
            cmd.writes, setup = setup, []
            commands.append(cmd)
        elif line.startswith("write: "):
            block = []
            setup.append(("write", line[len("write: "):].strip(), block))
        elif line.startswith("sh: "):
            setup.append(("sh", line[len("sh: "):]))
        elif line.startswith("link: "):
            link, _, target = line[len("link: "):].partition(" -> ")
            setup.append(("link", link.strip(), target.strip()))
        elif current is None:
            raise CaseError(f"{path}:{no}: output before any command")
        elif line.startswith("! ") or line == "!":
            current.err.append(line[2:])
        elif line.startswith("? "):
            current.status = int(line[2:])
        elif line.startswith("file: "):
            block = []
            current.files.append((line[len("file: "):].strip(), block, True))
        elif line.startswith("nofile: "):
            current.files.append((line[len("nofile: "):].strip(), None, False))
        else:
            current.out.append(line)
    if setup:
        raise CaseError(f"{path}: writes after the last command")
    return project, commands


def base_environment(home):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "VELTO_ZU_PYTHON"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def join_lines(lines):
    return "".join(line + "\n" for line in lines)


def run_case(binary, fixtures, case_path):
    project, commands = read_case(case_path)
    failures = []
    with tempfile.TemporaryDirectory(prefix="zu-cli-") as tmp:
        tmp = os.path.realpath(tmp)
        root = os.path.join(tmp, "case")
        if project:
            shutil.copytree(os.path.join(fixtures, "projects", project), root, symlinks=True)
        else:
            os.mkdir(root)
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        for cmd in commands:
            for action in cmd.writes:
                if action[0] == "sh":
                    sh_env = base_environment(home)
                    sh_env.update({"ZU_CLI": binary, "ZU_E2E": os.path.dirname(os.path.abspath(__file__))})
                    done = subprocess.run(["/bin/sh", "-c", action[1]], cwd=os.path.join(root, cmd.cwd), env=sh_env,
                                          capture_output=True)
                    if done.returncode != 0:
                        failures.append(f"{os.path.basename(case_path)}: sh: {action[1]}\n  status {done.returncode}\n"
                                        + indent(done.stdout.decode("utf-8", "replace") +
                                                 done.stderr.decode("utf-8", "replace")))
                    continue
                target = os.path.join(root, action[1])
                os.makedirs(os.path.dirname(target), exist_ok=True)
                if action[0] == "write":
                    with open(target, "w", encoding="utf-8") as f:
                        f.write(join_lines(action[2]))
                else:
                    os.symlink(action[2], target)
            env = base_environment(home)
            env.update(cmd.env)
            proc = subprocess.run([binary] + cmd.args, cwd=os.path.join(root, cmd.cwd), env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            out = proc.stdout.decode("utf-8", "replace")
            err = proc.stderr.decode("utf-8", "replace")
            label = f"{os.path.basename(case_path)}:{cmd.line_no}: $ {shlex.join(cmd.args)}"
            want_out = join_lines(cmd.out).replace("{tmp}", root)
            want_err = join_lines(cmd.err).replace("{tmp}", root)
            if proc.returncode != cmd.status:
                failures.append(f"{label}\n  status {proc.returncode}, expected {cmd.status}")
            if not same_output(want_out, out, cmd.partial):
                failures.append(f"{label}\n  stdout:\n{indent(out)}\n  expected:\n{indent(want_out)}")
            if err != want_err:
                failures.append(f"{label}\n  stderr:\n{indent(err)}\n  expected:\n{indent(want_err)}")
            for rel, content, must_exist in cmd.files:
                path = os.path.join(root, rel)
                exists = os.path.lexists(path)
                if not must_exist:
                    if exists:
                        failures.append(f"{label}\n  {rel} exists")
                    continue
                if not exists:
                    failures.append(f"{label}\n  {rel} is missing")
                    continue
                if content:
                    with open(path, encoding="utf-8", newline="") as f:
                        text = f.read()
                    if text != join_lines(content):
                        failures.append(f"{label}\n  {rel}:\n{indent(text)}\n  expected:\n{indent(join_lines(content))}")
    return failures


def indent(text):
    return "\n".join("    " + line for line in text.rstrip("\n").split("\n"))


def main(argv):
    if len(argv) < 4:
        print("usage: run_cli_cases.py BINARY FIXTURES CASE...", file=sys.stderr)
        return 2
    binary, fixtures, cases = os.path.abspath(argv[1]), os.path.abspath(argv[2]), argv[3:]
    failed = False
    for case in cases:
        try:
            failures = run_case(binary, fixtures, case)
        except CaseError as e:
            print(e, file=sys.stderr)
            return 2
        for failure in failures:
            print(failure, file=sys.stderr)
        failed = failed or bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
