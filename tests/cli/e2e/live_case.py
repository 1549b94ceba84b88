"""What every live case shares: a fresh copy of a fixture project, the program's environment (fake keys
only there, dotenv off, the proxy variables at a guard that fails the case on traffic bound for any
host the case did not pin), running the program, its events, the https hosts pinned to a TLS fake
reached through the proxy inside a mount namespace that trusts only the case's CA, and the scan that
no secret was shown or written anywhere.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from fake_provider import FakeProvider, make_certificate

PROXY_VARIABLES = ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY")


def expect(condition, what, *context):
    if not condition:
        raise AssertionError(what + "".join("\n" + str(c)[:4000] for c in context))


def rows(out, label):
    return [line[10:] for line in out.splitlines() if line[:10].rstrip() == label and len(line) > 10]


def png_bytes(width, height, rgb=(16, 128, 240)):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    scanlines = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(scanlines)) + chunk(b"IEND", b""))


def mp3_bytes(frames=12, fill=0):
    # MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz: 417 bytes each, of one filler byte.
    frame = b"\xff\xfb\x90\x64" + bytes([fill]) * 413
    return frame * frames


def mp4_bytes(width, height, seconds):
    """A one-track MP4 of whole frames at 24 a second, box by box (no media data)."""
    def box(kind, body):
        return struct.pack(">I", 8 + len(body)) + kind + body

    def full_box(kind, body):
        return box(kind, b"\x00\x00\x00\x00" + body)
    frames = int(seconds * 24 + 0.5)
    entry = box(b"avc1", (bytes(24) + struct.pack(">HH", width, height)).ljust(78, b"\x00"))
    stbl = box(b"stbl", full_box(b"stsd", struct.pack(">I", 1) + entry)
               + full_box(b"stts", struct.pack(">III", 1, frames, 1000))
               + full_box(b"stsz", struct.pack(">II", 0, frames)))
    mdia = box(b"mdia", full_box(b"mdhd", struct.pack(">IIIII", 0, 0, 24000, frames * 1000, 0))
               + full_box(b"hdlr", struct.pack(">I", 0) + b"vide" + bytes(13)) + box(b"minf", stbl))
    trak = box(b"trak", box(b"tkhd", b"\x00\x00\x00\x03" + struct.pack(">III", 0, 0, 1) + bytes(68)) + mdia)
    moov = box(b"moov", full_box(b"mvhd", struct.pack(">III", 0, 0, 600) + bytes(84)) + trak)
    return box(b"ftyp", b"isom\x00\x00\x00\x00isom") + moov


class Skip(Exception):
    """The case cannot be made on this machine (exit 77)."""


class Case:
    def __init__(self, binary, fixtures, project, root):
        self.binary, self.root = binary, root
        self.started = time.time()
        self.project = os.path.join(root, "project")
        shutil.copytree(os.path.join(fixtures, "projects", project), self.project)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(root, "home"),
                    "LANG": "C.UTF-8", "VELTO_ZU_DISABLE_DOTENV": "1"}
        os.makedirs(self.env["HOME"])
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "VELTO_ZU_PYTHON"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.fakes = []
        self.outputs = []  # stdout + stderr of every run
        self.prefix = ()  # what the program runs under once a host is pinned
        self.guard = self.fake(proxy=())
        self.through(self.guard)

    def fake(self, tls=None, proxy=None):
        server = FakeProvider(tls, proxy)
        self.fakes.append(server)
        return server

    def through(self, proxy):
        self.env.update({v: proxy.origin for v in PROXY_VARIABLES})

    def close(self):
        for server in self.fakes:
            server.close()

    def namespace(self, names=()):
        """A test certificate for 127.0.0.1 and the given host names, and the command prefix that runs the
        program in a mount namespace of its own whose system certificate store holds only the test CA (the
        program trusts the system's store and has no setting of its own for another) and whose hosts file
        maps the names to 127.0.0.1, so no name is ever looked up elsewhere. Raises Skip where no mount
        namespace can be made."""
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
            raise Skip("cannot make a mount namespace here (needs root)")
        certs, store = os.path.join(self.root, "certs"), os.path.join(self.root, "store")
        os.makedirs(certs)
        os.makedirs(store)
        ca, certificate, key = make_certificate(certs, names)
        shutil.copy(ca, os.path.join(store, "ca-certificates.crt"))
        hosts = os.path.join(self.root, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n" + "".join("127.0.0.1 %s\n" % n for n in names))
        prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount --bind "$1" /etc/ssl/certs && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"',
                  "sh", store, hosts]
        return (certificate, key), prefix

    def pin(self, names):
        """The providers' own https hosts served by one TLS fake that the program reaches as its proxy
        (https to a host that is not local goes through the proxy variables); every later run is made
        in the namespace that trusts the fake's CA. Gives the fake."""
        tls, self.prefix = self.namespace(names)
        server = self.fake(tls, proxy=names)
        self.through(server)
        return server

    def start(self, *args, env=None, prefix=None, stdin=subprocess.DEVNULL):
        full = dict(self.env, **(env or {}))
        return subprocess.Popen([*(self.prefix if prefix is None else prefix), self.binary, *args], cwd=self.project,
                                env=full, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, *args, env=None, prefix=None, timeout=240, stdin=subprocess.DEVNULL):
        proc = self.start(*args, env=env, prefix=prefix, stdin=stdin)
        try:
            out, err = proc.communicate(timeout=timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        out, err = out.decode(), err.decode()
        self.outputs.append(out + err)
        return proc.returncode, out, err

    def events(self, folder="r1"):
        with open(os.path.join(self.project, folder, "events.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def read(self, rel):
        with open(os.path.join(self.project, rel), "rb") as f:
            return f.read()

    def no_key_left(self, keys):
        """No key (or other secret) in what the program printed, in any file under the case's folder or
        in the control directory's files written during the case."""
        secrets = [k.encode() if isinstance(k, str) else k for k in keys]
        for text in self.outputs:
            for secret in secrets:
                expect(secret not in text.encode(), "a secret reached the program's output")
        places = [self.root, "/tmp/zezuv-ud-%d" % os.getuid()]
        dotenv = os.path.join(self.project, ".env")  # the user's own file of keys
        for place in places:
            for folder, _, names in os.walk(place):
                for name in names:
                    path = os.path.join(folder, name)
                    try:
                        if place != self.root and os.lstat(path).st_mtime < self.started - 1:
                            continue
                        if not os.path.isfile(path) or os.path.islink(path) or path == dotenv:
                            continue
                        with open(path, "rb") as f:
                            data = f.read()
                    except FileNotFoundError:  # another run's file, gone meanwhile
                        continue
                    for secret in secrets:
                        expect(secret not in data, "a secret was written to " + path)

    def nothing_strayed(self):
        for server in self.fakes:
            with server.lock:
                strays = list(server.strays)
            expect(strays == [], "nothing left for a host the case did not pin", strays)


def main(argv, doc, cases, make_case):
    """Runs argv's last word as a case of `cases`; make_case(argv[1:-1], root) builds its Case. A case
    that gives 77 or raises Skip is skipped."""
    if len(argv) < 2 or argv[-1] not in cases:
        print(doc + "cases: " + ", ".join(cases), file=sys.stderr)
        return 2
    name = argv[-1]
    with tempfile.TemporaryDirectory(prefix="zu-live-") as tmp:
        c = make_case([os.path.abspath(a) for a in argv[1:-1]], os.path.realpath(tmp))
        try:
            status = cases[name](c) or 0
            c.close()
            c.nothing_strayed()
            return status
        except Skip as why:
            print(f"{name}: {why}", file=sys.stderr)
            return 77
        except AssertionError as failure:
            print(f"{name}: {failure}", file=sys.stderr)
            return 1
        finally:
            c.close()
