"""A loopback fake of the generation services for the live cases: one HTTP/1.1 server on 127.0.0.1 at a
free port, plain or TLS, that answers scripted routes and records every request as it came off the
wire (request line, header lines in order and case, body bytes).

A route is "METHOD /path" (the target without its query). Its answer is a dict with `status`,
`headers` (a list of pairs), `body` (bytes or text) and optionally `chunks` (the body sent chunked
in those pieces), `delay` (seconds to wait before answering; `most_at_once` keeps the most requests
waiting at one time) or `hold` (a threading.Event the answer waits for; a client that closes the
connection meanwhile, or the fake's close, drops it and it is recorded in `dropped`). An answer may
also be a callable that makes one from the request. A list of answers is served in turn, the last one
for good. An unknown route answers 404.

As a proxy the fake answers CONNECT for the host names it was given and serves the tunnel itself
(over TLS with a certificate for those names); a tunnel asked for any other host, or a request sent to
it as to a forwarding proxy, is one that would have left the machine: it is recorded in `strays` and
refused. A proxy given no names is a guard and nothing else.
"""

import json
import os
import select
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse


class Request:
    def __init__(self, method, target, version, headers, body):
        self.method, self.target, self.version = method, target, version
        self.headers = headers  # [(name, value)] exactly as sent
        self.body = body
        self.via = None  # "host:443" of the proxy tunnel it came through

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def raw_query(self):
        return urllib.parse.urlsplit(self.target).query

    @property
    def query(self):
        return urllib.parse.parse_qs(self.raw_query, keep_blank_values=True)

    def json(self):
        return json.loads(self.body)

    def shown(self):
        """The header lines fit for a test's log: a credential's value is never shown."""
        return [(n, "(credential)" if n.lower() in ("authorization", "proxy-authorization", "xi-api-key") else v)
                for n, v in self.headers]

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def header(self, name):
        values = self.header_values(name)
        return values[0] if len(values) == 1 else None

    def header_map(self):
        """The headers by lower-case name (a repeated header keeps its last value)."""
        return {n.lower(): v for n, v in self.headers}

    def form(self):
        """The multipart form's parts: (headers as a dict of lower-case names, body bytes), in order."""
        kind = self.header("content-type") or ""
        marker = "boundary="
        if not kind.startswith("multipart/form-data; ") or marker not in kind:
            raise AssertionError("not a multipart form: " + kind)
        boundary = kind.split(marker, 1)[1].encode()
        pieces = self.body.split(b"--" + boundary)
        if pieces[0] != b"" or pieces[-1] != b"--\r\n":
            raise AssertionError("the form is not framed by its boundary")
        parts = []
        for piece in pieces[1:-1]:
            if not piece.startswith(b"\r\n") or not piece.endswith(b"\r\n"):
                raise AssertionError("a form part is not framed by line breaks")
            head, _, data = piece[2:-2].partition(b"\r\n\r\n")
            fields = {}
            for line in head.split(b"\r\n"):
                name, _, value = line.decode().partition(":")
                fields[name.strip().lower()] = value.strip()
            parts.append((fields, data))
        return parts


def Answer(status=200, body=b"", headers=None, latch=None):  # noqa: N802 (reads as a value)
    """An answer: a dict or list body goes as JSON; headers as a dict or pairs; a latch holds it."""
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        if not any(n.lower() == "content-type" for n, _ in pairs):
            pairs.insert(0, ("content-type", "application/json"))
    answer = {"status": status, "headers": pairs, "body": body}
    if latch is not None:
        answer["hold"] = latch
    return answer


