"""A loopback fake of the HTTP generation services, for the program's live runs in the CLI suite.

It listens on 127.0.0.1 at a free port, plain or over TLS with a certificate that openssl makes for this
run (the test's own CA, for the names a case pins to the fake). Routes are scripted per "METHOD /path":
a list of answers given one per request (the last one repeated), each an `Answer` or a callable that
makes one from the request. An answer may wait on a latch before it is sent. Every request is recorded
whole (method, path, query, headers, body).

A second listener is a guard proxy: a run's proxy variables point at it, so any request that would have
left for another host arrives here instead, is recorded and refused.
"""

import http.server
import json
import os
import socket
import socketserver
import ssl
import subprocess
import threading
import urllib.parse


class Answer:
    def __init__(self, status=200, body=b"", headers=None, latch=None, close=False):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = {"content-type": "application/json", **(headers or {})}
        self.status, self.body, self.headers = status, body, dict(headers or {})
        self.latch = latch  # a threading.Event the answer waits on (the fake's stop ends the wait)
        self.close = close  # drop the connection without answering


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        parts = urllib.parse.urlsplit(target)
        self.path, self.query = parts.path, urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        self.raw_query = parts.query
        self.headers = headers  # lower-case names to values, in order
        self.body = body

    def json(self):
        return json.loads(self.body)


def make_certificate(folder, names):
    """A CA and a server certificate for `names` signed by it; (ca.pem, server.pem, server.key)."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=zezuv-ud cli test ca",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + ",IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + names[0])
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return tuple(os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, fake, tls):
        self.fake = fake
        super().__init__(("127.0.0.1", 0), _Handler)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls[0], tls[1])
            self.socket = context.wrap_socket(self.socket, server_side=True)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        fake = self.server.fake
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = [(k.lower(), v) for k, v in self.headers.items()]
        request = Request(self.command, self.path, headers, body)
        answer = fake._answer_for(request)
        if answer.latch is not None:
            while not answer.latch.wait(0.05):
                if fake._stopping.is_set():
                    answer.close = True
                    break
        if answer.close:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        try:
            self.send_response(answer.status)
            for name, value in answer.headers.items():
                self.send_header(name, value)
            self.send_header("content-length", str(len(answer.body)))
            self.end_headers()
            self.wfile.write(answer.body)
        except OSError:  # a client killed while its answer was held
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = _serve


class FakeProvider:
    """One listener. `route(method, path, *answers)` scripts a path; `requests` lists what came."""

    def __init__(self, tls=None):
        self.routes = {}
        self.served = {}
        self.requests = []
        self.lock = threading.Condition()
        self._stopping = threading.Event()
        self.server = _Server(self, tls)
        self.port = self.server.server_address[1]
        self.base = ("https" if tls else "http") + "://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def route(self, method, path, *answers):
        with self.lock:
            self.routes[method + " " + path] = list(answers)
            self.served[method + " " + path] = 0

    def _answer_for(self, request):
        with self.lock:
            self.requests.append(request)
            self.lock.notify_all()
            key = request.method + " " + request.path
            answers = self.routes.get(key)
            if not answers:
                return Answer(404, {"detail": "no route " + key})
            n = self.served[key]
            self.served[key] = n + 1
            answer = answers[min(n, len(answers) - 1)]
        return answer(request) if callable(answer) else answer

    def wait_for(self, method, path, count=1, timeout=60):
        """True once `count` requests of METHOD to the path have come."""
        with self.lock:
            return self.lock.wait_for(lambda: self.count(method, path) >= count, timeout)

    def count(self, method, path):
        return sum(1 for r in self.requests if r.method == method and r.path == path)

    def paths(self, method=None):
        with self.lock:
            return [r.path for r in self.requests if method is None or r.method == method]

    def stop(self):
        self._stopping.set()
        self.server.shutdown()
        self.server.server_close()


class GuardProxy:
    """What a run's proxy variables point at: every request or CONNECT that reaches it is one that would
    have left the machine. It is recorded and refused."""

    def __init__(self):
        self.attempts = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.settimeout(5)
                    head = conn.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
                    self.attempts.append(head)
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
                except OSError:
                    pass

    def stop(self):
        self.sock.close()
