#!/usr/bin/env python3
"""Live runs of the built program against loopback fakes: fal pictures and ElevenLabs audio through
FAL_BASE_URL and ELEVENLABS_BASE_URL at a fake HTTP server, and imagegen@codex on the fake Codex
app-server named by VELTO_ZU_TOOL_CODEX. Each case runs in a fresh copy of the live_media fixture
project. fal's queue and media hosts and Tripo's hosts, which no base-URL variable moves, are reached
by their own names through the proxy variables at a TLS fake that serves the tunnels itself, the
program run in a mount namespace whose certificate store holds only the case's CA (skipped where none
can be made). Otherwise the proxy variables point at a guard that fails the case on whatever would
have left the machine, and every case ends by checking that nothing did, and that no key shows in the
program's output or any file the run left.

usage: live_media_codex_cases.py BINARY FIXTURES FAKE_CODEX CASE
"""

import base64
import hashlib
import json
import os
import signal
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_case  # noqa: E402
from fake_provider import Answer  # noqa: E402
from live_case import expect, mp3_bytes, mp4_bytes, png_bytes, rows  # noqa: E402
from processes import gone  # noqa: E402

FAL_KEY = "fal-key-1f2e3d4c5b6a"
ELEVENLABS_KEY = "xi-key-9a8b7c6d5e4f"
TRIPO_KEY = "tsk_tripo-key-4d5e6f7a8b"
KEYS = (FAL_KEY, ELEVENLABS_KEY, TRIPO_KEY)


def glb_bytes(name):
    doc = json.dumps({"asset": {"version": "2.0", "generator": name}}).encode()
    doc += b" " * (-len(doc) % 4)
    body = struct.pack("<II", len(doc), 0x4E4F534A) + doc
    return b"glTF" + struct.pack("<II", 2, 12 + len(body)) + body


class Case(live_case.Case):
    def __init__(self, binary, fixtures, fake_codex, root):
        super().__init__(binary, fixtures, "live_media", root)
        self.fake_codex = fake_codex
        self.env["VELTO_ZU_TOOL_CODEX"] = os.path.join(root, "no-codex")

    def finish(self):
        self.no_key_left(KEYS)
        # A request through a tunnel names the tunnel's host, which TLS checked.
        for server in self.fakes:
            for r in server.taken():
                expect(r.via is None or r.header("host") + ":443" == r.via, "the host of the tunnel", r.via, r.shown())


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
    fal.route("POST /openai/gpt-image-2.5/sunburst/text-to-image", Answer(200, {
        "images": [{"url": "data:image/png;base64," + base64.b64encode(picture).decode(),
                    "content_type": "image/png", "width": 1024, "height": 1024}],
        "usage": {"cost": 0.0425}}))
    c.env.update(FAL_KEY=FAL_KEY, FAL_BASE_URL=fal.origin)
    status, out, err = c.run("run", "poster", "--live", "--max-usd", "1", "--no-view", "--run", "r1",
                             "--deliver", "image=poster.png")
    expect(status == 0, "the fal picture run ends ok", status, out, err)
    expect(rows(out, "result") == ["ok   spent $0.04"], "the result row", out)
    expect(len(fal.requests) == 1, "one request", fal.paths())
    sent = fal.requests[0]
    headers = sent.header_map()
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


