"""A scripted engine: starts the node host as a real child and speaks Content-Length frames to it.

The framing here is written apart from the package's, so the two check each other.
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

TIMEOUT = 30  # generous: every wait ends as soon as its frame arrives


def frame(message):
    body = message if isinstance(message, bytes) else json.dumps(message).encode()
    return b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


class Host:
    """One node host child with pipes; frames it writes are collected on a thread."""

    def __init__(self, project, env=None):
        environment = dict(os.environ, PYTHONSAFEPATH="zezuv-ud")
        environment.update(env or {})
        self.proc = subprocess.Popen(
            [sys.executable, "-P", "-m", "velto.zu.host"], cwd=project, env=environment,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, process_group=0)
        self.project = Path(project)
        self.frames = queue.Queue()
        self.stderr_lines = []
        self.next_id = 1
        threading.Thread(target=self._read_frames, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_frames(self):
        out = self.proc.stdout
        while True:
            headers = {}
            line = out.readline()
            if not line:
                self.frames.put(None)
                return
            while line not in (b"\r\n", b""):
                name, _, value = line.decode("ascii").partition(":")
                headers[name.strip().lower()] = value.strip()
                line = out.readline()
            if "content-length" not in headers:
                self.frames.put(("garbage", headers))
                return
            body = out.read(int(headers["content-length"]))
            self.frames.put(json.loads(body))

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.decode("utf-8", "replace"))

    @property
    def stderr(self):
        return "".join(self.stderr_lines)

    def stderr_holds(self, text, timeout=10.0):
        # The host writes its stderr apart from its frames, so a line may trail the answer it explains.
        deadline = time.monotonic() + timeout
        while text not in self.stderr:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, message):
        self.write(frame(message))

    def request(self, method, params=None):
        rid = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return rid

    def notify(self, method, params=None):
        message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)

    def receive(self, timeout=TIMEOUT):
        try:
            message = self.frames.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no frame from the host within {timeout} s; its stderr:\n{self.stderr}") from None
        return message

    def answer(self, rid, handlers=None, notifications=None, timeout=TIMEOUT):
        """Waits for the response to rid, serving the host's requests with handlers meanwhile.

        A handler takes the params and gives a result, or raises Refuse to answer with an error.
        """
        handlers = handlers or {}
        while True:
            message = self.receive(timeout)
            if message is None:
                raise AssertionError(f"the host ended before answering {rid}; its stderr:\n{self.stderr}")
            if "method" in message and "id" in message:
                handler = handlers.get(message["method"])
                if handler is None:
                    self.send({"jsonrpc": "2.0", "id": message["id"],
                               "error": {"code": -32601, "message": f"no {message['method']} here"}})
                    continue
                try:
                    result = handler(message.get("params"))
                except Refuse as r:
                    self.send({"jsonrpc": "2.0", "id": message["id"], "error": r.error})
                else:
                    self.send({"jsonrpc": "2.0", "id": message["id"], "result": result})
                continue
            if "method" in message:
                if notifications is not None:
                    notifications.append(message)
                continue
            if message.get("id") == rid:
                return message
            raise AssertionError(f"unexpected message while waiting for {rid}: {message}")

    def call(self, method, params=None, **kw):
        return self.answer(self.request(method, params), **kw)

    def initialize(self, sources=()):
        reply = self.call("initialize", {
            "protocol": "zu-node-protocol-v1", "engine": {"name": "zezuv-ud", "version": "0.5.0"},
            "project_root": str(self.project), "sources": list(sources)})
        assert "result" in reply, reply
        return reply["result"]

    def wait(self, timeout=TIMEOUT):
        return self.proc.wait(timeout)

    def close(self):
        """Ends the child whatever state it is in; no child outlives a test."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        # The whole group: the host and whatever its nodes started.
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait(5)
        for stream in (self.proc.stdout, self.proc.stderr, self.proc.stdin):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


class Refuse(Exception):
    def __init__(self, code, message, data=None):
        super().__init__(message)
        self.error = {"code": code, "message": message}
        if data is not None:
            self.error["data"] = data


class HostCase(unittest.TestCase):
    """A test with a temporary project folder and hosts that are ended after it."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.project = Path(self._tmp.name) / "project"
        self.project.mkdir()
        (self.project / "ve.veve").write_text("zu: project/v1\n")
        self._hosts = []

    def tearDown(self):
        for host in self._hosts:
            host.close()
        self._tmp.cleanup()

    def write(self, rel, text):
        path = self.project / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def start(self, initialize=True, sources=(), env=None):
        host = Host(self.project, env)
        self._hosts.append(host)
        if initialize:
            host.initialize(sources)
        return host

    def assert_error(self, reply, code, message=None):
        self.assertIn("error", reply, reply)
        self.assertEqual(reply["error"]["code"], code, reply)
        if message is not None:
            self.assertEqual(reply["error"]["message"], message)
        return reply["error"]


class Store:
    """Files as the engine would hand them: a copy under files/<xx>/<digest> and its FileRef."""

    def __init__(self, root):
        self.root = Path(root)

    def put(self, data, kind, name, key=None, facts=None):
        import hashlib
        digest = hashlib.sha256(data).hexdigest()
        path = self.root / "files" / digest[:2] / digest
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        ref = {"digest": digest, "kind": kind, "size": len(data), "name": name}
        if key is not None:
            ref["key"] = key
        ref["path"] = str(path)
        ref["facts"] = facts or {"bytes": len(data), "kind": kind}
        return ref


def run_params(run_id, work_dir, body, *, params=None, param_files=None, inputs=None, type_="t", resources=None,
               tools=None, calls=None):
    return {
        "run_id": run_id,
        "instance": {"id": "step#1", "path": "step", "step": "step", "key": None, "take": [1]},
        "type": type_, "body": body, "params": params or {}, "param_files": param_files or {},
        "inputs": inputs or {}, "work_dir": str(work_dir), "resources": resources or {}, "tools": tools or {},
        "calls": calls or {}, "timeout_s": None,
    }
