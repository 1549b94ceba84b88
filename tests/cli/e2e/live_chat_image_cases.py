#!/usr/bin/env python3
"""Live runs of the built program against loopback fakes of the generation services: the base-URL
variables point each provider at a fake on 127.0.0.1, fake keys are set only in the program's
environment, and each case checks the bytes each request carried, the run's recorded charges and
that no key reached the output, the run folder or any record the program left.

usage: live_chat_image_cases.py BINARY FIXTURES CASE
"""

import base64
import json
import os
import shutil
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_case  # noqa: E402
from live_case import expect, mp3_bytes, mp4_bytes, png_bytes, rows  # noqa: E402

KEYS = {
    "NQ_API_KEY": "nq-live-test-5f0c2b9e7a41d3c8",
    "OPENAI_API_KEY": "sk-live-test-openai-93ab71c4e2d05f18",
    "OPENROUTER_API_KEY": "sk-or-live-test-4c7e19a0b25d83f6",
}
USER_AGENT = "zezuv-ud/0.5.0"
BASE_URL_VARIABLES = ("NQ_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL", "FAL_BASE_URL", "ELEVENLABS_BASE_URL")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


class Case(live_case.Case):
    def live(self, workflow, env, prefix=None, max_usd="1", more=(), folder="r1"):
        # Every provider the case does not point at a fake of its own is pointed at the first fake, so a
        # stray request shows up among the fake's and never leaves the machine; the guard catches any
        # that would go through a proxy.
        stray = self.fakes[1].origin if len(self.fakes) > 1 else "http://127.0.0.1:9"
        env = dict({v: stray + "/stray" for v in BASE_URL_VARIABLES}, **env)
        return self.run("run", workflow, "--live", "--max-usd", max_usd, "--no-view", "--run", folder, *more, env=env,
                        prefix=prefix)


def sent_once_with_key(request, key, content_type=None):
    """The transport's header set: one credential, last; the user agent of a call; no header libcurl
    adds on its own; the key nowhere but in the credential."""
    names = [n.lower() for n, _ in request.headers]
    expect(request.header_values("authorization") == ["Bearer " + key], "one bearer credential", request.shown())
    # libcurl writes the host first and the body's length after every header it was given.
    given = [n for n in names if n not in ("host", "content-length")]
    expect(names[0] == "host" and given[-1] == "authorization", "the credential goes last", names)
    expect(request.header("user-agent") == USER_AGENT, "the user agent of a call", request.shown())
    expect(request.header("accept-encoding") == "identity", "answers are never compressed", request.shown())
    expect("accept" not in names and "expect" not in names, "no header the request did not set", names)
    if content_type is not None:
        expect((request.header("content-type") or "").startswith(content_type), "the body's type", request.shown())
    expect(request.header("content-length") == str(len(request.body)), "the body's length", request.shown())
    rest = [v for n, v in request.headers if n.lower() != "authorization"]
    expect(all(key not in v for v in rest) and key not in request.target and key.encode() not in request.body,
           "the key only in the credential")


def call_record(c, key):
    """The store's record of a paid call."""
    with open(os.path.join(c.project, ".zu", "cache", "calls", key[:2], key + ".json"), encoding="utf-8") as f:
        return json.load(f)


def one_call(events):
    calls = [e for e in events if e["event"] == "call"]
    expect(len(calls) == 1, "one call was made", calls)
    return calls[0]


