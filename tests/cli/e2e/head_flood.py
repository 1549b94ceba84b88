#!/usr/bin/env python3
"""A local client that keeps COUNT connections to 127.0.0.1:PORT, each sending one more header line of a
request it never finishes every second, and opening a new connection as soon as one is dropped. Prints
"flooding" once every connection has been made, then runs until it is killed.

usage: head_flood.py PORT COUNT
"""

import errno
import resource
import selectors
import socket
import sys
import time


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 64
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    selector = selectors.DefaultSelector()
    lines = {}  # socket -> header lines sent

    def connect():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        code = s.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            s.close()
            return False
        lines[s] = 0
        selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        return True

    def drop(s):
        selector.unregister(s)
        lines.pop(s, None)
        s.close()

    made = 0
    while made < count:
        if connect():
            made += 1
    print("flooding", flush=True)
    next_line = time.monotonic() + 1
    while True:
        for key, events in selector.select(timeout=max(0.0, next_line - time.monotonic())):
            s = key.fileobj
            if events & selectors.EVENT_WRITE and lines.get(s) == 0:
                try:
                    s.send(b"GET /api/view HTTP/1.1\r\n")
                    lines[s] = 1
                    selector.modify(s, selectors.EVENT_READ)
                except OSError:
                    drop(s)
                    connect()
                continue
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    drop(s)
                    connect()
        if time.monotonic() >= next_line:
            next_line = time.monotonic() + 1
            for s in list(lines):
                if lines[s] == 0:
                    continue
                try:
                    s.send(b"X-Line-%d: slow\r\n" % lines[s])
                    lines[s] += 1
                except OSError:
                    drop(s)
                    connect()
        while len(lines) < count and connect():
            pass


if __name__ == "__main__":
    main()
