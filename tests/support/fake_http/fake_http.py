#!/usr/bin/env python3
"""A scripted HTTP/1.1 server for tests of the provider transport.

It listens on 127.0.0.1 or ::1 at a free port, plain or over TLS with certificates that openssl makes
for this run (for localhost, the loopback addresses and any --dns-name), or acts as a CONNECT proxy.
Each line on stdin is a JSON object that sets how one path answers (or, with "mode", how every
connection behaves, or, with "release", lets held answers go); every line is acknowledged. A path may
answer a "sequence" of specs, one per request, the last one repeated. Every connection and request is
reported on stdout as one JSON line, a multipart form with its parts. The program ends when stdin
closes or its lifetime runs out.
"""

import argparse
import base64
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

out_lock = threading.Lock()
state_lock = threading.Lock()
routes = {}
served = {}
mode = {}
latches = {}
next_conn = [0]


def emit(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def now_ms():
    return time.monotonic() * 1000.0


def latch(name):
    with state_lock:
        if name not in latches:
            latches[name] = threading.Event()
        return latches[name]


def make_certificates(folder, dns_names):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for name in ("ca", "other-ca"):
        run("req", "-x509", *ec, "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
            "-subj", "/CN=zezuv-ud test " + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        names = "".join(",DNS:" + n for n in dns_names)
        f.write("subjectAltName=DNS:localhost,DNS:proxy-probe.invalid" + names + ",IP:127.0.0.1,IP:127.0.0.2,IP:::1\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return (os.path.join(folder, "ca.pem"), os.path.join(folder, "other-ca.pem"),
            os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))


def read_until_eof(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def read_request(conn, buf):
    """One request from the connection: (request dict, rest of buffer), or (None, b"") at its end."""
    buf = bytearray(buf)
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
        if len(buf) > 1 << 20:
            return None, b""
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    method, target, version = (parts + ["", "", ""])[:3]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
    lowered = {n.lower(): v for n, v in headers}
    body = bytearray()
    if "content-length" in lowered:
        n = int(lowered["content-length"])
        while len(buf) < n:
            chunk = conn.recv(65536)
            if not chunk:
                return None, b""
            buf += chunk
        body, buf = buf[:n], buf[n:]
    elif lowered.get("transfer-encoding", "").lower() == "chunked":
        while True:
            while b"\r\n" not in buf:
                buf += conn.recv(65536)
            size_line, buf = buf.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(buf) < size + 2:
                buf += conn.recv(65536)
            body += buf[:size]
            buf = buf[size + 2:]
            if size == 0:
                break
    out = {"method": method, "target": target, "version": version, "headers": headers,
           "body_b64": base64.b64encode(body).decode("ascii")}
    content_type = lowered.get("content-type", "")
    if content_type.startswith("multipart/form-data") and "boundary=" in content_type:
        out["parts"] = multipart_parts(body, content_type.split("boundary=", 1)[1].strip('"'))
    return out, buf


def multipart_parts(body, boundary):
    """The parts of a form: each with its headers' name, filename and content type, and its bytes."""
    parts = []
    delimiter = b"--" + boundary.encode("latin-1")
    for piece in body.split(delimiter)[1:]:
        if piece.startswith(b"--"):
            break
        piece = piece[2:] if piece.startswith(b"\r\n") else piece
        head, _, data = piece.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        part = {"body_b64": base64.b64encode(data).decode("ascii")}
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            name, value = name.strip().lower(), value.strip()
            if name == "content-type":
                part["content_type"] = value
            elif name == "content-disposition":
                for param in value.split(";")[1:]:
                    key, _, v = param.strip().partition("=")
                    part[key] = v.strip('"')
        parts.append(part)
    return parts


def body_of(spec):
    if "body_json" in spec:
        return json.dumps(spec["body_json"]).encode("utf-8")
    if "body_b64" in spec:
        return base64.b64decode(spec["body_b64"])
    if "body_size" in spec:
        return b"x" * int(spec["body_size"])
    return spec.get("body", "").encode("utf-8")


def send_all(conn, data, spec):
    trickle = spec.get("trickle_bytes")
    if not trickle:
        conn.sendall(data)
        return
    pause = spec.get("trickle_ms", 10) / 1000.0
    for i in range(0, len(data), trickle):
        conn.sendall(data[i:i + trickle])
        time.sleep(pause)


def send_padding(conn, count, byte):
    """Streams count generated bytes without holding them."""
    block = bytes([byte]) * (1 << 20)
    while count > 0:
        n = min(count, len(block))
        conn.sendall(block[:n])
        count -= n


def respond(conn, spec):
    """Answers one request by its spec; True when the connection must close afterwards."""
    if spec.get("hold"):
        emit({"event": "held", "hold": spec["hold"]})
        latch(spec["hold"]).wait()
    if spec.get("delay_ms"):
        time.sleep(spec["delay_ms"] / 1000.0)
    if spec.get("close"):
        return True
    if spec.get("silence"):
        read_until_eof(conn)
        return True
    if "raw_b64" in spec or "raw" in spec:
        data = base64.b64decode(spec["raw_b64"]) if "raw_b64" in spec else spec["raw"].encode("latin-1")
        send_all(conn, data, spec)
        return True
    if spec.get("endless_headers"):
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        filler = b"x-filler: " + b"a" * 1000 + b"\r\n"
        while True:
            conn.sendall(filler)
    status = int(spec.get("status", 200))
    reason = spec.get("reason", "Answer")
    body = body_of(spec)
    framing = spec.get("framing", "length")
    padding = int(spec.get("pad_bytes", 0))
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for interim in spec.get("interim", []):
        head = "HTTP/1.1 %d Interim\r\n\r\n" % interim + head
    for name, value in spec.get("headers", []):
        head += "%s: %s\r\n" % (name, value)
    if framing == "length":
        head += "Content-Length: %d\r\n" % (len(body) + padding)
    elif framing == "wrong_length":
        head += "Content-Length: %d\r\n" % int(spec["length"])
    elif framing == "chunked":
        head += "Transfer-Encoding: chunked\r\n"
    head += "Connection: close\r\n\r\n"
    if framing == "chunked":
        # Built in a bytearray: repeated bytes concatenation is quadratic on large bodies.
        payload = bytearray()
        step = int(spec.get("chunk_bytes", 1024))
        for i in range(0, len(body), step):
            piece = body[i:i + step]
            payload += b"%x\r\n" % len(piece)
            payload += piece
            payload += b"\r\n"
        payload += b"0\r\n"
        for name, value in spec.get("trailers", []):
            payload += ("%s: %s\r\n" % (name, value)).encode("latin-1")
        payload += b"\r\n"
        payload = bytes(payload)
    else:
        payload = body
    data = head.encode("latin-1") + payload
    if "reset_after" in spec:
        n = int(spec["reset_after"])
        send_all(conn, data[:n], spec)
        time.sleep(0.05)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return True
    send_all(conn, data, spec)
    if padding:
        send_padding(conn, padding, int(spec.get("pad_byte", 0)))
    return True


def tunnel(a, b):
    def pump(src, dst):
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                dst.sendall(chunk)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


def handle(raw, cid, args, tls_context):
    emit({"event": "open", "conn": cid})
    conn = raw
    try:
        if args.proxy:
            req, rest = read_request(conn, b"")
            if req is None:
                return
            emit({"event": "connect", "conn": cid, "method": req["method"], "target": req["target"]})
            if req["method"] != "CONNECT":
                conn.sendall(b"HTTP/1.1 405 Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, _, port = req["target"].rpartition(":")
            if args.tunnel_to:
                host, _, port = args.tunnel_to.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
                upstream.settimeout(None)
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            tunnel(conn, upstream)
            upstream.close()
            return
        with state_lock:
            stall = mode.get("stall_handshake", False)
        if tls_context is not None:
            if stall:
                read_until_eof(conn)
                return
            try:
                conn = tls_context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError) as e:
                emit({"event": "tls_failed", "conn": cid, "reason": str(e)})
                return
        buf = b""
        while True:
            req, buf = read_request(conn, buf)
            if req is None:
                break
            path = req["target"].split("?", 1)[0]
            req.update({"event": "request", "conn": cid, "path": path, "at_ms": now_ms()})
            emit(req)
            with state_lock:
                spec = routes.get(path, routes.get("*", {"status": 404, "body": "no route"}))
                if "sequence" in spec:
                    key = spec["route"]
                    n = served.get(key, 0)
                    served[key] = n + 1
                    spec = spec["sequence"][min(n, len(spec["sequence"]) - 1)]
            if respond(conn, spec):
                break
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        emit({"event": "closed", "conn": cid, "at_ms": now_ms()})


def serve(listener, args, tls_context):
    while True:
        raw, _ = listener.accept()
        with state_lock:
            next_conn[0] += 1
            cid = next_conn[0]
        threading.Thread(target=handle, args=(raw, cid, args, tls_context), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ipv6", action="store_true")
    parser.add_argument("--host")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--tunnel-to")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--dns-name", action="append", default=[])
    args = parser.parse_args()

    ready = {"event": "ready"}
    tls_context = None
    if args.tls:
        ca, other, cert, key = make_certificates(args.workdir, args.dns_name)
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(cert, key)
        ready.update({"ca": ca, "other_ca": other})
    family = socket.AF_INET6 if args.ipv6 else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host or ("::1" if args.ipv6 else "127.0.0.1"), 0))
    listener.listen(256)
    ready["port"] = listener.getsockname()[1]
    threading.Thread(target=serve, args=(listener, args, tls_context), daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(3)).start()
    emit(ready)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        with state_lock:
            if "mode" in cmd:
                mode.update(cmd["mode"])
            if "route" in cmd:
                routes[cmd["route"]] = cmd
                served.pop(cmd["route"], None)
        if "release" in cmd:
            latch(cmd["release"]).set()
        emit({"event": "ok", "id": cmd.get("id")})
    os._exit(0)


if __name__ == "__main__":
    main()