def charged(c, out, events, cost, hold, reported, spent_row):
    """The run's charges: the call's reported cost, the hold and what it settled at, the run's total."""
    expect(one_call(events)["cost_usd"] == cost, "the call's cost_usd", one_call(events))
    # A hold is recorded again for each send that goes under it after one that admitted nothing.
    reserved = [(e["node_id"], e["amount_usd"]) for e in events if e["event"] == "budget_reserved"]
    expect(len({node for node, _ in reserved}) == 1 and all(amount == hold for _, amount in reserved),
           "one hold of the route's high price", reserved)
    settled = [(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"]
    total = cost if reported else hold
    expect(settled == [(total, reported)], "the hold settles at the charge", settled)
    step = [e for e in events if e["event"] == "node_finished"]
    expect(len(step) == 1 and step[0]["facts"]["cost_usd"] == total, "the step's cost_usd fact", step)
    finished = events[-1]
    expect(finished["event"] == "run_finished" and finished["ok"] is True, "the run ends ok", finished)
    expect(finished["charged_usd"] == total, "the run's charged total", finished)
    expect(rows(out, "result") == ["ok   spent " + spent_row], "the result row", out)


def ended_ok(status, out, err):
    expect(status == 0, "the live run exits 0", status, out, err)


# --- base URLs ----------------------------------------------------------------------------------

REFUSALS = [
    ("NQ_BASE_URL", "http://example.com/v1", "NQ_BASE_URL: NQ base_url must use HTTPS unless it targets a loopback host"),
    ("NQ_BASE_URL", "http://0.0.0.0:8080", "NQ_BASE_URL: NQ base_url must use HTTPS unless it targets a loopback host"),
    ("OPENAI_BASE_URL", "https://127.0.0.1:99999/v1", "OPENAI_BASE_URL: OpenAI base_url must use a valid network port"),
    ("OPENROUTER_BASE_URL", "https://user@openrouter.test/api/v1",
     "OPENROUTER_BASE_URL: OpenRouter base_url must be an HTTP(S) URL without credentials, query, or fragment"),
    ("FAL_BASE_URL", "https://fal.test/run?", "FAL_BASE_URL: fal base_url must be an HTTP(S) URL without credentials, query, or fragment"),
    ("ELEVENLABS_BASE_URL", "ftp://127.0.0.1/v1",
     "ELEVENLABS_BASE_URL: ElevenLabs base_url must be an HTTP(S) URL without credentials, query, or fragment"),
    ("OPENAI_BASE_URL", "https://api.test/" + KEYS["NQ_API_KEY"], "OPENAI_BASE_URL holds a credential"),
]


def case_doctor_base_url_refusals(c):
    """Each refused override is one problem row naming its variable, never its value; the key and
    route rows follow all the same."""
    for variable, value, text in REFUSALS:
        status, out, err = c.run("doctor", env={"NQ_API_KEY": KEYS["NQ_API_KEY"], variable: value})
        expect(status == 1, "a refused base URL is a doctor problem", variable, value, status, out, err)
        expect(rows(out, "keys") == [text], "the keys row names the variable and the refusal", value, out)
        expect(value not in out + err, "the refused value is not shown", out)
        expect(rows(out, "key")[0] == "NQ_API_KEY present (environment)" and len(rows(out, "key")) == 6,
               "the key rows still follow", out)
        expect("image.generate openai/gpt-image-2.5-sunburst@nq servable" in rows(out, "route"),
               "the route rows still follow", out)
    # The same refusal from the project's .env.
    with open(os.path.join(c.project, ".env"), "w") as f:
        f.write("NQ_BASE_URL=http://nq.example/v1\n")
    status, out, err = c.run("doctor", env={"VELTO_ZU_DISABLE_DOTENV": "0"})
    expect(status == 1 and rows(out, "keys") == [REFUSALS[0][2]], "a .env override is checked too", status, out)
    os.remove(os.path.join(c.project, ".env"))
    # Blanks and trailing slashes around a loopback address are no problem.
    status, out, err = c.run("doctor", env={"NQ_BASE_URL": "  http://LOCALHOST./v1///  ",
                                            "OPENAI_BASE_URL": "http://[::1]:8080", "FAL_BASE_URL": "http://127.0.0.2"})
    expect(status == 0 and rows(out, "keys") == [], "accepted overrides make no problem row", status, out, err)
    c.no_key_left(KEYS.values())


def case_run_base_url_refusals(c):
    """A refused override ends a live run as a verb error before a run folder is made or anything
    is sent."""
    fake = c.fake()
    for variable, value, text in REFUSALS:
        env = dict(KEYS, NQ_BASE_URL=fake.origin + "/v1", OPENAI_BASE_URL=fake.origin + "/v1",
                   OPENROUTER_BASE_URL=fake.origin + "/api/v1")
        env[variable] = value
        status, out, err = c.live("nq-image", env)
        expect(status == 2, "a refused base URL ends a live run before it starts", variable, status, out, err)
        expect(err == "zezuv-ud: " + text + "\n", "the verb error names the variable and the refusal", err)
        expect(out == "", "nothing is printed on standard output", out)
        expect(not os.path.exists(os.path.join(c.project, "r1")), "no run folder is made")
    expect(fake.taken() == [], "nothing reached the fake", fake.taken())
    c.no_key_left(KEYS.values())


# --- OpenAI -------------------------------------------------------------------------------------

def case_openai_generate(c):
    fake = c.fake()
    picture = png_bytes(1024, 1024)
    fake.route("POST /v1/images/generations",
               {"headers": [("Content-Type", "application/json"), ("x-request-id", "req_gen_1")],
                "body": compact({"created": 1, "data": [{"b64_json": base64.b64encode(picture).decode()}]})})
    env = {"OPENAI_API_KEY": KEYS["OPENAI_API_KEY"], "OPENAI_BASE_URL": fake.origin + "/v1/"}
    status, out, err = c.live("openai-generate", env)
    ended_ok(status, out, err)
    [request] = fake.taken()
    expect((request.method, request.target) == ("POST", "/v1/images/generations"), "the endpoint", request.target)
    sent_once_with_key(request, KEYS["OPENAI_API_KEY"], "application/json")
    expect(request.body == compact({"model": "gpt-image-2.5-sunburst", "prompt": "a plain sheet", "n": 1,
                                    "output_format": "png", "size": "1024x1024", "quality": "max",
                                    "background": "opaque", "moderation": "low"}), "the body", request.body)
    # OpenAI reports no cost: the whole hold of the size's tier is charged.
    charged(c, out, c.events(), None, 0.29, False, "$0.29")
    c.no_key_left([KEYS["OPENAI_API_KEY"]])


def case_openai_edit(c):
    fake = c.fake()
    picture = png_bytes(32, 24, (90, 90, 200))
    fake.route("POST /v1/images/edits", {"body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}]})})
    env = {"OPENAI_API_KEY": KEYS["OPENAI_API_KEY"], "OPENAI_BASE_URL": fake.origin + "/v1"}
    status, out, err = c.live("openai-edit", env)
    ended_ok(status, out, err)
    [request] = fake.taken()
    expect((request.method, request.target) == ("POST", "/v1/images/edits"), "the endpoint", request.target)
    sent_once_with_key(request, KEYS["OPENAI_API_KEY"], "multipart/form-data; boundary=")
    parts = request.form()
    texts = [(p["content-disposition"], data.decode()) for p, data in parts if "filename" not in p["content-disposition"]]
    expect(texts == [('form-data; name="%s"' % n, v) for n, v in [
        ("model", "gpt-image-2.5-sunburst"), ("prompt", "paint the board blue"), ("n", "1"), ("output_format", "png"),
        ("quality", "max"), ("background", "auto"), ("moderation", "low")]], "the text fields, in order", texts)
    expect(all(set(p) == {"content-disposition"} for p, d in parts[:len(texts)]), "text parts carry no type", parts)
    files = [(p["content-disposition"], p.get("content-type"), data) for p, data in parts[len(texts):]]
    board = open(os.path.join(c.project, "pictures", "board.png"), "rb").read()
    swatch = open(os.path.join(c.project, "pictures", "swatch.png"), "rb").read()
    mask = open(os.path.join(c.project, "pictures", "mask.png"), "rb").read()
    expect(files == [('form-data; name="image[]"; filename="reference-01.png"', "image/png", board),
                     ('form-data; name="image[]"; filename="reference-02.png"', "image/png", swatch),
                     ('form-data; name="mask"; filename="reference-00.png"', "image/png", mask)],
           "the pictures, the edited one first, then the mask", [f[:2] for f in files])
    # No size: the whole range's high price is held and charged.
    charged(c, out, c.events(), None, 0.85, False, "$0.85")
    c.no_key_left([KEYS["OPENAI_API_KEY"]])


OPENAI_FAILURES = [
    # (status, headers, body, reason after "OpenAI image generation ", charge, reported)
    (302, [("Location", "https://elsewhere.test/")], "", "was redirected (HTTP 302); check OPENAI_BASE_URL", 0.29, False),
    (400, [], compact({"error": {"type": "image_generation_user_error", "code": "moderation_blocked"}}),
     "returned HTTP 400: type=image_generation_user_error; code=moderation_blocked", 0.29, False),
    (429, [], compact({"error": {"type": "insufficient_quota", "code": "insufficient_quota"}}),
     "returned HTTP 429: type=insufficient_quota; code=insufficient_quota", 0, True),
    (403, [("x-request-id", "req_403")], compact({"error": {"message": "no access"}}),
     "returned HTTP 403 (request req_403)", 0, True),
]


def case_openai_failures(c):
    """OpenAI's failed answers that are not sent again, each with what it is charged: a redirect and a
    moderation block may have been paid for (the whole hold), a quota or access refusal was not."""
    fake = c.fake()
    env = {"OPENAI_API_KEY": KEYS["OPENAI_API_KEY"], "OPENAI_BASE_URL": fake.origin + "/v1"}
    for status_code, headers, body, reason, charge, reported in OPENAI_FAILURES:
        shutil.rmtree(os.path.join(c.project, "r1"), ignore_errors=True)
        fake.route("POST /v1/images/generations", {"status": status_code, "headers": headers, "body": body})
        before = len(fake.taken())
        status, out, err = c.live("openai-generate", env)
        expect(status == 1, "the failure fails the run", status_code, status, out, err)
        expect(rows(out, "failed") == ["sheet#1: image.generate on gpt-image-2.5-sunburst@openai failed: OpenAI image "
                                       "generation " + reason], "the reason", status_code, out)
        expect(len(fake.taken()) == before + 1, "it is not sent again", status_code)
        events = c.events()
        settled = [(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"]
        expect(settled == [(charge, reported)] and events[-1]["charged_usd"] == charge, "the charge", status_code,
               settled, events[-1])
    c.no_key_left([KEYS["OPENAI_API_KEY"]])


def case_openai_interrupted(c):
    """A first SIGINT while OpenAI holds its answer: the exchange is abandoned (its connection closed),
    the run ends cancelled, and the call that was sent is charged its whole hold, since its cost can
    never be known."""
    fake = c.fake()
    release = threading.Event()
    fake.route("POST /v1/images/generations", {"hold": release, "body": "{}"})
    env = {v: fake.origin + "/stray" for v in BASE_URL_VARIABLES}
    env.update(OPENAI_API_KEY=KEYS["OPENAI_API_KEY"], OPENAI_BASE_URL=fake.origin + "/v1")
    proc = c.start("run", "openai-generate", "--live", "--max-usd", "1", "--no-view", "--run", "r1", env=env)
    try:
        expect(fake.arrived.wait(60), "the request reached the fake")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        release.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    out, err = out.decode(), err.decode()
    c.outputs.append(out + err)
    expect(proc.returncode == 130, "a first SIGINT cancels the run: exit 130", proc.returncode, out, err)
    expect(len(fake.dropped) == 1, "the exchange's connection was closed", fake.dropped)
    events = c.events()
    expect(events[-1]["event"] == "run_cancelled", "the run ends cancelled", events[-1])
    settled = [(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"]
    expect(settled == [(0.29, False)] and events[-1]["charged_usd"] == 0.29, "the sent call is charged its hold",
           settled, events[-1])
    expect(not any(e["event"] == "call" for e in events), "no answer was recorded", events)
    c.no_key_left([KEYS["OPENAI_API_KEY"]])


def case_openai_sheets_to_the_ceiling(c):
    """Four OpenAI pictures whose cost is never reported, under a $1 ceiling: the route starts one call
    every 0.4 s (150 a minute), three holds of $0.29 fit and are in flight together, each is charged
    whole, and the fourth, which would cross the ceiling, is refused before it is sent."""
    fake = c.fake()
    picture = png_bytes(1024, 1024)
    fake.route("POST /v1/images/generations", {"delay": 1.5, "body": compact(
        {"data": [{"b64_json": base64.b64encode(picture).decode()}]})})
    status, out, err = c.live("openai-sheets", {"OPENAI_API_KEY": KEYS["OPENAI_API_KEY"],
                                                "OPENAI_BASE_URL": fake.origin + "/v1"})
    expect(status == 1, "a step past the ceiling fails the run", status, out, err)
    expect(len(fake.taken()) == 3, "three calls were sent", [json.loads(r.body)["prompt"] for r in fake.taken()])
    expect(fake.most_at_once == 3, "the three ran at once", fake.most_at_once)
    events = c.events()
    admitted = [e["offset_ms"] for e in events if e["event"] == "budget_reserved"]
    # The log records a start a little after the pace let it go, later still on a loaded machine, so one
    # late record can make either of its gaps read short of 0.4 s; the first and the third are two paces
    # apart whichever was late. Unpaced, the three would be milliseconds apart.
    expect(len(admitted) == 3 and admitted == sorted(admitted) and admitted[2] - admitted[0] >= 650,
           "starts are 0.4 s apart", admitted)
    expect([(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"] == [(0.29, False)] * 3,
           "each is charged its whole hold", events)
    refused = [e for e in events if e["event"] == "budget_refused"]
    expect(len(refused) == 1 and refused[0]["needed_usd"] == 0.29 and refused[0]["ceiling_usd"] == 1,
           "the fourth hold is refused", refused)
    [failed] = rows(out, "failed")
    expect(failed.startswith("sheet['") and ": run ceiling reached: " in failed, "the refused step", out)
    expect(events[-1]["charged_usd"] == 0.87 and rows(out, "result") == ["failed   spent $0.87"], "the run's total", out)
    c.no_key_left([KEYS["OPENAI_API_KEY"]])


# --- OpenRouter ---------------------------------------------------------------------------------

def openrouter_env(fake):
    return {"OPENROUTER_API_KEY": KEYS["OPENROUTER_API_KEY"], "OPENROUTER_BASE_URL": fake.origin + "/api/v1"}


def case_openrouter_image(c):
    fake = c.fake()
    picture = png_bytes(1024, 1024)
    fake.route("POST /api/v1/images", {"headers": [("Content-Type", "application/json")], "body": compact(
        {"data": [{"b64_json": base64.b64encode(picture).decode(), "media_type": "image/png"}],
         "usage": {"cost": 0.0421}})})
    status, out, err = c.live("openrouter-image", openrouter_env(fake))
    ended_ok(status, out, err)
    [request] = fake.taken()
    expect((request.method, request.target) == ("POST", "/api/v1/images"), "the endpoint", request.target)
    sent_once_with_key(request, KEYS["OPENROUTER_API_KEY"], "application/json")
    expect(request.body == compact({"model": "openai/gpt-image-2.5-sunburst", "prompt": "a plain sheet", "n": 1,
                                    "provider": {"allow_fallbacks": False, "options": {"openai": {"moderation": "low"}}},
                                    "size": "1024x1024", "quality": "max", "background": "auto"}),
           "the body", request.body)
    charged(c, out, c.events(), 0.0421, 0.5, True, "$0.04")
    c.no_key_left([KEYS["OPENROUTER_API_KEY"]])


def case_openrouter_rate_limited(c):
    """A 429 from OpenRouter is not sent: the same hold waits out the Retry-After delay and the call
    is sent again, and only the answer's cost is charged."""
    fake = c.fake()
    picture = png_bytes(1024, 1024)
    fake.route("POST /api/v1/images", [
        {"status": 429, "headers": [("Retry-After", "1")], "body": compact({"error": {"message": "slow down", "code": 429}})},
        {"body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}], "usage": {"cost": 0.0421}})}])
    status, out, err = c.live("openrouter-image", openrouter_env(fake))
    ended_ok(status, out, err)
    first, second = fake.taken()
    expect(first.body == second.body, "the same request is sent again")
    events = c.events()
    charged(c, out, events, 0.0421, 0.5, True, "$0.04")
    waited = [e for e in events if e["event"] in ("budget_reserved", "budget_settled")]
    expect(waited[1]["offset_ms"] - waited[0]["offset_ms"] >= 1000, "the Retry-After delay was waited out", waited)
    c.no_key_left([KEYS["OPENROUTER_API_KEY"]])


# Each adapter's exchange, the answer it is refused with, the charge and whether it was reported. A
# refusal with an error object costs what OpenRouter reports, nothing when it reports nothing; a 4xx
# answer without one cannot tell whether work was done, so the whole hold is charged.
OPENROUTER_REFUSALS = [
    ("openrouter-image", "images", 400, compact({"error": {"message": "bad size", "code": 400}}),
     "OpenRouter image generation returned HTTP 400", 0, True),
    ("openrouter-image", "images", 402, compact({"error": {"message": "Insufficient credits", "code": 402}}),
     "OpenRouter image generation returned HTTP 402", 0, True),
    ("openrouter-image", "images", 403, compact({"error": {"message": "flagged", "code": 403}, "usage": {"cost": 0.003}}),
     "OpenRouter image generation returned HTTP 403", 0.003, True),
    ("openrouter-image", "images", 404, b"<html>no such page</html>",
     "OpenRouter image generation returned HTTP 404", 0.5, False),
    ("structured", "chat/completions", 402, compact({"error": {"message": "Insufficient credits", "code": 402}}),
     "OpenRouter structured generation returned HTTP 402", 0, True),
    ("music", "chat/completions", 400, compact({"error": {"message": "no such model", "code": 400}}),
     "OpenRouter music generation returned HTTP 400", 0, True),
]


def case_openrouter_refusals(c):
    """OpenRouter's refusals are not sent again, and each is charged what it cost."""
    fake = c.fake()
    for workflow, path, status_code, body, reason, charge, reported in OPENROUTER_REFUSALS:
        shutil.rmtree(os.path.join(c.project, "r1"), ignore_errors=True)
        fake.route("POST /api/v1/" + path, {"status": status_code, "body": body})
        before = len(fake.taken())
        status, out, err = c.live(workflow, openrouter_env(fake))
        expect(status == 1, "the refusal fails the run", workflow, status_code, status, out, err)
        [failed] = rows(out, "failed")
        expect(" failed: " in failed and failed.split(" failed: ", 1)[1].startswith(reason), "the reason", workflow,
               status_code, failed)
        expect(len(fake.taken()) == before + 1, "it is not sent again", workflow, status_code)
        events = c.events()
        settled = [(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"]
        expect(settled == [(charge, reported)] and events[-1]["charged_usd"] == charge, "the charge", workflow,
               status_code, settled, events[-1])
    c.no_key_left([KEYS["OPENROUTER_API_KEY"]])


def case_openrouter_edit(c):
    fake = c.fake()
    picture = png_bytes(32, 24)
    fake.route("POST /api/v1/images", {"body": compact(
        {"usage": {"cost": 0.002, "is_byok": True, "cost_details": {"upstream_inference_cost": 0.01}},
         "data": [{"b64_json": base64.b64encode(picture).decode()}]})})
    status, out, err = c.live("openrouter-edit", openrouter_env(fake))
    ended_ok(status, out, err)
    [request] = fake.taken()
    sent_once_with_key(request, KEYS["OPENROUTER_API_KEY"], "application/json")
    board = open(os.path.join(c.project, "pictures", "board.png"), "rb").read()
    expect(request.body == compact({
        "model": "openai/gpt-image-2.5-sunburst", "prompt": "paint the board blue", "n": 1,
        "provider": {"allow_fallbacks": False, "options": {"openai": {"moderation": "low"}}},
        "quality": "max", "background": "auto",
        "input_references": [{"type": "image_url", "image_url": {
            "url": "data:image/png;base64," + base64.b64encode(board).decode()}}]}), "the body", request.body)
    # A BYOK answer with its upstream cost: the two added.
    charged(c, out, c.events(), 0.012, 0.85, True, "$0.01")
    c.no_key_left([KEYS["OPENROUTER_API_KEY"]])


def case_openrouter_structured(c):
    fake = c.fake()
    fake.route("POST /api/v1/chat/completions", {"headers": [("Content-Type", "application/json")], "body": compact(
        {"id": "gen-1", "choices": [{"index": 0, "message": {"role": "assistant", "content": "{\"name\": \"Rusty\"}"}}],
         "usage": {"prompt_tokens": 20, "completion_tokens": 5, "cost": 0.001,
                   "cost_details": {"upstream_inference_cost": 0.0123}}})})
    status, out, err = c.live("structured", openrouter_env(fake))
    ended_ok(status, out, err)
    [request] = fake.taken()
    expect((request.method, request.target) == ("POST", "/api/v1/chat/completions"), "the endpoint", request.target)
    sent_once_with_key(request, KEYS["OPENROUTER_API_KEY"], "application/json")
    expect(request.body == compact({
        "model": "openai/gpt-5.6-sol",
        "messages": [{"role": "system", "content": "answer briefly"}, {"role": "user", "content": "name the fox"}],
        "response_format": {"type": "json_schema", "json_schema": {"name": "fox_name", "strict": True, "schema": {
            "title": "fox name", "type": "object", "properties": {"name": {"type": "string"}},
            "required": ["name"], "additionalProperties": False}}},
        "provider": {"require_parameters": True}, "max_tokens": 200}), "the body", request.body)
    events = c.events()
    charged(c, out, events, 0.0133, 0.6, True, "$0.01")
    record = call_record(c, one_call(events)["call"])
    expect(record["data"] == {"json": {"name": "Rusty"}} and "usage" not in record, "OpenRouter keeps no token usage",
           record)
    finished = [e for e in events if e["event"] == "node_finished" and e["id"] == "name#1"]
    expect(len(finished) == 1, "the step finished", events)
    c.no_key_left([KEYS["OPENROUTER_API_KEY"]])


def case_openrouter_music(c):
    fake = c.fake()
    audio = base64.b64encode(mp3_bytes()).decode()
    cut = len(audio) // 3 // 4 * 4
    events = [
        {"choices": [{"delta": {"role": "assistant", "audio": {"data": audio[:cut], "format": "mp3"}}}]},
        {"choices": [{"delta": {"content": [{"type": "output_audio", "audio": {"data": audio[cut:]}}]}}]},
        {"choices": [{"delta": {}, "finish_reason": "stop"}], "usage": {"cost": 0.0375}},
    ]
    stream = b": keep-alive\r\n\r\n" + b"".join(b"data: " + compact(e) + b"\r\n\r\n" for e in events) + b"data: [DONE]\n\n"
    fake.route("POST /api/v1/chat/completions", {"headers": [("Content-Type", "text/event-stream")],
                                                  "chunks": [stream[:50], stream[50:400], stream[400:]]})
    status, out, err = c.live("music", openrouter_env(fake))
    ended_ok(status, out, err)
    [request] = fake.taken()
    sent_once_with_key(request, KEYS["OPENROUTER_API_KEY"], "application/json")
    expect(request.body == compact({"model": "google/lyria-3-pro-preview",
                                    "messages": [{"role": "user", "content": " a calm tune "}],
                                    "modalities": ["text", "audio"], "audio": {"format": "mp3"}, "stream": True}),
           "the body", request.body)
    charged(c, out, c.events(), 0.0375, 0.5, True, "$0.04")

    # The same answer as one JSON document, its media type declared as an alias.
    fake.route("POST /api/v1/chat/completions", {"headers": [("Content-Type", "application/json")], "body": compact(
        {"choices": [{"message": {"role": "assistant", "audio": {"data": audio, "mime_type": "audio/mp3"}}}],
         "usage": {"cost": 0.02}})})
    status, out, err = c.live("music", openrouter_env(fake), more=("--prompt", "a second tune"), folder="r2")
    ended_ok(status, out, err)
    second = fake.taken()[1]
    expect(json.loads(second.body)["messages"] == [{"role": "user", "content": "a second tune"}], "the new prompt")
    charged(c, out, c.events("r2"), 0.02, 0.5, True, "$0.02")
    for folder in ("r1", "r2"):
        stored = [e["outputs"]["audio"]["file"] for e in c.events(folder) if e["event"] == "run_finished"]
        expect(stored and stored[0]["kind"] == "audio/mpeg" and stored[0]["size"] == len(mp3_bytes()),
               "the tune is stored as MP3", stored)
    c.no_key_left([KEYS["OPENROUTER_API_KEY"]])


def case_openrouter_agent(c):
    fake = c.fake()
    call = {"id": "call_1", "type": "function", "function": {"name": "add", "arguments": "{\"a\": 2, \"b\": 3}"}}
    fake.route("POST /api/v1/chat/completions", [
        {"body": compact({"choices": [{"message": {"role": "assistant", "content": None, "tool_calls": [call]}}],
                          "usage": {"cost": 0.0021}})},
        {"body": compact({"choices": [{"message": {"role": "assistant", "content": "5"}}], "usage": {"cost": 0.0013}})},
    ])
    status, out, err = c.live("agent", openrouter_env(fake))
    ended_ok(status, out, err)
    first, second = fake.taken()
    for request in (first, second):
        expect((request.method, request.target) == ("POST", "/api/v1/chat/completions"), "the endpoint")
        sent_once_with_key(request, KEYS["OPENROUTER_API_KEY"], "application/json")
    tools = [{"type": "function", "function": {
        "name": "add", "description": "Adds two numbers.",
        "parameters": {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                       "required": ["a", "b"], "additionalProperties": False}, "strict": True}}]
    transcript = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "add 2 and 3"}]
    expect(first.body == compact({"model": "openai/gpt-5.6-sol", "messages": transcript, "tools": tools,
                                  "tool_choice": "auto", "provider": {"require_parameters": True}}),
           "the first turn", first.body)
    # The second turn carries the model's tool call and the node's answer to it.
    transcript += [{"role": "assistant", "content": None, "tool_calls": [
                       {"id": "call_1", "type": "function", "function": {"name": "add", "arguments": "{\"a\":2,\"b\":3}"}}]},
                   {"role": "tool", "tool_call_id": "call_1", "content": "5"}]
    expect(second.body == compact({"model": "openai/gpt-5.6-sol", "messages": transcript, "tools": tools,
                                   "tool_choice": "auto", "provider": {"require_parameters": True}}),
           "the second turn", second.body)
    events = c.events()
    calls = [e for e in events if e["event"] == "call"]
    expect([(e["capability"], e["route"], e["cost_usd"]) for e in calls] ==
           [("agent.turn", "openai/gpt-5.6-sol@openrouter", 0.0021), ("agent.turn", "openai/gpt-5.6-sol@openrouter", 0.0013)],
           "each turn is a call with its cost", calls)
    settled = [(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"]
    expect(settled == [(0.0021, True), (0.0013, True)], "each turn settles at its cost", settled)
    finished = [e for e in events if e["event"] == "node_finished" and e["id"] == "sum#1"]
    expect(len(finished) == 1 and finished[0]["facts"].get("answer") == "5" and finished[0]["facts"].get("turns") == 2,
           "the agent's answer reached the node", finished)
    expect(events[-1]["event"] == "run_finished" and events[-1]["charged_usd"] == 0.0034, "the run's total", events[-1])
    expect(rows(out, "result") == ["ok   spent $0.00"], "the result row", out)
    c.no_key_left([KEYS["OPENROUTER_API_KEY"]])


# --- NQ -----------------------------------------------------------------------------------------

IDEMPOTENCY = r"zu-[0-9a-f]{16}-[0-9a-f]{16}-1"


def nq_env(fake):
    return {"NQ_API_KEY": KEYS["NQ_API_KEY"], "NQ_BASE_URL": fake.origin + "/v1"}


def idempotency_of(request, call_key):
    import re
    key = request.header("idempotency-key") or ""
    expect(re.fullmatch(r"zu-[0-9a-f]{16}-" + call_key[:16] + "-1", key), "the idempotency key of attempt 1", key)
    return key


def case_nq_image(c):
    fake = c.fake()
    picture = png_bytes(64, 64)
    fake.route("POST /v1/images/generations", {"headers": [
        ("Content-Type", "application/json"), ("X-NQ-Billing-Status", "settled"), ("X-NQ-Charged-Mills", " 12.5 "),
        ("X-NQ-Billing-URL", "/v1/requests/req_7/billing")],
        "body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}]})})
    status, out, err = c.live("nq-image", nq_env(fake))
    ended_ok(status, out, err)
    [request] = fake.taken()  # header billing: no billing document is asked for
    expect((request.method, request.target) == ("POST", "/v1/images/generations"), "the endpoint", request.target)
    sent_once_with_key(request, KEYS["NQ_API_KEY"], "application/json")
    expect(request.body == compact({"model": "openai/gpt-image-2.5-sunburst", "prompt": "a plain sheet", "n": 1,
                                    "quality": "max"}), "the body", request.body)
    events = c.events()
    idempotency_of(request, one_call(events)["call"])
    charged(c, out, events, 0.0125, 0.7, True, "$0.01")
    c.no_key_left([KEYS["NQ_API_KEY"]])


def video_fakes(c):
    """The gateway's fake and a TLS fake serving the clip; gives (api, cdn, clip, prefix), the prefix
    of the case's namespace."""
    (certificate, key), prefix = c.namespace()
    api, cdn = c.fake(), c.fake(tls=(certificate, key))
    clip = mp4_bytes(854, 480, 2)
    url = cdn.origin + "/clips/job_1.mp4?sig=s3cr3t-signature"
    cdn.route("GET /clips/job_1.mp4", {"headers": [("Content-Type", "video/mp4")], "body": clip})
    api.route("POST /v1/videos", {"status": 201, "body": compact({"id": "job_1", "status": "accepted"})})
    ready = {"id": "job_1", "status": "succeeded", "result_status": "available", "result": {"videos": [{"url": url}]},
             "billing": {"status": "settled", "charged_mills": "50"}}
    api.route("GET /v1/jobs/job_1", {"body": compact(ready)})
    return api, cdn, clip, prefix


def check_video_requests(c, submit, poll, download, events):
    """The submission, a poll and the clip's download as the gateway and the clip host saw them."""
    expect((submit.method, submit.target) == ("POST", "/v1/videos"), "the submission", submit.target)
    sent_once_with_key(submit, KEYS["NQ_API_KEY"], "application/json")
    expect(submit.body == compact({"model": "alibaba/wan-3.0", "prompt": "a fox runs", "duration": 2,
                                   "aspectRatio": "16:9", "providerOptions": {"nq": {"resolutionTier": "480p"}}}),
           "the video input", submit.body)
    idempotency_of(submit, one_call(events)["call"])
    expect((poll.method, poll.target, poll.body) == ("GET", "/v1/jobs/job_1", b""), "the poll", poll.target)
    expect(poll.header_values("authorization") == ["Bearer " + KEYS["NQ_API_KEY"]], "a poll carries the key")
    expect(poll.header("idempotency-key") is None, "a poll admits nothing")
    expect((download.method, download.target) == ("GET", "/clips/job_1.mp4?sig=s3cr3t-signature"), "the download")
    names = [n.lower() for n, _ in download.headers]
    expect("authorization" not in names and "user-agent" not in names, "a download carries no key and no agent", names)


def case_nq_video(c):
    """A clip job submitted, polled and downloaded over https from a loopback TLS fake."""
    api, cdn, clip, prefix = video_fakes(c)
    status, out, err = c.live("nq-video", nq_env(api), prefix=prefix)
    ended_ok(status, out, err)
    submit, poll = api.taken()
    [download] = cdn.taken()
    events = c.events()
    check_video_requests(c, submit, poll, download, events)
    # 50 mills settled in the poll answer; the hold is 2 s at the 480p tier.
    charged(c, out, events, 0.05, 0.1, True, "$0.05")
    expect(list(events[-1]["outputs"]) == ["video"], "the clip is the workflow's output", events[-1])
    # The signed link is as secret as the key: shown nowhere, kept nowhere.
    c.no_key_left([KEYS["NQ_API_KEY"], "s3cr3t-signature"])


def case_nq_video_gone(c):
    """A clip the host no longer has ends the job: the step fails with the download's status, the
    charge the gateway settled is what is spent, and the job's record is settled, so a later run
    submits anew."""
    api, cdn, clip, prefix = video_fakes(c)
    cdn.route("GET /clips/job_1.mp4", {"status": 404, "body": "gone"})
    status, out, err = c.live("nq-video", nq_env(api), prefix=prefix)
    expect(status == 1, "a clip that is gone fails the run", status, out, err)
    expect(rows(out, "failed") == ["clip#1: video.generate on alibaba/wan-3.0@nq failed: NQ output video download "
                                   "returned HTTP 404"], "the download's status", out)
    events = c.events()
    expect([(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"] == [(0.05, True)],
           "the settled charge of the job is spent", events)
    expect(events[-1]["charged_usd"] == 0.05 and rows(out, "result") == ["failed   spent $0.05"], "the run's total", out)
    key = [e["call"] for e in events if e["event"] == "budget_reserved"][0]
    with open(os.path.join(c.project, ".zu", "cache", "jobs", key + ".json"), encoding="utf-8") as f:
        record = json.load(f)
    expect(record["state"] == "settled" and record["handle"] == {"job_id": "job_1"}, "the job is over", record)
    c.no_key_left([KEYS["NQ_API_KEY"], "s3cr3t-signature"])


def case_nq_video_no_job_id(c):
    """A submission taken without a job to collect it by is unsettled for the gateway's reason, not for a
    stop: the step's failure and a later run's both name it beside the jobs command that settles it, and
    the later run posts nothing."""
    api, cdn, clip, prefix = video_fakes(c)
    api.route("POST /v1/videos", {"status": 201, "headers": [("X-Request-Id", "req-77")],
                                  "body": compact({"status": "accepted"})})
    status, out, err = c.live("nq-video", nq_env(api), prefix=prefix)
    expect(status == 1, "the step fails", status, out, err)
    events = c.events()
    key = [e["call"] for e in events if e["event"] == "budget_reserved"][0]
    [submit] = api.taken()
    reason = ("NQ took the video job but returned no job to collect it by (request req-77) (Idempotency-Key "
              + submit.header("idempotency-key") + ")")
    row = ("clip#1: video.generate on alibaba/wan-3.0@nq (take 1) was submitted, and nobody can say whether the "
           "provider took it: " + reason + ". Check the provider's dashboard, then run zezuv-ud jobs --forget " + key +
           " to submit it again")
    expect(rows(out, "failed") == [row], "the gateway's reason, not a stop", out)
    status, out, err = c.live("nq-video", nq_env(api), prefix=prefix, folder="r2")
    expect(status == 1 and rows(out, "failed") == [row], "a later run says the same", status, out, err)
    expect(len(api.taken()) == 1 and cdn.taken() == [], "and posts nothing", api.taken())
    c.no_key_left([KEYS["NQ_API_KEY"]])


def case_nq_video_untrusted_then_collected(c):
    """A clip host whose certificate the system does not trust is not downloaded from: the job stays
    submitted and the run ends incomplete. A later run of the same folder collects it without
    submitting it again, once the host is trusted, and the charge is counted once."""
    api, cdn, clip, prefix = video_fakes(c)
    status, out, err = c.live("nq-video", nq_env(api))
    expect(status == 1, "a clip that cannot be collected fails the run", status, out, err)
    expect(rows(out, "failed") == ["clip#1: video.generate on alibaba/wan-3.0@nq failed: NQ output video download "
                                   "failed: could not connect to https://127.0.0.1"], "the download's failure", out)
    expect(cdn.taken() == [], "nothing is asked of a host whose certificate is not trusted")
    first = c.events()
    expect([(e["charged_usd"], e["reported"]) for e in first if e["event"] == "budget_settled"] == [(0.1, False)],
           "the job's charge is not known: its whole hold is charged", first)
    expect(rows(out, "result") == ["failed   spent $0.10"], "the result row", out)

    status, out, err = c.live("nq-video", nq_env(api), prefix=prefix)
    ended_ok(status, out, err)
    submit, poll, again = api.taken()
    [download] = cdn.taken()
    check_video_requests(c, submit, again, download, first + c.events())
    later = c.events()[len(first):]
    expect(later[0]["event"] == "run_started" and later[0]["resumed"] is True, "the second run resumes", later[0])
    expect(not any(e["event"] in ("budget_reserved", "budget_settled") for e in later), "collecting holds nothing", later)
    expect(one_call(later)["cost_usd"] == 0, "the collected call adds no charge", one_call(later))
    expect(later[-1]["event"] == "run_finished" and later[-1]["ok"] and later[-1]["charged_usd"] == 0.1,
           "the job is charged once", later[-1])
    expect(rows(out, "result") == ["ok   spent $0.10"], "the result row", out)
    c.no_key_left([KEYS["NQ_API_KEY"], "s3cr3t-signature"])


def case_nq_structured(c):
    """Structured output on the gateway: the route's contract sends the picture as it is with its
    detail and the reasoning effort; a text file is appended to the prompt."""
    fake = c.fake()
    fake.route("POST /v1/chat/completions", {"headers": [("x-nq-billing-status", "settled"), ("x-nq-charged-mills", "7")],
        "body": compact({"choices": [{"message": {"role": "assistant", "content": "{\"name\":\"blue\"}"}}],
                         "usage": {"prompt_tokens": 90, "completion_tokens": 4}})})
    status, out, err = c.live("nq-structured", nq_env(fake), max_usd="2")  # the route may cost $1.50
    ended_ok(status, out, err)
    [request] = fake.taken()
    expect((request.method, request.target) == ("POST", "/v1/chat/completions"), "the endpoint", request.target)
    sent_once_with_key(request, KEYS["NQ_API_KEY"], "application/json")
    swatch = open(os.path.join(c.project, "pictures", "swatch.png"), "rb").read()
    expect(request.body == compact({
        "model": "openai/gpt-6-astra",
        "messages": [{"role": "user", "content": [
            {"type": "text", "text": "name the colour\n\n--- context 2 ---\nthe swatch is one flat colour\n"},
            {"type": "image_url", "image_url": {"url": "data:image/png;base64," + base64.b64encode(swatch).decode(),
                                                "detail": "high"}}]}],
        "response_format": {"type": "json_schema", "json_schema": {"name": "fox_name", "strict": True, "schema": {
            "title": "fox name", "type": "object", "properties": {"name": {"type": "string"}},
            "required": ["name"], "additionalProperties": False}}},
        "max_completion_tokens": 16000, "reasoning_effort": "high"}), "the body", request.body)
    events = c.events()
    idempotency_of(request, one_call(events)["call"])
    charged(c, out, events, 0.007, 1.5, True, "$0.01")
    record = call_record(c, one_call(events)["call"])
    expect(record["cost_usd"] == 0.007 and record["data"] == {"json": {"name": "blue"}}, "the stored call", record)
    expect(record.get("usage", {}).get("input_tokens") == 90 and record["usage"].get("output_tokens") == 4,
           "the gateway's token counts are kept with the call", record)
    c.no_key_left([KEYS["NQ_API_KEY"]])


def case_nq_image_through_proxy(c):
    """An https base URL on a host that is not local goes through the proxy of https_proxy: the program
    asks the proxy for a tunnel to the host, carries no credential to the proxy and speaks TLS to the
    host through it. The proxy here is the fake itself, which forwards nothing."""
    (certificate, key), prefix = c.namespace(["nq.test"])
    proxy = c.fake(tls=(certificate, key), proxy=["nq.test"])
    picture = png_bytes(64, 64)
    proxy.route("POST /v1/images/generations", {"headers": [("x-nq-billing-status", "settled"), ("x-nq-charged-mills", "12.5")],
                                                "body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}]})})
    address = "http://127.0.0.1:%d" % proxy.port
    env = {"NQ_API_KEY": KEYS["NQ_API_KEY"], "NQ_BASE_URL": "https://nq.test/v1", "https_proxy": address,
           "HTTPS_PROXY": address}
    status, out, err = c.live("nq-image", env, prefix=prefix)
    ended_ok(status, out, err)
    [tunnel] = proxy.tunnels
    expect((tunnel.method, tunnel.target) == ("CONNECT", "nq.test:443"), "a tunnel to the gateway's host", tunnel.target)
    expect(not any(n.lower() in ("authorization", "proxy-authorization") for n, _ in tunnel.shown()) and
           all(KEYS["NQ_API_KEY"] not in v for _, v in tunnel.shown()), "the proxy sees no credential", tunnel.shown())
    [request] = proxy.taken()
    expect((request.method, request.target, request.header("host")) == ("POST", "/v1/images/generations", "nq.test"),
           "the request inside the tunnel", request.target, request.shown())
    sent_once_with_key(request, KEYS["NQ_API_KEY"], "application/json")
    charged(c, out, c.events(), 0.0125, 0.7, True, "$0.01")
    c.no_key_left([KEYS["NQ_API_KEY"]])


def case_dotenv_keys(c):
    """The key and the base URL from the project's .env: doctor says where the key came from, a live
    run uses both, and the environment wins over the file."""
    fake = c.fake()
    picture = png_bytes(64, 64)
    fake.route("POST /v1/images/generations", {"headers": [("x-nq-billing-status", "settled"), ("x-nq-charged-mills", "12.5")],
                                               "body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}]})})
    with open(os.path.join(c.project, ".env"), "w") as f:
        f.write("# keys for the fake\nexport NQ_API_KEY='%s'\nNQ_BASE_URL=%s/v1  # the fake\n" % (KEYS["NQ_API_KEY"], fake.origin))
    dotenv = {"VELTO_ZU_DISABLE_DOTENV": " 0 "}
    status, out, err = c.run("doctor", env=dotenv)
    expect(status == 0 and "NQ_API_KEY present (.env)" in rows(out, "key"), "the key is from .env", status, out, err)
    status, out, err = c.run("doctor", env=dict(dotenv, NQ_API_KEY="from-the-environment"))
    expect("NQ_API_KEY present (environment)" in rows(out, "key"), "the environment wins", out)
    status, out, err = c.run("doctor", env={"VELTO_ZU_DISABLE_DOTENV": " 1 "})
    expect("NQ_API_KEY missing" in rows(out, "key"), ".env is switched off", out)
    status, out, err = c.run("run", "nq-image", "--live", "--max-usd", "1", "--no-view", "--run", "r1",
                             env=dict(dotenv, https_proxy="http://127.0.0.1:9"))
    ended_ok(status, out, err)
    [request] = fake.taken()
    sent_once_with_key(request, KEYS["NQ_API_KEY"], "application/json")
    charged(c, out, c.events(), 0.0125, 0.7, True, "$0.01")

    # A malformed file is one problem row in doctor, the keys then read from the environment alone,
    # and a verb error for a live run, before anything is sent.
    with open(os.path.join(c.project, ".env"), "w") as f:
        f.write("OPENAI_API_KEY=x\nNQ_API_KEY %s\n" % KEYS["NQ_API_KEY"])
    status, out, err = c.run("doctor", env=dict(dotenv, NQ_API_KEY="  ", OPENROUTER_API_KEY=KEYS["OPENROUTER_API_KEY"]))
    expect(status == 1 and rows(out, "keys") == [".env contains malformed assignment for NQ_API_KEY on line 2"],
           "the .env problem row", status, out)
    expect(rows(out, "key")[:3] == ["NQ_API_KEY missing", "OPENAI_API_KEY missing", "OPENROUTER_API_KEY present (environment)"],
           "the keys from the environment alone", out)
    shutil.rmtree(os.path.join(c.project, "r1"))
    status, out, err = c.live("nq-image", dotenv)
    expect(status == 2 and err == "zezuv-ud: .env contains malformed assignment for NQ_API_KEY on line 2\n",
           "a live run ends with the verb error", status, out, err)
    expect(len(fake.taken()) == 1 and not os.path.exists(os.path.join(c.project, "r1")), "nothing more was sent")
    c.no_key_left(KEYS.values())


def case_nq_sheets_one_at_a_time(c):
    """Three gateway pictures on a route that serves one call at a time: the calls never overlap,
    each holds the route's high price in turn under a $1 ceiling, and each is charged what the
    gateway settled."""
    fake = c.fake()
    picture = png_bytes(64, 64)
    fake.route("POST /v1/images/generations", {"delay": 0.3, "headers": [
        ("x-nq-billing-status", "settled"), ("x-nq-charged-mills", "12.5")],
        "body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}]})})
    status, out, err = c.live("nq-sheets", nq_env(fake))
    ended_ok(status, out, err)
    prompts = sorted(json.loads(r.body)["prompt"] for r in fake.taken())
    expect(prompts == ["a plain blue sheet", "a plain green sheet", "a plain red sheet"], "one call per colour", prompts)
    expect(fake.most_at_once == 1, "the route's concurrency of 1 holds", fake.most_at_once)
    keys = {r.header("idempotency-key") for r in fake.taken()}
    expect(len(keys) == 3, "each call has its own idempotency key", keys)
    events = c.events()
    expect([e["amount_usd"] for e in events if e["event"] == "budget_reserved"] == [0.7] * 3, "three holds", events)
    expect([e["charged_usd"] for e in events if e["event"] == "budget_settled"] == [0.0125] * 3, "three charges")
    expect(events[-1]["event"] == "run_finished" and events[-1]["ok"] and events[-1]["charged_usd"] == 0.0375,
           "the run's total", events[-1])
    expect(rows(out, "result") == ["ok   spent $0.04"], "the result row", out)
    c.no_key_left([KEYS["NQ_API_KEY"]])


NQ_FAILURES = [
    # (status, headers, error object, reason after "NQ image generation returned HTTP ", charge, reported)
    (401, [], {"code": "invalid_key"}, "401: code=invalid_key; check NQ_API_KEY", 0, True),
    (409, [], {"code": "idempotency_conflict", "request_id": "req_9"}, "409: code=idempotency_conflict (request req_9)",
     0, True),
    (502, [("x-nq-billing-status", "settled"), ("x-nq-charged-mills", "2")], {"code": "upstream_rejected"},
     "502: code=upstream_rejected", 0.002, True),
    (410, [], None, "410", 0.7, False),
]


def case_nq_failures(c):
    """Gateway failures that are not sent again, each with its charge: known to be nothing, settled
    from the billing headers, or unknown (the whole hold)."""
    fake = c.fake()
    for status_code, headers, error, reason, charge, reported in NQ_FAILURES:
        shutil.rmtree(os.path.join(c.project, "r1"), ignore_errors=True)
        body = compact({"error": error}) if error is not None else ""
        fake.route("POST /v1/images/generations", {"status": status_code, "headers": headers, "body": body})
        before = len(fake.taken())
        status, out, err = c.live("nq-image", nq_env(fake))
        expect(status == 1, "the failure fails the run", status_code, status, out, err)
        expect(rows(out, "failed") == ["sheet#1: image.generate on openai/gpt-image-2.5-sunburst@nq failed: NQ image "
                                       "generation returned HTTP " + reason], "the reason", status_code, out)
        expect(len(fake.taken()) == before + 1, "it is not sent again", status_code)
        events = c.events()
        settled = [(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"]
        expect(settled == [(charge, reported)] and events[-1]["charged_usd"] == charge, "the charge", status_code,
               settled, events[-1])
    c.no_key_left([KEYS["NQ_API_KEY"]])


def case_nq_image_refused_to_the_ceiling(c):
    """An answer whose picture is not valid base64 is charged as the gateway settled it and tried again;
    under a $1 ceiling the third hold of $0.70 does not fit. Each refused attempt's reason is kept with
    its settlement, and the step's failure names the last one beside the ceiling's words."""
    fake = c.fake()
    fake.route("POST /v1/images/generations", {"headers": [
        ("Content-Type", "application/json"), ("X-NQ-Billing-Status", "settled"), ("X-NQ-Charged-Mills", "290")],
        "body": compact({"data": [{"b64_json": "not*base64"}]})})
    status, out, err = c.live("nq-image", nq_env(fake))
    expect(status == 1, "the step fails", status, out, err)
    expect(len(fake.taken()) == 2, "two attempts were sent", len(fake.taken()))
    events = c.events()
    reason = "NQ image b64_json is not valid base64"
    settled = [(e["charged_usd"], e["reported"], e.get("reason")) for e in events if e["event"] == "budget_settled"]
    expect(settled == [(0.29, True, reason)] * 2, "each refused answer is charged with its reason", settled)
    refused = [e for e in events if e["event"] == "budget_refused"]
    expect(len(refused) == 1 and refused[0]["needed_usd"] == 0.7 and refused[0]["remaining_usd"] == 0.42,
           "the third hold does not fit", refused)
    [failed] = rows(out, "failed")
    expect(failed.startswith("sheet#1: run ceiling reached: sheet#1/") and
           failed.endswith(" needs up to $0.7000 and $0.4200 is left; attempt 2 of the call failed: " + reason),
           "the ceiling and the refusal that made the call spend again", out)
    expect(events[-1]["charged_usd"] == 0.58 and rows(out, "result") == ["failed   spent $0.58"], "the run's total", out)
    c.no_key_left([KEYS["NQ_API_KEY"]])


def case_nq_image_resent_after_kill(c):
    """A run killed while the gateway holds its answer and then resumed sends the interrupted call again
    under the idempotency key it first went out with, so the gateway can recognise the resend, and the
    run is charged once, at the resend's reported charge."""
    fake = c.fake()
    picture = png_bytes(64, 64)
    release = threading.Event()
    answer = {"headers": [("Content-Type", "application/json"), ("X-NQ-Billing-Status", "settled"),
                          ("X-NQ-Charged-Mills", "12.5"), ("X-NQ-Billing-URL", "/v1/requests/req_7/billing")],
              "body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}]})}
    fake.route("POST /v1/images/generations", [dict(answer, hold=release), answer])
    env = dict({v: fake.origin + "/stray" for v in BASE_URL_VARIABLES}, **nq_env(fake))
    # The ceiling leaves room for the resend's own hold beside the unsettled one, which counts whole
    # until the resend's charge is reported.
    proc = c.start("run", "nq-image", "--live", "--max-usd", "2", "--no-view", "--run", "r1", env=env)
    try:
        expect(fake.arrived.wait(60), "the request reached the fake")
        proc.kill()
        proc.wait()
    finally:
        release.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    before = c.events()
    expect([e["event"] for e in before].count("budget_reserved") == 1
           and not any(e["event"] == "budget_settled" for e in before), "the killed run left its hold open", before)
    status, out, err = c.live("nq-image", nq_env(fake), max_usd="2")
    ended_ok(status, out, err)
    first, second = fake.taken()
    events = c.events()
    key = idempotency_of(first, one_call(events)["call"])
    expect(second.header("idempotency-key") == key, "the resend carries the first send's key",
           first.header("idempotency-key"), second.header("idempotency-key"))
    expect(events[-1]["event"] == "run_finished" and events[-1]["ok"] is True and events[-1]["charged_usd"] == 0.0125,
           "the call is charged once, at what the gateway reported", events[-1])
    c.no_key_left([KEYS["NQ_API_KEY"]])


def case_nq_image_renewed_send_resent_after_kill(c):
    """A send after one the gateway admitted nothing under goes under a new key; a run killed while that
    send waits for its answer and then resumed sends it again under that new key (the one before it the
    gateway would take as new), and the call is charged once. Two shapes: the new key is the next
    attempt's, or, where the not-admitted send was itself a resumed run's resend, the same attempt's
    key renewed."""
    picture = png_bytes(64, 64)
    not_admitted = {"status": 429, "headers": [("Retry-After", "0")], "body": compact({"error": {
        "code": "rate_limited", "message": "slow down", "request_not_admitted": True,
        "retry_with_new_idempotency_key": True}})}
    answer = {"headers": [("Content-Type", "application/json"), ("X-NQ-Billing-Status", "settled"),
                          ("X-NQ-Charged-Mills", "12.5"), ("X-NQ-Billing-URL", "/v1/requests/req_7/billing")],
              "body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}]})}
    held = object()  # the answer, held until the run is killed
    table = [
        # (the gateway's answers in turn, the sends after which a run is killed, each send's key from
        # the first one's)
        ("the next attempt's key", [not_admitted, held, answer], [2], lambda k: [k, k[:-1] + "2", k[:-1] + "2"]),
        ("a resumed resend the gateway did not admit, renewed", [held, not_admitted, held, answer], [1, 3],
         lambda k: [k, k, k + ".1", k + ".1"]),
    ]
    for what, answers, kills, keys_from in table:
        # The row before stored the picture: each row starts with no run and no store.
        shutil.rmtree(os.path.join(c.project, "r1"), ignore_errors=True)
        shutil.rmtree(os.path.join(c.project, ".zu", "cache"), ignore_errors=True)
        fake = c.fake()
        release = threading.Event()
        fake.route("POST /v1/images/generations", [dict(answer, hold=release) if a is held else a for a in answers])
        env = dict({v: fake.origin + "/stray" for v in BASE_URL_VARIABLES}, **nq_env(fake))
        for sends in kills:
            proc = c.start("run", "nq-image", "--live", "--max-usd", "3", "--no-view", "--run", "r1", env=env)
            try:
                expect(fake.wait_for("POST", "/v1/images/generations", sends), what, "the send reached the fake", sends)
                proc.kill()
                proc.wait()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            expect(not any(e["event"] == "budget_settled" and e["charged_usd"] == 0 and "reason" in e
                           for e in c.events()), what, "nothing released before an answer")
        release.set()
        status, out, err = c.live("nq-image", nq_env(fake), max_usd="3")
        ended_ok(status, out, err)
        events = c.events()
        sent = [r.header("idempotency-key") for r in fake.taken()]
        first = idempotency_of(fake.taken()[0], one_call(events)["call"])
        expect(sent == keys_from(first), what, "each send's key", sent,
               [e for e in events if e["event"].startswith("budget_")])
        expect(events[-1]["event"] == "run_finished" and events[-1]["ok"] is True
               and events[-1]["charged_usd"] == 0.0125, what, "the call is charged once, at what the gateway reported",
               events[-1])
    c.no_key_left([KEYS["NQ_API_KEY"]])


def case_nq_image_billing_document(c):
    """No settled charge in the answer's headers: the billing document named there is read, with the
    key and without an idempotency key, until it settles."""
    fake = c.fake()
    picture = png_bytes(64, 64)
    fake.route("POST /v1/images/generations", {"headers": [
        ("x-nq-billing-status", "pending"), ("x-nq-charged-mills", "12.5"), ("x-nq-billing-url", "/v1/requests/req_7/billing")],
        "body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}]})})
    fake.route("GET /v1/requests/req_7/billing", [
        {"body": compact({"request_id": "req_7", "billing": {"status": "pending"}})},
        {"body": compact({"request_id": "req_7", "billing": {"status": "settled", "charged_mills": "3.0004"}})}])
    status, out, err = c.live("nq-image", nq_env(fake))
    ended_ok(status, out, err)
    generate, first, second = fake.taken()
    for read in (first, second):
        expect((read.method, read.target, read.body) == ("GET", "/v1/requests/req_7/billing", b""), "a billing read")
        expect(read.header_values("authorization") == ["Bearer " + KEYS["NQ_API_KEY"]], "a billing read carries the key")
        expect(read.header("idempotency-key") is None, "a billing read admits nothing", read.shown())
    # 3.0004 mills is 3000.4 micro-dollars, rounded up.
    charged(c, out, c.events(), 0.003001, 0.7, True, "$0.00")
    c.no_key_left([KEYS["NQ_API_KEY"]])


def case_nq_image_not_admitted(c):
    """A 429 under which the gateway admitted nothing is not sent; the call layer sends it again after
    the Retry-After delay as a new attempt, under a new idempotency key, and only that one is charged."""
    fake = c.fake()
    picture = png_bytes(64, 64)
    fake.route("POST /v1/images/generations", [
        {"status": 429, "headers": [("Retry-After", "1")], "body": compact({"error": {
            "code": "rate_limited", "message": "slow down", "request_not_admitted": True,
            "retry_with_new_idempotency_key": True}})},
        {"headers": [("x-nq-billing-status", "settled"), ("x-nq-charged-mills", "12.5")],
         "body": compact({"data": [{"b64_json": base64.b64encode(picture).decode()}]})}])
    status, out, err = c.live("nq-image", nq_env(fake), max_usd="2")
    ended_ok(status, out, err)
    first, second = fake.taken()
    expect(first.body == second.body, "the same request is sent again")
    events = c.events()
    call_key = one_call(events)["call"]
    import re
    keys = [r.header("idempotency-key") for r in (first, second)]
    expect(re.fullmatch(r"zu-[0-9a-f]{16}-" + call_key[:16] + "-1", keys[0] or ""), "attempt 1's key", keys)
    expect(keys[1] == keys[0][:-1] + "2", "the resend is attempt 2 under a new key", keys)
    sends = [(e.get("attempt"), e.get("renewal"), e.get("resends")) for e in events if e["event"] == "budget_reserved"]
    expect(sends == [(1, None, None), (2, None, None)], "the hold names each send before it leaves", sends)
    charged(c, out, events, 0.0125, 0.7, True, "$0.01")
    c.no_key_left([KEYS["NQ_API_KEY"]])


def case_refusals_before_sending(c):
    """Calls refused before anything is sent: a missing key (the whole run, before its folder is made),
    the network switched off (the call); the fake is never reached and nothing is charged."""
    fake = c.fake()
    for workflow, env, key in [("nq-image", {"NQ_BASE_URL": fake.origin + "/v1"}, "NQ_API_KEY"),
                               ("openai-generate", {"OPENAI_BASE_URL": fake.origin + "/v1", "OPENAI_API_KEY": " "},
                                "OPENAI_API_KEY")]:
        status, out, err = c.live(workflow, env)
        expect(status == 1 and "refused: a live run needs a provider key that is not set:" in out
               and f"{key} (for sheet): set it in the environment or in .env" in out.splitlines(),
               "a missing key refuses the run", workflow, status, out, err)
        expect(not os.path.exists(os.path.join(c.project, "r1")), "and makes no run folder", workflow)
    table = [
        ("nq-image", dict(nq_env(fake), VELTO_ZU_NETWORK=" Off "),
         "sheet#1: image.generate on openai/gpt-image-2.5-sunburst@nq was refused: "
         "NQ image generation was not sent: the network is off (VELTO_ZU_NETWORK=off)"),
        ("music", dict(openrouter_env(fake), VELTO_ZU_NETWORK="off"),
         "tune#1: music.generate on google/lyria-3-pro-preview@openrouter was refused: "
         "OpenRouter music generation was not sent: the network is off (VELTO_ZU_NETWORK=off)"),
    ]
    for workflow, env, reason in table:
        shutil.rmtree(os.path.join(c.project, "r1"), ignore_errors=True)
        status, out, err = c.live(workflow, env)
        expect(status == 1, "a refused call fails the run", workflow, env, status, out, err)
        expect(rows(out, "failed") == [reason], "the refusal is the step's reason", out, err)
        expect(rows(out, "result") == ["failed   spent $0.00"], "nothing is spent", out)
        events = c.events()
        expect(events[-1]["event"] == "run_finished" and events[-1]["charged_usd"] == 0, "nothing is charged", events[-1])
    expect(fake.taken() == [], "nothing reached the fake", [r.target for r in fake.taken()])
    c.no_key_left(KEYS.values())


def case_provider_errors_redacted(c):
    """Error answers that echo the key: the step fails with the provider's worded error and the key
    appears nowhere; a 400 costs nothing. An unreadable OpenRouter answer is sent again and keeps the
    cost that was reported with it."""
    openai, openrouter = c.fake(), c.fake()
    key = KEYS["OPENAI_API_KEY"]
    openai.route("POST /v1/images/generations", [
        {"status": 400, "headers": [("x-request-id", "req_bad_1")],
         "body": compact({"error": {"type": "invalid_request_error", "code": "bad_size", "param": key,
                                    "message": "key " + key + " may not ask for this"}})},
        {"status": 400, "headers": [("x-request-id", key)], "body": compact({"error": {"code": key}})}])
    status, out, err = c.live("openai-generate", {"OPENAI_API_KEY": key, "OPENAI_BASE_URL": openai.origin + "/v1"})
    expect(status == 1, "a 400 fails the run", status, out, err)
    [reason] = rows(out, "failed")
    expect(reason == "sheet#1: image.generate on gpt-image-2.5-sunburst@openai failed: OpenAI image generation "
           "returned HTTP 400: type=invalid_request_error; code=bad_size (request req_bad_1)",
           "the worded error with its request id", reason)
    expect(len([r for r in openai.taken()]) == 1, "a 400 is not sent again", openai.taken())
    events = c.events()
    settled = [(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"]
    expect(settled == [(0, True)], "a 400 is known to cost nothing", settled)
    expect(rows(out, "result") == ["failed   spent $0.00"], "nothing is spent", out)
    # The key as the request id and as the code: the code is left out, the id is redacted.
    shutil.rmtree(os.path.join(c.project, "r1"))
    status, out, err = c.live("openai-generate", {"OPENAI_API_KEY": key, "OPENAI_BASE_URL": openai.origin + "/v1"})
    expect(rows(out, "failed") == ["sheet#1: image.generate on gpt-image-2.5-sunburst@openai failed: OpenAI image "
                                   "generation returned HTTP 400 (request [redacted])"], "no key in the reason", out)

    shutil.rmtree(os.path.join(c.project, "r1"))
    orkey = KEYS["OPENROUTER_API_KEY"]
    picture = png_bytes(1024, 1024)
    openrouter.route("POST /api/v1/images", [
        {"body": compact({"usage": {"cost": 0.0421}, "data": []})},
        {"body": compact({"usage": {"cost": 0.01}, "data": [{"b64_json": base64.b64encode(picture).decode()}]})}])
    status, out, err = c.live("openrouter-image", openrouter_env(openrouter))
    ended_ok(status, out, err)
    expect(len(openrouter.taken()) == 2, "an unreadable answer is sent again", openrouter.taken())
    events = c.events()
    settled = [(e["charged_usd"], e["reported"]) for e in events if e["event"] == "budget_settled"]
    expect(settled == [(0.0421, True), (0.01, True)], "the unreadable answer keeps the charge OpenRouter reported",
           settled)
    step = [e["facts"]["cost_usd"] for e in events if e["event"] == "node_finished"]
    expect(step == [0.0521] and events[-1]["charged_usd"] == 0.0521 and rows(out, "result") == ["ok   spent $0.05"],
           "both are spent, by the step and by the run", step, events[-1], out)
    c.no_key_left([key, orkey])


def builtin_nq_routes():
    """(capability, route) of every NQ route of the carried route table, in the report's order."""
    import re
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "core", "builtins",
                         "routes.yaml")
    with open(table, encoding="utf-8") as f:
        pairs = re.findall(r"- capability: (\S+)\n\s+route: (\S+@nq)\n", f.read())
    return sorted(pairs)


def case_doctor_nq_routes(c):
    def nq_routes(out):
        return [r for r in rows(out, "route") if r.split(" ")[1].endswith("@nq")]
    status, out, err = c.run("doctor", env={"NQ_API_KEY": KEYS["NQ_API_KEY"]})
    with_key = nq_routes(out)
    expect(status == 0, "doctor with the key and no problem exits 0", status, out, err)
    expect([tuple(r.split(" ")[:2]) for r in with_key] == builtin_nq_routes(), "every NQ route is listed", out)
    expect(all(r.endswith(" servable") for r in with_key), "every NQ route is servable with the key", with_key)
    expect("NQ_API_KEY present (environment)" in rows(out, "key"), "the key row", out)
    status, out, err = c.run("doctor", env={"NQ_API_KEY": "   "})
    without = nq_routes(out)
    expect([r.rsplit(" ", 3)[0] for r in without] == [r.rsplit(" ", 1)[0] for r in with_key],
           "the same routes without the key", without)
    expect(all(r.endswith(" no key (NQ_API_KEY)") for r in without), "no NQ route is servable without it", without)
    expect("NQ_API_KEY missing" in rows(out, "key"), "a blank key is missing", out)
    # A workflow's needed routes say the same.
    for key, status_wanted, availability in ((KEYS["NQ_API_KEY"], 0, "servable"), ("", 1, "no key (NQ_API_KEY)")):
        status, out, err = c.run("doctor", "nq-video", env={"NQ_API_KEY": key})
        expect(status == status_wanted and rows(out, "uses") == ["video.generate alibaba/wan-3.0@nq %s (1 step)" % availability],
               "the workflow's route", status, out, err)
    c.no_key_left([KEYS["NQ_API_KEY"]])


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main(argv):
    return live_case.main(argv, __doc__, CASES, lambda args, root: Case(args[0], args[1], "live", root))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
