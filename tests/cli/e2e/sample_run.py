#!/usr/bin/env python3
"""The sample project's tile pack, run offline by the built program with the sample's own stand-in, in a
copy of the sample. Each of the nine built-ins a node host runs is checked by what it left in the run
folder: the events' facts, and the files themselves, measured here again with Pillow. And every other
sample workflow run the same way.

usage: sample_run.py BINARY SAMPLE CASE
"""

import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageOps

RUN = ("run", "tiles", "--stand-in", "stand_ins/sketch.py#answer", "--no-view")
ICONS = {"32px": 32, "64px": 64, "128px": 128}


def expect(condition, what, *context):
    if not condition:
        raise AssertionError(what + "".join("\n" + str(c) for c in context))


class Sample:
    def __init__(self, binary, sample, root):
        self.binary = binary
        self.project = os.path.join(root, "sample")
        shutil.copytree(sample, self.project, ignore=shutil.ignore_patterns(".venv", ".zu", "runs", "__pycache__"))
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "LANG": "C.UTF-8",
                    "VELTO_ZU_DISABLE_DOTENV": "1"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "VELTO_ZU_PYTHON"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def path(self, *parts):
        return os.path.join(self.project, *parts)

    def edit(self, rel, old, new):
        with open(self.path(rel), encoding="utf-8") as f:
            text = f.read()
        expect(old in text, f"{rel} holds {old!r}")
        with open(self.path(rel), "w", encoding="utf-8") as f:
            f.write(text.replace(old, new))

    def run(self, folder):
        done = subprocess.run([self.binary, *RUN, "--run", folder], cwd=self.project, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        out, err = done.stdout.decode(), done.stderr.decode()
        with open(self.path(folder, "events.jsonl"), encoding="utf-8") as f:
            events = [json.loads(line) for line in f if line.strip()]
        return done.returncode, out, err, events


def closing(events):
    """The closing event of each step instance, by id."""
    return {e["id"]: e for e in events if e["event"] in ("node_finished", "node_failed", "node_skipped")}


def output_file(folder, event, port):
    """The file a step placed for its one-file output (files/<step folder>/<port>.<ext>), found by digest."""
    digest = event["outputs"][port]["file"]["digest"]
    files = os.path.join(folder, "files")
    places = [os.path.join(files, d, f) for d in os.listdir(files) for f in os.listdir(os.path.join(files, d))
              if f.startswith(port + ".") and os.path.isfile(os.path.join(files, d, f))
              and sha256(os.path.join(files, d, f)) == digest]
    expect(len(places) == 1, f"{event['id']} placed its {port} once", places)
    return places[0]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def picture(path):
    with Image.open(path) as opened:
        opened.load()
        return opened.copy()


def same_pixels(a, b):
    return a.size == b.size and a.mode == b.mode and a.tobytes() == b.tobytes()


def read_manifest(path):
    """manifest.yaml as the package writes it: mappings by two-blank indents, plain or quoted scalars."""
    root = {}
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    stack = [(-1, root)]
    for line in lines:
        indent = len(line) - len(line.lstrip(" "))
        key, _, rest = line.strip().partition(":")
        key = json.loads(key) if key.startswith('"') else key
        while stack[-1][0] >= indent:
            stack.pop()
        holder = stack[-1][1]
        rest = rest.strip()
        if not rest:
            holder[key] = {}
            stack.append((indent, holder[key]))
        else:
            holder[key] = json.loads(rest) if rest[0] in '"[{' or re.fullmatch(r"-?\d+", rest) else rest
    return root


def case_builtins(s):
    status, out, err, events = s.run("r1")
    expect(status == 0, "the stand-in run of the tile pack exits 0", status, out, err)
    expect(out.rstrip().splitlines()[-1] == "result    ok   spent $0.00", "it ends ok, spending nothing", out)
    folder = s.path("r1")
    closed = closing(events)
    for step in ("size#1", "alpha#1", "badge#1", "closeup#1", "texture#1", "notes#1", "licence#1", "pack#1",
                 *[f"icon['{k}']#1" for k in ICONS]):
        expect(closed.get(step, {}).get("event") == "node_finished", f"{step} finished", closed.get(step), err)
    drawn = picture(output_file(folder, closed["draw#1"], "image"))
    expect(drawn.size == (1024, 1024) and drawn.mode == "RGBA", "the stand-in drew a 1024×1024 tile with alpha")

    # The judges: their verdicts and reasons are facts, and they hold for the picture as it is.
    size = closed["size#1"]["facts"]
    expect({k: size.get(k) for k in ("verdict", "reason", "width", "height")}
           == {"verdict": "accept", "reason": "1024×1024, as asked", "width": 1024, "height": 1024},
           "check_size accepts the asked size", size)
    alpha = closed["alpha#1"]["facts"]
    corners = [drawn.getpixel(at)[3] for at in ((0, 0), (1023, 0), (0, 1023), (1023, 1023))]
    expect(max(corners) < 16 and drawn.getpixel((512, 512))[3] == 255, "the drawing is clear at its corners only")
    expect((alpha.get("verdict"), alpha.get("reason")) == ("accept", "the picture is transparent at its corners"),
           "check_alpha accepts clear corners", alpha)
    expect(closed["size#1"]["outputs"] == {} and closed["alpha#1"]["outputs"] == {}, "judges have no outputs")

    # resize: the longest side to each length, by Lanczos, alpha kept.
    icons = {}
    for key, side in ICONS.items():
        icon = picture(output_file(folder, closed[f"icon['{key}']#1"], "image"))
        expect(icon.size == (side, side) and icon.mode == "RGBA", f"icon {key} is {side}×{side} with alpha", icon)
        expect(same_pixels(icon, drawn.resize((side, side), Image.Resampling.LANCZOS)), f"icon {key} is Lanczos")
        expect(icon.getpixel((0, 0))[3] == 0 and icon.getpixel((side // 2, side // 2))[3] == 255,
               f"icon {key} keeps the clear corners")
        icons[key] = icon

    # pad: the 128 icon centred on a clear 160×160 canvas.
    badge = picture(output_file(folder, closed["badge#1"], "image"))
    expect(badge.size == (160, 160) and badge.mode == "RGBA", "the badge is the canvas's size", badge)
    expect(same_pixels(badge.crop((16, 16, 144, 144)), icons["128px"]), "the icon sits in the middle of the badge")
    frame = badge.copy()
    frame.paste((0, 0, 0, 0), (16, 16, 144, 144))
    expect(frame.getchannel("A").getextrema() == (0, 0), "the margin around it is clear")

    # crop: the box [0.25, 0.75] widened by a tenth of itself, outward to whole pixels.
    edge_low, edge_high = math.floor((0.25 - 0.05) * 1024), math.ceil((0.75 + 0.05) * 1024)
    box = [edge_low, edge_low, edge_high, edge_high]
    expect(closed["closeup#1"]["facts"].get("box") == box, "the crop reports its pixel box", closed["closeup#1"])
    closeup = picture(output_file(folder, closed["closeup#1"], "image"))
    expect(same_pixels(closeup, drawn.crop(box)), "the close-up is that box of the drawing", closeup)

    # mirror_repeat: four quarters, each edge meeting its own reflection.
    texture = picture(output_file(folder, closed["texture#1"], "image"))
    w, h = closeup.size
    expect(texture.size == (2 * w, 2 * h), "xy doubles both sides", texture.size)
    quarters = {(0, 0): closeup, (w, 0): ImageOps.mirror(closeup), (0, h): ImageOps.flip(closeup),
                (w, h): ImageOps.flip(ImageOps.mirror(closeup))}
    for (x, y), expected in quarters.items():
        expect(same_pixels(texture.crop((x, y, x + w, y + h)), expected), f"the quarter at {x},{y} is mirrored")

    # json.merge: the defaults, then the pack's values over them, each key where it first stood.
    merged = {}
    for name in ("pack-defaults.json", "pack.json"):
        with open(s.path("inputs", name), encoding="utf-8") as f:
            merged.update(json.load(f))
    with open(output_file(folder, closed["notes#1"], "json"), encoding="utf-8") as f:
        notes = json.load(f)
    expect(list(notes.items()) == list(merged.items()), "the notes are the merge in order", notes, merged)

    # files.copy: the very file, under the step's own name.
    licence = output_file(folder, closed["licence#1"], "file")
    expect(sha256(licence) == sha256(s.path("inputs", "LICENSE.txt")), "the licence passes through unchanged")

    # package: the folder by destination, each file the one its step made, and the manifest listing them.
    made = {f"icons/{k}.png": output_file(folder, closed[f"icon['{k}']#1"], "image") for k in ICONS}
    made.update({"badge.png": output_file(folder, closed["badge#1"], "image"),
                 "closeup.png": output_file(folder, closed["closeup#1"], "image"),
                 "texture.png": output_file(folder, closed["texture#1"], "image"),
                 "notes.json": output_file(folder, closed["notes#1"], "json"), "LICENSE.txt": licence})
    pack = closed["pack#1"]
    expect(pack["facts"].get("file_count") == len(made), "the package counts its files", pack["facts"])
    laid = {key: ref["file"]["digest"] for key, ref in pack["outputs"]["files"]["collection"]}
    expect(laid == {dest: sha256(p) for dest, p in made.items()}, "the package's files by destination", laid)
    delivered = os.path.join(folder, "outputs", "pack")
    found = sorted(os.path.relpath(os.path.join(d, f), delivered) for d, _, fs in os.walk(delivered) for f in fs)
    expect(found == sorted(made), "the run's output folder is laid out by destination", found)
    for dest, source in made.items():
        expect(sha256(os.path.join(delivered, dest)) == sha256(source), f"{dest} holds its step's file")
    manifest = read_manifest(os.path.join(folder, "outputs", "manifest.yaml"))
    expect(manifest.get("name") == "a mossy stone" and manifest.get("version") == 1, "the manifest's own members",
           manifest)
    expect(list(manifest.get("files", {})) == list(laid), "the manifest lists every file in order", manifest)
    for dest, entry in manifest["files"].items():
        expect(entry == {"digest": sha256(made[dest]), "kind": pack_kind(dest), "bytes": os.path.getsize(made[dest])},
               f"the manifest's entry of {dest}", entry)

    # A second run finds every built-in's result in the store, verdicts included, and runs none again.
    status, out, err, again = s.run("r2")
    expect(status == 0, "the second run ends ok", status, out, err)
    reused = closing(again)
    for step, first in closed.items():
        if step == "draw#1":
            continue
        expect(reused[step].get("cache") == "hit", f"{step} is reused from the store", reused[step])
        expect(reused[step]["facts"] == first["facts"] and reused[step]["outputs"] == first["outputs"],
               f"{step} comes back as it was", reused[step], first)


def pack_kind(dest):
    return {"png": "image/png", "json": "json", "txt": "text/plain"}[dest.rsplit(".", 1)[1]]


def case_judges_reject(s):
    # Asked for another size and for an opaque picture, both judges reject the drawing, and nothing made
    # from it runs.
    s.edit("workflows/tiles.yaml", "width: 1024, height: 1024", "width: 1024, height: 768")
    s.edit("workflows/tiles.yaml", "expect: transparent", "expect: opaque")
    status, out, err, events = s.run("r1")
    expect(status == 1, "a rejected drawing fails the run", status, out, err)
    closed = closing(events)
    # The drawing finished, then failed when its judges rejected it.
    expect(closed["draw#1"]["event"] == "node_failed" and closed["draw#1"]["error"] == "it was rejected",
           "the rejected drawing fails", closed["draw#1"])
    [finished] = [e for e in events if e["event"] == "node_finished" and e["id"] == "draw#1"]
    drawn = picture(output_file(s.path("r1"), finished, "image"))
    size = closed["size#1"]["facts"]
    expect((size.get("verdict"), size.get("reason")) == ("reject", "1024×1024, asked 1024×768"),
           "check_size rejects another size", size)
    clear = sum(drawn.getchannel("A").histogram()[:255])
    alpha = closed["alpha#1"]["facts"]
    expect((alpha.get("verdict"), alpha.get("reason"))
           == ("reject", f"the picture is transparent in {clear} of its {1024 * 1024} pixels"),
           "check_alpha rejects a see-through picture as not opaque", alpha)
    for step in ("badge#1", "closeup#1", "texture#1", "pack#1", *[f"icon['{k}']#1" for k in ICONS]):
        expect(closed[step]["event"] == "node_skipped", f"{step} does not run on a rejected drawing", closed[step])
    for step in ("notes#1", "licence#1"):
        expect(closed[step]["event"] == "node_finished", f"{step} does not read the drawing and runs", closed[step])


def case_sketch_fallback(s):
    # With the paid picture declined, the sketch falls back on the project's own picture, which the run
    # delivers as its output although the drawing failed.
    with open(s.path("stand_ins", "decline.py"), "w", encoding="utf-8") as f:
        f.write("def answer(call):\n    return None\n")
    done = subprocess.run([s.binary, "run", "sketch", "--stand-in", "stand_ins/decline.py#answer", "--no-view",
                           "--run", "r1"], cwd=s.project, env=s.env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=240)
    out = done.stdout.decode()
    expect(done.returncode == 1 and "result    failed   spent $0.00" in out.splitlines(), "the drawing failed", out,
           done.stderr.decode())
    delivered = s.path("r1", "outputs", "sketch.png")
    expect(os.path.isfile(delivered) and sha256(delivered) == sha256(s.path("inputs", "fallback.png")),
           "the fallback picture is the sketch", out, done.stderr.decode())
    # The pick waits on the drawing; their phase is still announced, whole, before the drawing starts.
    with open(s.path("r1", "events.jsonl"), encoding="utf-8") as f:
        events = [json.loads(line) for line in f if line.strip()]
    order = [e["event"] for e in events if e["event"] in ("phase_planned", "node_started")]
    expect(order[:2] == ["phase_planned", "node_started"], "phase 1 comes before its first step", order)
    phase = next(e for e in events if e["event"] == "phase_planned")
    expect(phase["phase"] == 1 and phase["steps"] == 2 and phase["high_usd"] > 0, "with both steps and a price", phase)


# The workflow input flags each sample workflow needs to run; every workflow of the sample is named here.
SAMPLE_FLAGS = {"framed": ["--subject", "a fox in the snow"], "palette": ["--inputs", "inputs/palette.yaml"],
                "poster": ["--subject", "a lighthouse at dusk"], "sketch": [], "stickers": [], "tiles": []}


def case_every_workflow(s):
    # Each sample workflow runs offline with the sample's own stand-in and places every output it
    # declares, or says in its description that it only plans.
    names = sorted(f[:-len(".yaml")] for f in os.listdir(s.path("workflows")) if f.endswith(".yaml"))
    expect(names == sorted(SAMPLE_FLAGS), "every sample workflow is known to this case", names)
    for name in names:
        with open(s.path("workflows", name + ".yaml"), encoding="utf-8") as f:
            text = f.read()
        if re.search(r"^description: .*\bonly plans\b", text, re.M):
            continue
        declared = re.findall(r"^  ([a-z_]+): ", text.split("\noutputs:\n", 1)[1], re.M) if "\noutputs:\n" in text else []
        done = subprocess.run([s.binary, "run", name, *SAMPLE_FLAGS[name], "--stand-in", "stand_ins/sketch.py#answer",
                               "--no-view", "--run", "runs/" + name], cwd=s.project, env=s.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        out, err = done.stdout.decode(), done.stderr.decode()
        expect(done.returncode == 0 and "result    ok   spent $0.00" in out.splitlines(), f"{name} runs offline", out,
               err)
        placed = sorted(os.listdir(s.path("runs", name, "outputs"))) if declared else []
        expect(sorted({os.path.splitext(p)[0] for p in placed}) == sorted(declared), f"{name} placed its outputs",
               placed, declared)


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main(argv):
    if len(argv) != 4 or argv[3] not in CASES:
        print(__doc__ + "cases: " + ", ".join(CASES), file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="zu-sample-") as tmp:
        try:
            CASES[argv[3]](Sample(os.path.abspath(argv[1]), argv[2], os.path.realpath(tmp)))
        except AssertionError as failure:
            print(f"{argv[3]}: {failure}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