def make_certificate(folder, names=()):
    """A CA and a server certificate for 127.0.0.1, localhost and the given host names; gives
    (ca, certificate, key) paths."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=zezuv-ud live test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1" + "".join(",DNS:" + n for n in names) +
                "\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return tuple(os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))


class FakeProvider:
    def __init__(self, tls=None, proxy=None):
        """tls: (certificate, key) paths to serve https. proxy: the host names whose CONNECT tunnels
        (to port 443) the fake serves itself, over TLS when tls is given; the tunnels are recorded in
        `tunnels`, nothing is forwarded anywhere, and any other proxy traffic lands in `strays`."""
        self.routes = {}
        self.served = {}
        self.requests = []
        self.tunnels = []
        self.strays = []
        self.dropped = []
        self.waiting = 0
        self.most_at_once = 0
        self.arrived = threading.Event()
        self.proxy = None if proxy is None else {n.lower() for n in proxy}
        self.lock = threading.Condition()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(*tls)
        self.closed = False
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        if self.proxy is not None:
            return "http://127.0.0.1:%d" % self.port
        return ("https" if self.context else "http") + "://127.0.0.1:%d" % self.port

    def route(self, key, answer):
        with self.lock:
            self.routes[key] = answer if isinstance(answer, list) else [answer]
            self.served[key] = 0

    def taken(self):
        with self.lock:
            return list(self.requests)

    def count(self, method, path):
        with self.lock:
            return sum(1 for r in self.requests if r.method == method and r.path == path)

    def paths(self):
        with self.lock:
            return [r.method + " " + r.path for r in self.requests]

    def wait_for(self, method, path, count=1, timeout=60):
        """True once `count` requests of METHOD to the path have come."""
        with self.lock:
            return self.lock.wait_for(
                lambda: sum(1 for r in self.requests if r.method == method and r.path == path) >= count, timeout)

    def close(self):
        self.closed = True
        self.listener.close()

    def accept(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def tunnel(self, conn):
        """Answers the proxy request on conn; the tunnel's target when one the fake serves was opened."""
        asked = self.read(conn.makefile("rb"))
        if asked is None:
            return None
        host, _, port = asked.target.rpartition(":")
        if asked.method != "CONNECT" or host.lower() not in self.proxy or port != "443":
            with self.lock:
                self.strays.append(asked.method + " " + asked.target)
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return None
        with self.lock:
            self.tunnels.append(asked)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        return asked.target

    def serve(self, conn):
        try:
            conn.settimeout(60)
            via = None
            if self.proxy is not None:
                via = self.tunnel(conn)
                if via is None:
                    return
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
            stream = conn.makefile("rb")
            # Each answer closes its connection: the program opens one per request.
            request = self.read(stream)
            if request is None:
                return
            request.via = via
            with self.lock:
                self.requests.append(request)
                self.arrived.set()
                self.lock.notify_all()
                key = request.method + " " + request.path
                answers = self.routes.get(key)
                if answers is None:
                    answer = {"status": 404, "body": json.dumps({"error": {"message": "no route " + key}})}
                else:
                    answer = answers[min(self.served[key], len(answers) - 1)]
                    self.served[key] += 1
            if callable(answer):
                answer = answer(request)
            if "delay" in answer:
                with self.lock:
                    self.waiting += 1
                    self.most_at_once = max(self.most_at_once, self.waiting)
                time.sleep(answer["delay"])
                with self.lock:
                    self.waiting -= 1
            if "hold" in answer and not self.held(conn, answer["hold"]):
                with self.lock:
                    self.dropped.append(request)
                return
            self.answer(conn, answer)
        except (OSError, ValueError, ssl.SSLError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def held(self, conn, release):
        """Waits for the release; false when the client closed the connection or the fake closed first."""
        while not release.is_set():
            if self.closed:
                return False
            readable, _, _ = select.select([conn], [], [], 0.05)
            if readable and conn.recv(1) == b"":
                return False
        return True

    @staticmethod
    def read(stream):
        line = stream.readline(65536)
        if not line:
            return None
        method, target, version = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
        headers = []
        while True:
            line = stream.readline(65536)
            if not line:
                return None
            text = line.decode("latin-1").rstrip("\r\n")
            if text == "":
                break
            name, _, value = text.partition(":")
            headers.append((name, value.strip()))
        request = Request(method, target, version, headers, b"")
        length = request.header("content-length")
        if (request.header("transfer-encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size = int(stream.readline().split(b";")[0], 16)
                if size == 0:
                    while stream.readline() not in (b"\r\n", b""):
                        pass
                    break
                body += stream.read(size)
                stream.readline()
            request.body = body
        elif length is not None:
            request.body = stream.read(int(length))
        return request

    @staticmethod
    def answer(conn, answer):
        body = answer.get("body", b"")
        if isinstance(body, str):
            body = body.encode()
        status = answer.get("status", 200)
        head = ["HTTP/1.1 %d %s" % (status, "OK" if status < 400 else "Error")]
        head += ["%s: %s" % pair for pair in answer.get("headers", [])]
        chunks = answer.get("chunks")
        if chunks is not None:
            head.append("Transfer-Encoding: chunked")
            payload = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
        else:
            head.append("Content-Length: %d" % len(body))
            payload = body
        head.append("Connection: close")
        conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + payload)