def case_fal_hosted_picture(c):
    """A picture fal hosts on its media host is fetched from there without a key or User-Agent, and its
    signed address is kept nowhere."""
    media = c.pin(["v3.fal.media"])
    fal = c.fake()
    picture = png_bytes(1024, 1024)
    signed = "https://v3.fal.media/files/lion/poster.png?token=c2lnbmVkLWZhbA"
    fal.route("POST /openai/gpt-image-2.5/sunburst/text-to-image", Answer(200, {"data": {
        "images": [{"url": signed, "content_type": "image/png", "width": 1024, "height": 1024}]},
        "usage": {"cost": 0.05}}))
    media.route("GET /files/lion/poster.png", Answer(200, picture, {"content-type": "image/png"}))
    c.env.update(FAL_KEY=FAL_KEY, FAL_BASE_URL=fal.origin)
    status, out, err = c.run("run", "poster", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    expect(status == 0, "the run ends ok", status, out, err)
    expect(len(media.requests) == 1 and media.requests[0].query == {"token": ["c2lnbmVkLWZhbA"]},
           "one download of the signed address", media.paths())
    expect(media.requests[0].via == "v3.fal.media:443", "through a tunnel to fal's media host", media.requests[0].via)
    headers = media.requests[0].header_map()
    expect("authorization" not in headers and "user-agent" not in headers, "no key, no User-Agent", headers)
    events = c.events("r1")
    expect(settled_events(events) == [("budget_reserved", 0.29, None), ("budget_settled", 0.05, True)],
           "hold and charge", settled_events(events))
    expect(c.read("r1/outputs/image.png") == picture, "the downloaded picture placed")
    for folder, _, files in os.walk(c.root):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                expect(b"c2lnbmVkLWZhbA" not in f.read(), "no signed address kept: " + name)
    expect("c2lnbmVkLWZhbA" not in out + err, "no signed address shown")


def case_fal_ceiling(c):
    """A ceiling below the hold refuses the call before anything is sent."""
    fal = c.fake()
    c.env.update(FAL_KEY=FAL_KEY, FAL_BASE_URL=fal.origin)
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
    eleven.route("POST /v1/text-to-speech/Rachel_01", Answer(200, speech, {"content-type": "audio/mp3"}))
    eleven.route("POST /v1/sound-generation", Answer(200, sound))
    c.env.update(ELEVENLABS_API_KEY=ELEVENLABS_KEY, ELEVENLABS_BASE_URL=eleven.origin + "/v1")
    status, out, err = c.run("run", "voices", "--live", "--max-usd", "0.5", "--no-view", "--run", "r1")
    expect(status == 0, "the audio run ends ok", status, out, err)
    sent = {r.path: r for r in eleven.requests}
    expect(sorted(sent) == ["/v1/sound-generation", "/v1/text-to-speech/Rachel_01"] and len(eleven.requests) == 2,
           "one request each", eleven.paths())
    for r in eleven.requests:
        headers = r.header_map()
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
    scenario = os.path.join(c.root, "scenario.json")
    with open(scenario, "w", encoding="utf-8") as f:
        json.dump({"grandchild": True}, f)  # the app-server leaves a process in its group
    c.env["FAKE_CODEX_SCENARIO"] = scenario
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
    grandchildren = [e["pid"] for e in entries if e["event"] == "grandchild"]
    expect(len(grandchildren) == 1 and gone(grandchildren[0]), "the app-server's group went with it", grandchildren)
    expect(os.listdir(tmp) == [], "no zezuv-ud-codex-* folder is left", os.listdir(tmp))


def codex_log(log):
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def no_codex_left(c, log, tmp):
    starts = [e for e in codex_log(log) if e["event"] == "start"]
    expect(starts, "Codex was started", codex_log(log))
    for s in starts:
        expect(gone(s["pid"]), "the Codex process %d is gone" % s["pid"], s)
    for e in codex_log(log):
        if e["event"] == "grandchild":
            expect(gone(e["pid"]), "the process Codex left in its group is gone", e)
    expect(os.listdir(tmp) == [], "no zezuv-ud-codex-* folder is left", os.listdir(tmp))


def case_codex_interrupted(c):
    """SIGINT while a Codex turn runs: the run is cancelled (exit 130), the turn interrupted, and the
    app-server and its folder are gone when the program exits."""
    log = os.path.join(c.root, "codex.log")
    tmp = codex_env(c, log)
    scenario = os.path.join(c.root, "scenario.json")
    with open(scenario, "w", encoding="utf-8") as f:
        json.dump({"grandchild": True, "turns": [{"actions": [{"await": "turn/interrupt", "seconds": 120},
                                          {"completed": {"status": "interrupted"}}]}]}, f)
    c.env["FAKE_CODEX_SCENARIO"] = scenario
    proc = c.start("run", "sketch", "--live", "--no-view", "--run", "r1")
    try:
        # The fake app-server logs each line it reads; the turn has started once turn/start is among them.
        deadline = time.monotonic() + 60
        while not any(e["event"] == "line" and '"turn/start"' in e["line"] for e in codex_log(log)):
            expect(time.monotonic() < deadline and proc.poll() is None, "the turn started", codex_log(log))
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    c.outputs.append(out.decode() + err.decode())
    expect(proc.returncode == 130, "a cancelled Codex run exits 130", proc.returncode, out, err)
    expect(c.events("r1")[-1]["event"] == "run_cancelled", "ends run_cancelled")
    no_codex_left(c, log, tmp)


def case_codex_crashed(c):
    """An app-server that exits mid-turn fails the step with a Codex text, and leaves no process or folder."""
    log = os.path.join(c.root, "codex.log")
    tmp = codex_env(c, log)
    scenario = os.path.join(c.root, "scenario.json")
    with open(scenario, "w", encoding="utf-8") as f:
        json.dump({"turns": [{"actions": [{"usage": {"inputTokens": 5, "outputTokens": 1}}, {"exit": 3}]}]}, f)
    c.env["FAKE_CODEX_SCENARIO"] = scenario
    status, out, err = c.run("run", "sketch", "--live", "--no-view", "--run", "r1")
    expect(status == 1, "the run fails", status, out, err)
    failed = rows(out, "failed")
    expect(len(failed) == 1 and failed[0].startswith("sketch#1: image.generate on imagegen@codex failed: ")
           and "Codex" in failed[0], "the step fails with a Codex text", out)
    expect(c.events("r1")[-1]["charged_usd"] == 0, "nothing charged")
    no_codex_left(c, log, tmp)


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


def job_records(c):
    jobs = os.path.join(c.project, ".zu", "cache", "jobs")
    found = {}
    for name in sorted(os.listdir(jobs)) if os.path.isdir(jobs) else []:
        with open(os.path.join(jobs, name), encoding="utf-8") as f:
            found[name] = json.load(f)
    return found


def killed_while(c, proc, server, method, path, state):
    """Waits for the request, checks the job record's state, then SIGKILLs the run."""
    try:
        expect(server.wait_for(method, path), "the run reached " + path, server.paths())
        records = job_records(c)
        expect(len(records) == 1 and list(records.values())[0].get("state") == state,
               "the job record is " + state, records)
        proc.kill()
        proc.wait(60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


VIDEO_MODEL = "/google/gemini-omni-flash/v1.1/image-to-video"
VIDEO_STATUS = "/google/gemini-omni-flash/requests/vid-7731/status"
VIDEO_RESULT = "/google/gemini-omni-flash/requests/vid-7731"
VIDEO_ROUTE = "google/gemini-omni-flash/v1.1/image-to-video@fal"


def serve_finished_clip(fal):
    """The job vid-7731 finished at fal: its status, its result and the clip; gives the clip's bytes."""
    clip = mp4_bytes(640, 360, 5)
    fal.route("GET " + VIDEO_STATUS, Answer(200, {"status": "COMPLETED", "request_id": "vid-7731"}))
    fal.route("GET " + VIDEO_RESULT, Answer(200, {
        "video": {"url": "https://v3.fal.media/files/clip.mp4?sig=Zm9v"}, "usage": {"cost": 0.15}}))
    fal.route("GET /files/clip.mp4", Answer(200, clip, {"content-type": "video/mp4"}))
    return clip


def case_fal_video_resume(c):
    """A fal video job killed (SIGKILL) while its status poll is held, then resumed with --run: the job
    is polled again, never submitted twice, and its hold, left open by the killed run, is the one charge."""
    fal = c.pin(["queue.fal.run", "v3.fal.media"])
    c.env["FAL_KEY"] = FAL_KEY
    fal.route("POST " + VIDEO_MODEL, Answer(200, {
        "request_id": "vid-7731", "status_url": "https://queue.fal.run" + VIDEO_STATUS,
        "response_url": "https://queue.fal.run" + VIDEO_RESULT}))
    held = threading.Event()
    fal.route("GET " + VIDEO_STATUS, Answer(200, {"status": "IN_PROGRESS"}, latch=held))
    proc = c.start("run", "clip", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    killed_while(c, proc, fal, "GET", VIDEO_STATUS, "submitted")
    first = c.events("r1")
    expect(settled_events(first) == [("budget_reserved", 0.1875, None)],
           "5 s of 360p held at $0.0375 a second, open when the run died", settled_events(first))

    clip = serve_finished_clip(fal)
    status, out, err = c.run("run", "clip", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    held.set()
    expect(status == 0, "the resumed run ends ok", status, out, err)
    expect(fal.count("POST", VIDEO_MODEL) == 1, "the job was submitted once", fal.paths())
    expect(fal.count("GET", VIDEO_STATUS) == 2 and fal.count("GET", VIDEO_RESULT) == 1, "polled again, then read",
           fal.paths())
    for r in fal.requests:
        headers = r.header_map()
        expect(r.via == ("v3.fal.media:443" if r.path == "/files/clip.mp4" else "queue.fal.run:443"),
               "each request to its own host", r.path, r.via)
        if r.path == "/files/clip.mp4":
            expect("authorization" not in headers and "user-agent" not in headers, "the download carries no key",
                   r.headers)
        else:
            expect(headers.get("authorization") == "Key " + FAL_KEY, "the queue's credential", r.path, r.headers)
    submitted = fal.requests[0].json()
    expect(list(submitted) == ["prompt", "image_url", "aspect_ratio", "resolution", "duration"]
           and submitted["image_url"] == "data:image/png;base64," + base64.b64encode(c.read("frame.png")).decode()
           and submitted["duration"] == 5 and submitted["resolution"] == "360p", "the submission", submitted)
    events = c.events("r1")
    later = events[len(first):]
    expect(later[0]["event"] == "run_started" and later[0]["resumed"] is True, "the resume says so", later[0])
    expect(settled_events(later) == [], "the resumed collect reserves and settles nothing", settled_events(later))
    expect(call_events(later) == [("clip#1", "google/gemini-omni-flash/v1.1/image-to-video@fal", False, 0)],
           "a resumed job's call records cost 0", call_events(later))
    expect(later[-1]["event"] == "run_finished" and later[-1]["ok"] and later[-1]["charged_usd"] == 0.1875,
           "the open hold is charged in full, once", later[-1])
    expect(c.read("r1/outputs/video.mp4") == clip, "the clip placed")
    expect(job_records(c) == {}, "the job record is gone once the answer is stored", job_records(c))


def case_fal_video_unsettled(c):
    """A run killed while fal holds the submission's answer cannot know whether fal took the job: the
    resumed run sends nothing, fails the step as unsettled, and charges the open hold once."""
    fal = c.pin(["queue.fal.run", "v3.fal.media"])
    c.env["FAL_KEY"] = FAL_KEY
    held = threading.Event()
    fal.route("POST " + VIDEO_MODEL, Answer(200, {"request_id": "vid-7731"}, latch=held))
    proc = c.start("run", "clip", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    killed_while(c, proc, fal, "POST", VIDEO_MODEL, "submitting")
    first = c.events("r1")
    status, out, err = c.run("run", "clip", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    held.set()
    expect(status == 1, "the resumed run fails the step", status, out, err)
    failed = rows(out, "failed")
    expect(len(failed) == 1 and failed[0].startswith("clip#1: ") and "was being submitted when a run stopped" in failed[0]
           and "jobs --forget" in failed[0], "the unsettled text", out)
    expect(len(fal.requests) == 1, "the resumed run sent nothing", fal.paths())
    later = c.events("r1")[len(first):]
    expect(settled_events(later) == [] and call_events(later) == [], "no hold, no call", settled_events(later))
    expect(later[-1]["event"] == "run_finished" and later[-1]["ok"] is False and later[-1]["charged_usd"] == 0.1875,
           "the open hold is charged once", later[-1])


def case_fal_video_server_error(c):
    """fal's queue keeps no idempotency key, so a submission answered with a server error may hide a job
    fal took: it is posted once and kept unsettled with fal's answer as its reason, which the step's
    failure names beside the jobs command that settles it; a later run posts nothing and says the same,
    and `jobs` lists it. A 408 says fal took nothing: that one is posted again after the wait."""
    fal = c.pin(["queue.fal.run", "v3.fal.media"])
    c.env["FAL_KEY"] = FAL_KEY
    for code in (500, 502, 503, 504):
        fal.route("POST " + VIDEO_MODEL, Answer(code, {"detail": "upstream"},
                                                {"x-request-id": "q-%d" % code, "retry-after": "1"}))
        posted = fal.count("POST", VIDEO_MODEL)
        status, out, err = c.run("run", "clip", "--live", "--max-usd", "1", "--no-view", "--run", "r%d" % code)
        expect(status == 1, "the step fails", code, status, out, err)
        expect(fal.count("POST", VIDEO_MODEL) == posted + 1, "posted once", code, fal.paths())
        [(name, record)] = job_records(c).items()
        key = name[:-len(".json")]
        reason = "fal video submission returned HTTP %d (request q-%d)" % (code, code)
        expect(record["state"] == "submitting" and record.get("note") == reason, "kept unsettled", code, record)
        row = ("clip#1: video.generate on " + VIDEO_ROUTE + " (take 1) was submitted, and nobody can say whether "
               "the provider took it: " + reason + ". Check the provider's dashboard, then run zezuv-ud jobs "
               "--forget " + key + " to submit it again")
        expect(rows(out, "failed") == [row], "the step's failure says what fal answered", code, out)
        expect(settled_events(c.events("r%d" % code)) == [("budget_reserved", 0.1875, None),
                                                          ("budget_settled", 0.1875, False)],
               "the whole hold is charged, once", code, settled_events(c.events("r%d" % code)))
        status, listed, err = c.run("jobs")
        expect(status == 0 and listed == key + "  submitting  video.generate on " + VIDEO_ROUTE + ", take 1  " + reason
               + "\n", "jobs lists it with its reason", code, listed, err)
        status, out, err = c.run("run", "clip", "--live", "--max-usd", "1", "--no-view", "--run", "again%d" % code)
        expect(status == 1 and rows(out, "failed") == [row], "a later run says the same", code, out, err)
        expect(fal.count("POST", VIDEO_MODEL) == posted + 1, "and posts nothing", code, fal.paths())
        status, out, err = c.run("jobs", "--forget", key)
        expect(status == 0, "forgotten once checked", code, status, out, err)

    fal.route("POST " + VIDEO_MODEL, [Answer(408, b"", {"retry-after": "1"}), Answer(200, {
        "request_id": "vid-7731", "status_url": "https://queue.fal.run" + VIDEO_STATUS,
        "response_url": "https://queue.fal.run" + VIDEO_RESULT})])
    clip = serve_finished_clip(fal)
    posted = fal.count("POST", VIDEO_MODEL)
    status, out, err = c.run("run", "clip", "--live", "--max-usd", "1", "--no-view", "--run", "r408")
    expect(status == 0, "a 408 is posted again and the job collected", status, out, err)
    expect(fal.count("POST", VIDEO_MODEL) == posted + 2, "posted twice", fal.paths())
    expect(settled_events(c.events("r408")) == [("budget_reserved", 0.1875, None), ("budget_settled", 0.15, True)],
           "one hold, kept over the post fal did not take", settled_events(c.events("r408")))
    expect(c.read("r408/outputs/video.mp4") == clip, "the clip placed")


TRIPO_HOSTS = ["api.tripo3d.ai", "tripo-data.rg1.data.tripo3d.com"]
RIGGED = "https://tripo-data.rg1.data.tripo3d.com/models/rig-5150/rigged.glb?Policy=c2lnbmVk&Key-Pair-Id=K7"


def tripo_envelope(data):
    return Answer(200, {"code": 0, "data": data})


def script_tripo_submission(tripo, check_latch=None):
    tripo.route("POST /v3/files", tripo_envelope({"file_token": "tok-9f3a"}))
    tripo.route("POST /v3/animations/rig-check", tripo_envelope({"task_id": "chk-4410"}))
    check = tripo_envelope({"task_id": "chk-4410", "status": "success", "output": {"riggable": True, "rig_type": "biped"}})
    if check_latch is not None:
        check["hold"] = check_latch
    tripo.route("GET /v3/tasks/chk-4410", check)
    tripo.route("POST /v3/animations/rig", tripo_envelope({"task_id": "rig-5150"}))


def case_tripo_rig_resume(c):
    """A Tripo rig killed while its rigging task's poll is held, then resumed: upload, check and task
    creation are not repeated, the task is polled again, the rigged GLB is placed, and the hold the
    killed run left open is the one charge."""
    tripo = c.pin(TRIPO_HOSTS)
    c.env["TRIPO_API_KEY"] = TRIPO_KEY
    script_tripo_submission(tripo)
    held = threading.Event()
    tripo.route("GET /v3/tasks/rig-5150", Answer(200, {"code": 0, "data": {"task_id": "rig-5150", "status": "running"}},
                                                    latch=held))
    proc = c.start("run", "rig", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    killed_while(c, proc, tripo, "GET", "/v3/tasks/rig-5150", "submitted")
    first = c.events("r1")
    expect(settled_events(first) == [("budget_reserved", 0.5, None)], "the rig's hold, open", settled_events(first))
    handle = list(job_records(c).values())[0].get("handle")
    expect(handle == {"task_id": "rig-5150", "check": {"task_id": "chk-4410", "riggable": True, "rig_type": "biped"},
                      "advisory_override": False}, "the job handle", handle)

    rigged = glb_bytes("rigged figure")
    tripo.route("GET /v3/tasks/rig-5150", tripo_envelope({
        "task_id": "rig-5150", "status": "success", "credits_consumed": "25", "output": {"model": RIGGED}}))
    tripo.route("GET /models/rig-5150/rigged.glb", Answer(200, rigged, {"content-type": "application/octet-stream"}))
    status, out, err = c.run("run", "rig", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    held.set()
    expect(status == 0, "the resumed rig ends ok", status, out, err)
    counts = {p: tripo.count(m, p) for m, p in (("POST", "/v3/files"), ("POST", "/v3/animations/rig-check"),
                                                ("POST", "/v3/animations/rig"), ("GET", "/v3/tasks/rig-5150"))}
    expect(counts == {"/v3/files": 1, "/v3/animations/rig-check": 1, "/v3/animations/rig": 1, "/v3/tasks/rig-5150": 2},
           "submitted once, polled again", counts)
    upload = next(r for r in tripo.requests if r.path == "/v3/files")
    expect(b'name="file"; filename="unrigged.glb"' in upload.body and c.read("figure.glb") in upload.body
           and b"model/gltf-binary" in upload.body, "the model uploaded as one file part", upload.body[:400])
    rig = next(r for r in tripo.requests if r.path == "/v3/animations/rig")
    expect(rig.body == b'{"input":"tok-9f3a","model":"v1.0-20240301","rig_type":"biped","spec":"mixamo","out_format":"glb"}',
           "the rigging body, in order", rig.body)
    for r in tripo.requests:
        headers = r.header_map()
        expect(r.via == (TRIPO_HOSTS[1] if r.path.startswith("/models/") else TRIPO_HOSTS[0]) + ":443",
               "each request to its own host", r.path, r.via)
        if r.path.startswith("/models/"):
            expect("authorization" not in headers, "the download carries no key", r.headers)
        else:
            expect(headers.get("authorization") == "Bearer " + TRIPO_KEY, "Tripo's credential", r.path, r.headers)
    later = c.events("r1")[len(first):]
    expect(settled_events(later) == [], "the resumed collect reserves and settles nothing", settled_events(later))
    expect(call_events(later) == [("rig#1", "v1.0-20240301@tripo", False, 0)], "the call records cost 0",
           call_events(later))
    finished = [e for e in later if e["event"] == "node_finished"]
    expect(len(finished) == 1 and finished[0]["facts"] == {"riggable": True, "checked_rig_type": "biped",
                                                           "advisory_override": False, "cost_usd": 0},
           "the rig's facts", finished)
    expect(later[-1]["event"] == "run_finished" and later[-1]["ok"] and later[-1]["charged_usd"] == 0.5,
           "the open hold is charged in full, once", later[-1])
    expect(c.read("r1/outputs/model.glb") == rigged, "the rigged model placed")
    for folder, _, files in os.walk(c.root):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                expect(b"Policy=c2lnbmVk" not in f.read(), "no signed address is kept: " + name)
    for text in c.outputs:
        expect("c2lnbmVk" not in text, "no signed address is shown")


def case_tripo_mesh(c):
    """A multiview mesh end to end: the views uploaded one by one in view order (front first, whatever the
    workflow's order), the task's body, the model fetched without a key, the credits charged exactly."""
    tripo = c.pin(TRIPO_HOSTS)
    c.env["TRIPO_API_KEY"] = TRIPO_KEY
    tokens = iter(["tok-front", "tok-back"])
    tripo.route("POST /v3/files", lambda r: tripo_envelope({"file_token": next(tokens)}))
    tripo.route("POST /v3/generation/multiview-to-model", tripo_envelope({"task_id": "mesh-88"}))
    model = glb_bytes("figure")
    tripo.route("GET /v3/tasks/mesh-88", tripo_envelope({
        "task_id": "mesh-88", "status": "success", "credits_consumed": 30,
        "output": {"pbr_model": "https://api.tripo3d.ai/files/mesh-88/pbr.glb?auth_key=c2lnbmVkLXRyaXBv"}}))
    tripo.route("GET /files/mesh-88/pbr.glb", Answer(200, model))
    status, out, err = c.run("run", "mesh", "--live", "--max-usd", "3", "--no-view", "--run", "r1")
    expect(status == 0, "the mesh run ends ok", status, out, err)
    uploads = [r for r in tripo.requests if r.path == "/v3/files"]
    expect(len(uploads) == 2 and b'filename="front.png"' in uploads[0].body and c.read("frame.png") in uploads[0].body
           and b'filename="back.png"' in uploads[1].body and c.read("back.png") in uploads[1].body,
           "front, then back", [u.body[:300] for u in uploads])
    task = next(r for r in tripo.requests if r.path == "/v3/generation/multiview-to-model")
    expect(task.body == b'{"model":"P2-20260801","quad":false,"texture":true,"pbr":false,"face_limit":5000,'
                        b'"inputs":[{"front":"tok-front"},{"back":"tok-back"}]}', "the task body", task.body)
    download = next(r for r in tripo.requests if r.path == "/files/mesh-88/pbr.glb")
    expect("authorization" not in download.header_map(), "the download carries no key", download.headers)
    events = c.events("r1")
    # 30 credits at $0.01 each, reported, against the route's $2.50 hold.
    expect(settled_events(events) == [("budget_reserved", 2.5, None), ("budget_settled", 0.3, True)],
           "hold and charge", settled_events(events))
    expect(call_events(events) == [("mesh#1", "P2-20260801@tripo", False, 0.3)], "the call", call_events(events))
    finished = [e for e in events if e["event"] == "node_finished"]
    expect(finished and finished[0]["facts"] == {"model_kind": "model/gltf-binary", "cost_usd": 0.3}, "the facts",
           finished)
    expect(events[-1]["ok"] and events[-1]["charged_usd"] == 0.3, "run_finished charges $0.30", events[-1])
    expect(c.read("r1/outputs/model.glb") == model, "the model placed")
    for folder, _, files in os.walk(c.root):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                expect(b"c2lnbmVkLXRyaXBv" not in f.read(), "no signed address kept: " + name)


def case_tripo_mesh_unusable_model(c):
    """A finished task whose model is neither GLB nor binary FBX can never be taken: the job ends, failed
    in Tripo's words and charged the credits Tripo reports, so a later run submits afresh instead of
    downloading the same model again."""
    tripo = c.pin(TRIPO_HOSTS)
    c.env["TRIPO_API_KEY"] = TRIPO_KEY
    tripo.route("POST /v3/files", tripo_envelope({"file_token": "tok-view"}))
    tripo.route("POST /v3/generation/multiview-to-model", [tripo_envelope({"task_id": "mesh-88"}),
                                                           tripo_envelope({"task_id": "mesh-89"})])
    for task in ("mesh-88", "mesh-89"):
        tripo.route("GET /v3/tasks/" + task, tripo_envelope({
            "task_id": task, "status": "success", "credits_consumed": 30,
            "output": {"pbr_model": "https://api.tripo3d.ai/files/%s/pbr.glb" % task}}))
    tripo.route("GET /files/mesh-88/pbr.glb", Answer(200, b"PK\x03\x04 a zip, not a model"))
    model = glb_bytes("figure")
    tripo.route("GET /files/mesh-89/pbr.glb", Answer(200, model))
    status, out, err = c.run("run", "mesh", "--live", "--max-usd", "3", "--no-view", "--run", "r1")
    expect(status == 1, "the step fails", status, out, err)
    expect(rows(out, "failed") == ["mesh#1: mesh.generate on P2-20260801@tripo failed: Tripo returned a model that "
                                   "is neither GLB nor binary FBX"], "in Tripo's words", out)
    events = c.events("r1")
    expect(settled_events(events) == [("budget_reserved", 2.5, None), ("budget_settled", 0.3, True)],
           "the 30 credits Tripo reports are the charge", settled_events(events))
    [record] = job_records(c).values()
    expect(record["state"] == "settled" and record["handle"] == {"task_id": "mesh-88"}, "the job is over", record)

    status, out, err = c.run("run", "mesh", "--live", "--max-usd", "3", "--no-view", "--run", "r2")
    expect(status == 0, "a later run submits afresh", status, out, err)
    expect(tripo.count("POST", "/v3/generation/multiview-to-model") == 2 and tripo.count("GET", "/v3/tasks/mesh-88") == 1
           and tripo.count("GET", "/files/mesh-88/pbr.glb") == 1, "the ended task is not fetched again", tripo.paths())
    expect(c.read("r2/outputs/model.glb") == model, "the new task's model placed")


def case_tripo_rig_unsettled(c):
    """Killed during the riggability check, which is part of the submission: the resumed run cannot know
    whether Tripo holds a rigging task, sends nothing and fails the step as unsettled."""
    tripo = c.pin(TRIPO_HOSTS)
    c.env["TRIPO_API_KEY"] = TRIPO_KEY
    held = threading.Event()
    script_tripo_submission(tripo, check_latch=held)
    proc = c.start("run", "rig", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    killed_while(c, proc, tripo, "GET", "/v3/tasks/chk-4410", "submitting")
    sent = len(tripo.requests)
    status, out, err = c.run("run", "rig", "--live", "--max-usd", "1", "--no-view", "--run", "r1")
    held.set()
    expect(status == 1, "the resumed run fails the step", status, out, err)
    failed = rows(out, "failed")
    expect(len(failed) == 1 and "was being submitted when a run stopped" in failed[0], "the unsettled text", out)
    expect(len(tripo.requests) == sent and tripo.count("POST", "/v3/animations/rig") == 0, "nothing more was sent",
           tripo.paths())
    last = c.events("r1")[-1]
    expect(last["event"] == "run_finished" and last["ok"] is False and last["charged_usd"] == 0.5,
           "the open hold is charged once", last)


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def run_case(c, name):
    status = CASES[name](c)
    c.finish()
    return status


def main(argv):
    return live_case.main(argv, __doc__, {n: (lambda c, n=n: run_case(c, n)) for n in CASES},
                          lambda args, root: Case(*args, root))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
