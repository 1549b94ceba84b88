#!/usr/bin/env python3
"""Live runs of the built program against loopback fakes: fal pictures and ElevenLabs audio through
FAL_BASE_URL and ELEVENLABS_BASE_URL at a fake HTTP server, and imagegen@codex on the fake Codex
app-server named by VELTO_ZU_TOOL_CODEX. Each case runs in a fresh copy of the live_media fixture
project. The run's proxy variables point at a guard that records whatever would have left the machine,
and every case ends by checking that nothing did, and that no key shows in the program's output, the
run folder or the project's cache.

usage: live_media_codex_cases.py BINARY FIXTURES FAKE_CODEX CASE
"""

import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_provider import Answer, FakeProvider, GuardProxy  # noqa: E402

FAL_KEY = "fal-key-1f2e3d4c5b6a"
ELEVENLABS_KEY = "xi-key-9a8b7c6d5e4f"
KEYS = (FAL_KEY, ELEVENLABS_KEY)


def png_bytes(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"\x30\x60\x90" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def mp3_bytes(frames, fill):
    # MPEG-1 layer III, 128 kbit/s at 44.1 kHz: 417-byte frames.
    frame = b"\xff\xfb\x90\x64" + bytes([fill]) * 413
    return frame * frames


def expect(condition, what, *context):
    if not condition:
        raise AssertionError(what + "".join("\n" + str(c)[:4000] for c in context))


def rows(out, label):
    return [line[10:] for line in out.splitlines() if line[:10].rstrip() == label and len(line) > 10]


class Case:
    def __init__(self, binary, fixtures, fake_codex, root):
        self.binary, self.fake_codex, self.root = binary, fake_codex, root
        self.project = os.path.join(root, "project")
        shutil.copytree(os.path.join(fixtures, "projects", "live_media"), self.project)
        self.guard = GuardProxy()
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "LANG": "C.UTF-8",
                    "VELTO_ZU_DISABLE_DOTENV": "1", "VELTO_ZU_TOOL_CODEX": os.path.join(root, "no-codex"),
                    "https_proxy": self.guard.url, "HTTPS_PROXY": self.guard.url,
                    "http_proxy": self.guard.url, "HTTP_PROXY": self.guard.url, "ALL_PROXY": self.guard.url,
                    "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "VELTO_ZU_PYTHON"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.outputs = []  # (stdout, stderr) of every run, checked for keys at the end
        self.fakes = []

    def fake(self, tls=None):
        server = FakeProvider(tls)
        self.fakes.append(server)
        return server

    def start(self, *args):
        return subprocess.Popen([self.binary, *args], cwd=self.project, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, *args, timeout=180):
        proc = self.start(*args)
        try:
            out, err = proc.communicate(timeout=timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        out, err = out.decode(), err.decode()
        self.outputs.append((out, err))
        return proc.returncode, out, err

    def events(self, folder):
        with open(os.path.join(self.project, folder, "events.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def read(self, rel):
        with open(os.path.join(self.project, rel), "rb") as f:
            return f.read()

    def finish(self):
        for server in self.fakes:
            server.stop()
        self.guard.stop()
        expect(self.guard.attempts == [], "nothing left for another host", self.guard.attempts)
        for out, err in self.outputs:
            for key in KEYS:
                expect(key not in out and key not in err, "no key in the program's output", out, err)
        for folder, _, files in os.walk(self.root):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    data = f.read()
                for key in KEYS:
                    expect(key.encode() not in data, "no key in " + os.path.join(folder, name))


def charges(events):
    """(reserved, settled) amounts of the ledger's events, in order."""
    reserved = [e["amount_usd"] for e in events if e["event"] == "budget_reserved"]
    settled = [(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"]
    return reserved, settled


def settled_events(events):
    return [(e["event"], e.get("amount_usd", e.get("charged_usd")), e.get("reported")) for e in events
            if e["event"] in ("budget_reserved", "budget_settled", "budget_refused")]


def call_events(events):
    return [(e["id"], e["route"], e["cached"], e["cost_usd"]) for e in events if e["event"] == "call"]


def case_fal_picture(c):
    """A fal picture under a ceiling: the request on the wire, the hold of its size tier, the reported
    cost charged exactly, the picture placed; a second run reuses the stored answer and pays nothing."""
    fal = c.fake()
    picture = png_bytes(1024, 1024)
    fal.route("POST", "/openai/gpt-image-2.5/sunburst/text-to-image", Answer(200, {
        "images": [{"url": "data:image/png;base64," + base64.b64encode(picture).decode(),
                    "content_type": "image/png", "width": 1024, "height": 1024}],
        "usage": {"cost": 0.0425}}))
    c.env.update(FAL_KEY=FAL_KEY, FAL_BASE_URL=fal.base)
    status, out, err = c.run("run", "poster", "--live", "--max-usd", "1", "--no-view", "--run", "r1",
                             "--deliver", "image=poster.png")
    expect(status == 0, "the fal picture run ends ok", status, out, err)
    expect(rows(out, "result") == ["ok   spent $0.04"], "the result row", out)
    expect(len(fal.requests) == 1, "one request", fal.paths())
    sent = fal.requests[0]
    headers = dict(sent.headers)
    expect(headers.get("authorization") == "Key " + FAL_KEY, "the key in fal's credential", sent.headers)
    expect(sent.body == b'{"prompt":"a lighthouse at dusk","num_images":1,"image_size":{"width":1024,"height":1024},'
                        b'"quality":"max","background":"auto","output_format":"png"}', "the body, in order", sent.body)
    events = c.events("r1")
    # The 1024x1024 tier holds $0.29; fal's reported cost is what is charged.
    expect(settled_events(events) == [("budget_reserved", 0.29, None), ("budget_settled", 0.0425, True)],
           "hold and charge", settled_events(events))
    expect(call_events(events) == [("poster#1", "openai/gpt-image-2.5/sunburst@fal", False, 0.0425)], "the call",
           call_events(events))
    expect(events[-1]["event"] == "run_finished" and events[-1]["ok"] and events[-1]["charged_usd"] == 0.0425,
           "run_finished charges the cost", events[-1])
    digest = hashlib.sha256(picture).hexdigest()
    expect(events[-1]["outputs"]["image"]["file"]["digest"] == digest, "the output is fal's picture", events[-1])
    for placed in ("poster.png", "r1/outputs/image.png", ".zu/cache/files/%s/%s" % (digest[:2], digest)):
        expect(c.read(placed) == picture, "the picture's bytes at " + placed)

    status, out, err = c.run("run", "poster", "--live", "--max-usd", "1", "--no-view", "--run", "r2")
    expect(status == 0, "the second run ends ok", status, out, err)
    expect(len(fal.requests) == 1, "the second run sends nothing", fal.paths())
    events = c.events("r2")
    expect(settled_events(events) == [] and call_events(events) == [], "a stored result: no hold, no call",
           settled_events(events), call_events(events))
    expect(events[-1]["ok"] and events[-1]["charged_usd"] == 0, "nothing charged", events[-1])
    expect(c.read("r2/outputs/image.png") == picture, "the second run places the same picture")


def case_fal_ceiling(c):
    """A ceiling below the hold refuses the call before anything is sent."""
    fal = c.fake()
    c.env.update(FAL_KEY=FAL_KEY, FAL_BASE_URL=fal.base)
    status, out, err = c.run("run", "poster", "--live", "--max-usd", "0.2", "--no-view", "--run", "r1")
    expect(status == 1, "a call over the ceiling fails the run", status, out, err)
    expect(fal.requests == [], "nothing reached fal", fal.paths())
    events = c.events("r1")
    refused = [e for e in events if e["event"] == "budget_refused"]
    expect(len(refused) == 1 and refused[0]["needed_usd"] == 0.29 and refused[0]["remaining_usd"] == 0.2
           and refused[0]["ceiling_usd"] == 0.2, "the refusal names the hold and what is left", refused)
    expect(not any(e["event"] in ("budget_reserved", "call") for e in events), "no hold, no call")
    expect(events[-1]["ok"] is False and events[-1]["charged_usd"] == 0, "nothing charged", events[-1])


def case_elevenlabs(c):
    """Speech and a sound effect: each body on the wire, xi-api-key as the credential, the MP3 placed;
    ElevenLabs reports no cost, so each call is charged its whole hold."""
    eleven = c.fake()
    speech, sound = mp3_bytes(6, 0x11), mp3_bytes(9, 0x22)
    eleven.route("POST", "/v1/text-to-speech/Rachel_01", Answer(200, speech, {"content-type": "audio/mp3"}))
    eleven.route("POST", "/v1/sound-generation", Answer(200, sound))
    c.env.update(ELEVENLABS_API_KEY=ELEVENLABS_KEY, ELEVENLABS_BASE_URL=eleven.base + "/v1")
    status, out, err = c.run("run", "voices", "--live", "--max-usd", "0.5", "--no-view", "--run", "r1")
    expect(status == 0, "the audio run ends ok", status, out, err)
    sent = {r.path: r for r in eleven.requests}
    expect(sorted(sent) == ["/v1/sound-generation", "/v1/text-to-speech/Rachel_01"] and len(eleven.requests) == 2,
           "one request each", eleven.paths())
    for r in eleven.requests:
        headers = dict(r.headers)
        expect(r.raw_query == "output_format=mp3_44100_192", "the output format", r.raw_query)
        expect(headers.get("xi-api-key") == ELEVENLABS_KEY and "authorization" not in headers, "the credential",
               r.headers)
        expect(headers.get("content-type") == "application/json" and headers.get("accept") == "audio/mpeg",
               "content-type and accept", r.headers)
    expect(sent["/v1/text-to-speech/Rachel_01"].body ==
           b'{"text":"The tide is turning.","model_id":"eleven_v3","voice_settings":{"stability":1}}',
           "the speech body", sent["/v1/text-to-speech/Rachel_01"].body)
    expect(sent["/v1/sound-generation"].body ==
           b'{"text":"waves on shingle","model_id":"eleven_text_to_sound_v2","loop":false,"duration_seconds":2.5}',
           "the sound body", sent["/v1/sound-generation"].body)
    events = c.events("r1")
    holds = sorted(e["amount_usd"] for e in events if e["event"] == "budget_reserved")
    charged = sorted((e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled")
    expect(holds == [0.05, 0.1] and charged == [(0.05, False), (0.1, False)], "unreported costs charge the hold",
           settled_events(events))
    expect(sorted(call_events(events)) == [("line#1", "eleven_v3@elevenlabs", False, None),
                                           ("surf#1", "eleven_text_to_sound_v2@elevenlabs", False, None)],
           "the calls report no cost", call_events(events))
    expect(events[-1]["ok"] and abs(events[-1]["charged_usd"] - 0.15) < 1e-9, "the run charged $0.15", events[-1])
    expect(rows(out, "result") == ["ok   spent $0.15"], "the result row", out)
    expect(c.read("r1/outputs/line.mp3") == speech and c.read("r1/outputs/surf.mp3") == sound, "the clips placed")


def gone(pid):
    """No process with the pid, or a zombie its adopter has yet to reap."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return True
    return text[text.rfind(")") + 2:text.rfind(")") + 3] in ("Z", "")


def codex_env(c, log):
    tmp = os.path.join(c.root, "tmp")
    os.makedirs(tmp, exist_ok=True)
    c.env.update(VELTO_ZU_TOOL_CODEX=c.fake_codex, FAKE_CODEX_LOG=log, TMPDIR=tmp)
    return tmp


def codex_png():
    # The fake's picture: 2x2 RGBA, red.
    raw = b"".join(b"\x00" + bytes([200, 40, 40, 255]) * 2 for _ in range(2))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def case_codex_sketch(c):
    """imagegen@codex runs on the user's own plan, so a live run needs no ceiling; the picture the fake
    app-server drew is placed, nothing is charged, and no Codex process or folder outlives the run."""
    log = os.path.join(c.root, "codex.log")
    tmp = codex_env(c, log)
    c.env["FAL_KEY"] = FAL_KEY  # a key Codex must never see
    status, out, err = c.run("run", "sketch", "--live", "--no-view", "--run", "r1", "--deliver", "image=sketch.png")
    expect(status == 0, "the Codex run ends ok", status, out, err)
    expect(rows(out, "result") == ["ok   spent $0.00"], "the result row", out)
    picture = codex_png()
    expect(c.read("sketch.png") == picture and c.read("r1/outputs/image.png") == picture, "the picture placed")
    events = c.events("r1")
    expect(call_events(events) == [("sketch#1", "imagegen@codex", False, None)], "one call", call_events(events))
    expect(settled_events(events) == [("budget_reserved", 0, None), ("budget_settled", 0, False)],
           "a hold of the route's $0 price, settled at 0", settled_events(events))
    expect(events[-1]["ok"] and events[-1]["charged_usd"] == 0, "nothing charged", events[-1])
    with open(log, encoding="utf-8") as f:
        entries = [json.loads(line) for line in f if line.strip()]
    starts = [e for e in entries if e["event"] == "start"]
    expect([s["mode"] for s in starts] == ["mcp", "app-server"], "the listing, then one app-server", starts)
    for s in starts:
        expect("FAL_KEY" not in s["env"] and "HTTPS_PROXY" in s["env"], "the scrubbed environment", s["env"])
        expect(s["fds"] == [0, 1, 2], "only the standard descriptors reach Codex", s["fds"])
        expect(s["pgid"] == s["pid"], "Codex runs in a group of its own", s)
        expect(gone(s["pid"]), "the Codex process %d is gone" % s["pid"])
    expect(any(e["event"] == "line" and '"method":"turn/start"' in e["line"] for e in entries), "a turn was asked")
    expect(os.listdir(tmp) == [], "no zezuv-ud-codex-* folder is left", os.listdir(tmp))


def case_codex_doctor(c):
    """doctor tells whether imagegen@codex can be served by whether VELTO_ZU_TOOL_CODEX names a program."""
    log = os.path.join(c.root, "codex.log")
    codex_env(c, log)
    status, out, err = c.run("doctor")
    expect(status == 0, "doctor exits 0", status, out, err)
    codex = [r for r in rows(out, "route") if "@codex" in r]
    expect(codex == ["image.edit imagegen@codex servable", "image.generate imagegen@codex servable"],
           "imagegen@codex servable", out)
    c.env["VELTO_ZU_TOOL_CODEX"] = os.path.join(c.root, "nowhere", "codex")
    status, out, err = c.run("doctor")
    expect(status == 0, "doctor exits 0", status, out, err)
    codex = [r for r in rows(out, "route") if "@codex" in r]
    expect(codex == ["image.edit imagegen@codex not installed (codex)",
                     "image.generate imagegen@codex not installed (codex)"], "imagegen@codex not installed", out)
    if os.path.exists(log):
        with open(log, encoding="utf-8") as f:
            for line in f:
                entry = json.loads(line)
                if entry["event"] == "start":
                    expect(gone(entry["pid"]), "no Codex process outlives doctor", entry)


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main(argv):
    if len(argv) != 5 or argv[4] not in CASES:
        print(__doc__ + "cases: " + ", ".join(CASES), file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="zu-live-") as tmp:
        case = Case(os.path.abspath(argv[1]), os.path.abspath(argv[2]), os.path.abspath(argv[3]),
                    os.path.realpath(tmp))
        try:
            CASES[argv[4]](case)
            case.finish()
        except AssertionError as failure:
            print(f"{argv[4]}: {failure}", file=sys.stderr)
            return 1
        finally:
            for server in case.fakes:
                server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
