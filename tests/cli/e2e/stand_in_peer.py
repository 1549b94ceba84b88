"""The stand-in peer the program talks to under `--stand-in -`: Content-Length framed JSON-RPC on a
socket that is the program's standard input, and the peer that plays the other end (it answers a call
with a picture, declines it, or holds it until released).

Scripts elsewhere in the tree (the node host fixture, the benches) import this file by its path.
"""

import base64
import json
import struct
import threading
import zlib

PROTOCOL = "zu-node-protocol-v1"


def png_bytes(width=4, height=3):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"\x10\x80\xf0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def write_message(stream, message):
    body = json.dumps(message).encode()
    stream.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)


def read_message(stream):
    """The next framed message, or None once the other end has closed. A frame without a length is a
    ValueError."""
    length = None
    while True:
        line = stream.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length is None:
        raise ValueError("a frame without Content-Length")
    data = b""
    while len(data) < length:
        part = stream.read(length - len(data))
        if not part:
            return None
        data += part
    return json.loads(data)


def picture():
    """A stand-in answer holding one picture, png_bytes()."""
    return {"files": {"image": {"base64": base64.b64encode(png_bytes()).decode(), "kind": "image/png"}},
            "data": None}


class Peer:
    """The stand-in on the other end of the socket. mode: "answer", "decline", "hold", or a function of
    a call's params that gives its answer."""

    def __init__(self, sock, mode="answer"):
        self.sock, self.mode = sock, mode
        self.stream = sock.makefile("rwb", buffering=0)
        self.asked = []  # the stand_in.answer params
        self.cancelled = []
        self.held = threading.Event()
        self.held_ids = []
        self.lock = threading.Lock()
        self.writing = threading.Lock()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def finish(self, patience=60):
        """Waits until the program has closed the socket and everything it sent has been read."""
        self.thread.join(patience)
        return not self.thread.is_alive()

    def release(self):
        """Answers every held call with the picture, and every later one."""
        with self.lock:
            self.mode, held, self.held_ids = "answer", self.held_ids, []
        for rid in held:
            self.send({"jsonrpc": "2.0", "id": rid, "result": picture()})

    def send(self, message):
        with self.writing:
            write_message(self.stream, message)

    def serve(self):
        try:
            while True:
                message = read_message(self.stream)
                if message is None:
                    return
                method = message.get("method")
                if method == "initialize":
                    self.send({"jsonrpc": "2.0", "id": message["id"],
                               "result": {"protocol": PROTOCOL, "host": {"language": "python", "version": "3", "sdk_version": "test"}}})
                elif method == "stand_in.answer":
                    self.asked.append(message["params"])
                    with self.lock:
                        holding = self.mode == "hold"
                        if holding:
                            self.held_ids.append(message["id"])
                    if holding:
                        self.held.set()
                        continue
                    if callable(self.mode):
                        result = self.mode(message["params"])
                    elif self.mode == "decline":
                        result = {"decline": True}
                    else:
                        result = picture()
                    self.send({"jsonrpc": "2.0", "id": message["id"], "result": result})
                elif method == "$/cancel":
                    self.cancelled.append(message.get("params"))
                elif "id" in message:
                    self.send({"jsonrpc": "2.0", "id": message["id"], "result": None})
                if method == "exit":
                    return
        except (OSError, ValueError):
            return
