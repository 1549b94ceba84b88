"""A loopback peer that plays a project service for the command line's client.

Each connection reads the request head, stores its bytes, then answers as the script file says: its
first line is a mode, the rest a body; "size:N" is exactly N bytes in all, a JSON object padded
with trailing blanks. Prints "ready <port>" once listening.
"""

import os
import socketserver
import sys
import time

SCRIPT, REQUEST = sys.argv[1], sys.argv[2]


def answer(mode, body):
    if mode == "ok":
        return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    if mode == "http10":
        return b"HTTP/1.0 200 OK\r\n\r\n" + body
    if mode == "unauthorized":
        return b'HTTP/1.1 401 Unauthorized\r\n\r\n{"error":"Authentication required."}'
    if mode == "chunked":
        return b"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
    if mode == "nohead":
        return b"HTTP/1.1 200 OK\r\n" + body
    if mode == "short":
        return b"HTTP/1.1 200\r\n\r\n" + body
    if mode == "notutf8":
        return b'HTTP/1.1 200 OK\r\n\r\n{"a":"\xff"}'
    raise SystemExit("unknown mode " + mode)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                break
            data += chunk
        with open(REQUEST + ".part", "wb") as f:
            f.write(data)
        os.replace(REQUEST + ".part", REQUEST)
        with open(SCRIPT, "rb") as f:
            mode, _, body = f.read().partition(b"\n")
        mode = mode.decode()
        if mode == "silent":
            time.sleep(10)
            return
        if mode.startswith("size:"):
            # Streamed, so the first bytes leave at once and no answer of many MiB is built first.
            total = int(mode[5:])
            head = b"HTTP/1.1 200 OK\r\n\r\n{}"
            self.request.sendall(head)
            left, blanks = total - len(head), b" " * 65536
            while left > 0:
                self.request.sendall(blanks[:left])
                left -= min(left, len(blanks))
            return
        self.request.sendall(answer(mode, body))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


with Server(("127.0.0.1", 0), Handler) as server:
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()
