"""The nine built-in bodies, run through the host's protocol on small pictures and files made here."""

import io
import json
import os
import unittest

from PIL import Image

from harness import HostCase, Store, run_params


def png(size, mode="RGBA", color=(255, 0, 0, 255), corners=None, **save):
    picture = Image.new(mode, size, color)
    if corners is not None:
        for at in ((0, 0), (size[0] - 1, 0), (0, size[1] - 1), (size[0] - 1, size[1] - 1)):
            picture.putpixel(at, corners)
    out = io.BytesIO()
    picture.save(out, format="PNG", **save)
    return out.getvalue()


def gradient(size):
    """A picture whose every pixel tells where it came from: red is x, green is y."""
    picture = Image.new("RGB", size)
    for x in range(size[0]):
        for y in range(size[1]):
            picture.putpixel((x, y), (x * 255 // max(1, size[0] - 1), y * 255 // max(1, size[1] - 1), 0))
    out = io.BytesIO()
    picture.save(out, format="PNG")
    return out.getvalue()


class BuiltinCase(HostCase):
    def setUp(self):
        super().setUp()
        self.store = Store(self.project / ".zu/cache")
        self.host = self.start()
        self.runs = 0

    def run_builtin(self, uses, params=None, inputs=None, param_files=None):
        self.runs += 1
        work = self.project / f".zu/cache/work/run-{self.runs}"
        work.mkdir(parents=True)
        self.work = work
        return self.host.call("run", run_params(f"run-{self.runs}", work, {"builtin": uses}, params=params,
                                                inputs=inputs, param_files=param_files, type_=uses))

    def picture(self, data, name="in.png"):
        return self.store.put(data, "image/png", name)

    def output_picture(self, reply, port="image"):
        self.assertIn("result", reply, reply)
        value = reply["result"]["outputs"][port]
        self.assertEqual(value["kind"], "image/png")
        path = self.work / value["work_path"]
        with Image.open(path) as picture:
            self.assertEqual(picture.format, "PNG")
            picture.load()
            return picture.copy()

    def failure(self, reply):
        self.assertIn("error", reply, reply)
        self.assertEqual(reply["error"]["code"], -32000, reply)
        return reply["error"]["message"]


class JudgeTest(BuiltinCase):
    def test_check_alpha(self):
        clear = (0, 0, 0, 0)
        cases = [
            # picture, expect, verdict, reason
            (png((9, 7), corners=clear), "transparent", "accept", "the picture is transparent at its corners"),
            (png((9, 7)), "transparent", "reject", "the picture is opaque at its corners"),
            (png((9, 7), color=clear), "transparent", "reject", "the picture is transparent everywhere"),
            (png((8, 8), mode="RGB", color=(1, 2, 3)), "transparent", "reject",
             "the picture has no alpha channel, so it is opaque everywhere"),
            (png((8, 8), mode="RGB", color=(1, 2, 3)), "opaque", "accept",
             "the picture has no alpha channel, so it is opaque everywhere"),
            (png((9, 7)), "opaque", "accept", "the picture is opaque everywhere"),
            (png((10, 10), corners=clear), "opaque", "reject", "the picture is transparent in 4 of its 100 pixels"),
            (png((5, 5), mode="P", color=0, transparency=0), "transparent", "reject",
             "the picture is transparent everywhere"),
        ]
        for index, (data, expect, verdict, reason) in enumerate(cases):
            with self.subTest(case=index):
                reply = self.run_builtin("zu/image.check_alpha@1", {"expect": expect},
                                         {"image": self.picture(data)})
                self.assertEqual(reply["result"], {"outputs": {}, "facts": {"verdict": verdict, "reason": reason}})
        one_corner = Image.new("RGBA", (6, 6), (9, 9, 9, 255))
        for at in ((0, 0), (5, 0), (0, 5)):
            one_corner.putpixel(at, (0, 0, 0, 0))
        out = io.BytesIO()
        one_corner.save(out, format="PNG")
        reply = self.run_builtin("zu/image.check_alpha@1", {}, {"image": self.picture(out.getvalue())})
        self.assertEqual(reply["result"]["facts"]["reason"], "the picture is opaque at its bottom right corner")

    def test_check_size(self):
        picture = self.picture(png((1024, 768), mode="RGB", color=(0, 0, 0)))
        cases = [
            ({"width": 1024, "height": 1024}, "reject", "1024×768, asked 1024×1024"),
            ({"width": 1024, "height": 768}, "accept", "1024×768, as asked"),
            ({"width": 1024}, "accept", "1024×768, as asked"),
            ({"height": 512}, "reject", "1024×768, asked height 512"),
        ]
        for params, verdict, reason in cases:
            with self.subTest(params=params):
                reply = self.run_builtin("zu/image.check_size@1", params, {"image": picture})
                self.assertEqual(reply["result"]["facts"], {"verdict": verdict, "reason": reason,
                                                            "width": 1024, "height": 768})
        self.assertEqual(self.failure(self.run_builtin("zu/image.check_size@1", {}, {"image": picture})),
                         "check_size needs the param width, height or both")


class TransformTest(BuiltinCase):
    def test_resize(self):
        alpha = self.picture(png((33, 17), color=(0, 255, 0, 128)))
        opaque = self.picture(png((17, 33), mode="RGB", color=(0, 0, 255)))
        cases = [
            (alpha, {"longest_side": 66}, (66, 34), "RGBA"),
            (alpha, {"longest_side": 11}, (11, 6), "RGBA"),
            (opaque, {"longest_side": 11}, (6, 11), "RGB"),
            (alpha, {"width": 10}, (10, 5), "RGBA"),
            (alpha, {"height": 34}, (66, 34), "RGBA"),
            (alpha, {"width": 8, "height": 8}, (8, 8), "RGBA"),
            (alpha, {"width": 33}, (33, 17), "RGBA"),
        ]
        for source, params, size, mode in cases:
            with self.subTest(params=params, size=size):
                picture = self.output_picture(self.run_builtin("zu/image.resize@1", params, {"image": source}))
                self.assertEqual(picture.size, size)
                self.assertEqual(picture.mode, mode)
        kept = self.output_picture(self.run_builtin("zu/image.resize@1", {"longest_side": 66}, {"image": alpha}))
        self.assertEqual(kept.getpixel((30, 15)), (0, 255, 0, 128))

    def test_crop(self):
        source = self.picture(gradient((20, 10)))
        marks = json.dumps({"kind": "zu-annotations-v1", "annotations": [
            {"shape": "point", "at": [0.25, 0.2]}, {"shape": "box", "box": [0.5, 0.5, 0.75, 0.8]}]}).encode()
        region = self.store.put(marks, "annotations", "region.json")
        cases = [
            ({"box": [0.25, 0.2, 0.75, 0.8]}, None, (10, 6), (5, 2)),
            ({"box": [0, 0, 1, 1], "padding": 0.5}, None, (20, 10), (0, 0)),
            ({"box": [0.25, 0.2, 0.75, 0.8], "padding": 0.2}, None, (14, 10), (3, 0)),
            ({"box": [0.9, 0.9, 1, 1], "padding": 1}, None, (4, 2), (16, 8)),
            ({"padding": 0}, region, (10, 6), (5, 2)),
            ({"box": [0, 0, 0.1, 0.1]}, region, (10, 6), (5, 2)),  # the region wins over the box
        ]
        for params, region_input, size, origin in cases:
            with self.subTest(params=params, region=region_input is not None):
                inputs = {"image": source}
                if region_input is not None:
                    inputs["region"] = region_input
                picture = self.output_picture(self.run_builtin("zu/image.crop@1", params, inputs))
                self.assertEqual(picture.size, size)
                # the crop's first pixel is the source's pixel at the box's corner
                self.assertEqual(picture.getpixel((0, 0))[:2],
                                 (origin[0] * 255 // 19, origin[1] * 255 // 9))

    def test_pad(self):
        source = self.picture(png((7, 5), mode="RGB", color=(10, 20, 30)))
        picture = self.output_picture(self.run_builtin("zu/image.pad@1", {"width": 12, "height": 9},
                                                       {"image": source}))
        self.assertEqual((picture.size, picture.mode), ((12, 9), "RGBA"))
        self.assertEqual(picture.getpixel((0, 0)), (0, 0, 0, 0))
        self.assertEqual(picture.getpixel((2, 2)), (10, 20, 30, 255))
        self.assertEqual(picture.getpixel((8, 6)), (10, 20, 30, 255))
        self.assertEqual(picture.getpixel((9, 7)), (0, 0, 0, 0))
        self.assertEqual(picture.getbbox(), (2, 2, 9, 7))
        same = self.output_picture(self.run_builtin("zu/image.pad@1", {"width": 7, "height": 5}, {"image": source}))
        self.assertEqual(same.getbbox(), (0, 0, 7, 5))
        self.assertEqual(self.failure(self.run_builtin("zu/image.pad@1", {"width": 6, "height": 9}, {"image": source})),
                         "the picture is 7×5, larger than the 6×9 canvas; resize it first")

    def test_mirror_repeat(self):
        source = self.picture(gradient((5, 3)))
        with Image.open(self.store.root / "files" / source["digest"][:2] / source["digest"]) as original:
            original = original.convert("RGB")
        for axis, size in (("x", (10, 3)), ("y", (5, 6)), ("xy", (10, 6))):
            with self.subTest(axis=axis):
                picture = self.output_picture(self.run_builtin("zu/image.mirror_repeat@1", {"axis": axis},
                                                               {"image": source})).convert("RGB")
                self.assertEqual(picture.size, size)
                w, h = size
                for x in range(w):
                    for y in range(h):
                        sx = x if x < 5 else 9 - x
                        sy = y if y < 3 else 5 - y
                        self.assertEqual(picture.getpixel((x, y)), original.getpixel((sx, sy)), (x, y))
                # edges meet: the last column repeats the first, so the picture tiles without a seam
                if "x" in axis:
                    self.assertEqual([picture.getpixel((0, y)) for y in range(h)],
                                     [picture.getpixel((w - 1, y)) for y in range(h)])

    def test_bad_input_fails_naming_the_param_or_input(self):
        picture = self.picture(png((8, 8)))
        broken = self.store.put(b"\x89PNG\r\n\x1a\nnot really", "image/png", "broken.png")
        unknown = self.store.put(b"no picture at all", "image/png", "notes.png")
        cases = [
            ("zu/image.resize@1", {"longest_side": 10}, {"image": broken}, "input image: the picture cannot be read"),
            # Pillow's words name the store's copy; the message names the file as the user knows it.
            ("zu/image.resize@1", {"longest_side": 10}, {"image": unknown},
             "input image: the picture cannot be read (cannot identify image file 'notes.png')"),
            ("zu/image.check_alpha@1", {}, {"image": broken}, "input image: the picture cannot be read"),
            ("zu/image.resize@1", {"longest_side": "big"}, {"image": picture},
             'param longest_side is a whole number from 1 to 16384, not "big"'),
            ("zu/image.resize@1", {"width": 2.5}, {"image": picture}, "param width is a whole number from 1 to 16384, not 2.5"),
            ("zu/image.resize@1", {"width": True}, {"image": picture}, "param width is a whole number"),
            ("zu/image.resize@1", {"longest_side": 4, "width": 4}, {"image": picture},
             "resize takes the param longest_side, or width and height, not both"),
            ("zu/image.resize@1", {}, {"image": picture}, "resize needs the param longest_side, width or height"),
            ("zu/image.resize@1", {"width": 4}, {}, "input image is missing"),
            ("zu/image.crop@1", {"box": [0, 0, 1.5, 1]}, {"image": picture},
             "param box is [x0, y0, x1, y1] with each from 0 to 1, not [0, 0, 1.5, 1]"),
            ("zu/image.crop@1", {"box": [0.6, 0, 0.4, 1]}, {"image": picture}, "param box is inverted or empty"),
            ("zu/image.crop@1", {"box": [0, 0, 1]}, {"image": picture}, "param box is [x0, y0, x1, y1]"),
            ("zu/image.crop@1", {"box": [0, 0, 1, 1], "padding": -1}, {"image": picture},
             "param padding is a number of at least 0, not -1"),
            ("zu/image.crop@1", {}, {"image": picture}, "crop needs the param box or the input region"),
            ("zu/image.pad@1", {"width": 8}, {"image": picture}, "param height is required"),
            ("zu/image.mirror_repeat@1", {"axis": "z"}, {"image": picture}, 'param axis is "x", "y" or "xy", not "z"'),
            ("zu/image.check_alpha@1", {"expect": "clear"}, {"image": picture}, 'param expect is "transparent" or'),
        ]
        for uses, params, inputs, message in cases:
            with self.subTest(uses=uses, params=params):
                before = set(self.project.joinpath(".zu/cache/work").rglob("*"))
                self.assertTrue(self.failure(self.run_builtin(uses, params, inputs)).startswith(message))
                created = set(self.project.joinpath(".zu/cache/work").rglob("*")) - before
                self.assertTrue(all(p.is_dir() for p in created), created)  # nothing half-written is left


    def test_a_full_disk_fails_the_step_in_words(self):
        # /dev/full takes the picture's bytes and fails their write with ENOSPC, as a full disk does.
        source = self.picture(png((8, 6)))
        self.runs += 1
        work = self.project / f".zu/cache/work/run-{self.runs}"
        work.mkdir(parents=True)
        (work / ".image.png.partial").symlink_to("/dev/full")
        reply = self.host.call("run", run_params(f"run-{self.runs}", work, {"builtin": "zu/image.resize@1"},
                                                 params={"longest_side": 4}, inputs={"image": source},
                                                 type_="zu/image.resize@1"))
        self.assertEqual(self.failure(reply), "image.png: No space left on device")
        self.assertEqual(sorted(p.name for p in work.iterdir()), [])  # nothing half-written stays
        self.assertFalse(self.host.stderr_holds("Traceback", timeout=1), self.host.stderr)


class FilesTest(BuiltinCase):
    def test_json_merge(self):
        docs = [self.store.put(json.dumps(d).encode(), "json", f"d{i}.json")
                for i, d in enumerate([{"a": 1, "b": {"x": 1}}, {"b": {"y": 2}, "c": [1]}, {"a": 3}])]
        reply = self.run_builtin("zu/json.merge@1", inputs={"documents": {"list": docs}})
        value = reply["result"]["outputs"]["json"]
        self.assertEqual(value["kind"], "json")
        merged = json.loads((self.work / value["work_path"]).read_text())
        self.assertEqual(merged, {"a": 3, "b": {"y": 2}, "c": [1]})
        self.assertEqual(list(merged), ["a", "b", "c"])
        empty = self.run_builtin("zu/json.merge@1", inputs={"documents": {"list": []}})
        self.assertEqual(json.loads((self.work / empty["result"]["outputs"]["json"]["work_path"]).read_text()), {})
        bad = [self.store.put(b"[1, 2]", "json", "list.json"), self.store.put(b'{"a": 1, "a": 2}', "json", "dup.json"),
               self.store.put(b"{nope", "json", "nope.json")]
        big = self.store.put(b"{}", "json", "big.json")
        os.truncate(big["path"], (16 << 20) + 1)  # sparse: a document past the bound is refused unread
        bad.append(big)
        for doc, message in zip(bad, ["input documents[1] (list.json) is a list, not a JSON object",
                                      "input documents[1] (dup.json) is not JSON",
                                      "input documents[1] (nope.json) is not JSON",
                                      "input documents[1] (big.json) is larger than 16 MiB"]):
            with self.subTest(doc=doc["name"]):
                reply = self.run_builtin("zu/json.merge@1", inputs={"documents": {"list": [docs[0], doc]}})
                self.assertTrue(self.failure(reply).startswith(message), reply)

    def test_files_copy_passes_the_file_through(self):
        ref = self.store.put(b"anything", "file", "thing.bin")
        reply = self.run_builtin("zu/files.copy@1", inputs={"file": ref})
        self.assertEqual(reply["result"], {"outputs": {"file": {"file": ref}}})

    def test_package_lays_files_out_by_destination_beside_a_yaml_manifest(self):
        hero = self.store.put(b"hero", "image/png", "hero.png")
        front = self.store.put(b"front", "image/png", "front.png", key="front")
        back = self.store.put(b"back", "image/png", "back.png", key="back")
        odd = self.store.put(b"odd", "image/png", "odd.png", key="../up")
        params = {"files": {"hero.png": None, "views/{key}.png": {"front": None, "back": None, "side": None,
                                                                "../up": None},
                            "missing.png": None},
                  "manifest": {"title": "Hero pack", "version": 2}}
        param_files = {"/files/hero.png": hero, "/files/views~1{key}.png/front": front,
                       "/files/views~1{key}.png/back": back, "/files/views~1{key}.png/..~1up": odd}
        reply = self.run_builtin("zu/package@1", params, param_files=param_files)
        self.assertIn("result", reply, reply)
        outputs = reply["result"]["outputs"]
        self.assertEqual(outputs["files"], {"collection": [
            ["hero.png", {"file": hero}], ["views/front.png", {"file": front}], ["views/back.png", {"file": back}],
            ["views/_/up.png", {"file": odd}]]})
        self.assertEqual(outputs["manifest"]["kind"], "text/yaml")
        manifest = (self.work / outputs["manifest"]["work_path"]).read_text()
        self.assertEqual(manifest.splitlines()[:5], ['title: "Hero pack"', "version: 2", "files:", "  hero.png:",
                                                     f"    digest: {hero['digest']}"])
        self.assertIn("  views/_/up.png:\n", manifest)
        self.assertNotIn("missing.png", manifest)
        self.assertEqual(reply["result"]["facts"], {"file_count": 4})

    def test_package_refuses_destinations_outside_and_wrong_shapes(self):
        one = self.store.put(b"x", "file", "x.bin")
        cases = [
            ({"/etc/passwd": None}, {"/files/~1etc~1passwd": one}, 'param files["/etc/passwd"]: a destination is a relative'),
            ({"../up.txt": None}, {"/files/..~1up.txt": one}, 'param files["../up.txt"]: a destination is a relative'),
            ({"a/./b": None}, {"/files/a~1.~1b": one}, 'param files["a/./b"]: a destination is a relative'),
            ({"a.txt": "text"}, {}, 'param files["a.txt"] takes one file, not text'),
            ({"a.txt": "./a.txt"}, {}, 'param files["a.txt"] takes one file, not the text "./a.txt": pass a project '
                                       "file through a step first, such as zu/files.copy@1"),
            ({"a.txt": {"k": None}}, {"/files/a.txt/k": one}, 'param files["a.txt"] takes one file, not an object'),
            ({"{key}.bin": None}, {"/files/{key}.bin": one}, 'param files["{key}.bin"] names {key}, so it takes a keyed'),
            ({"{key}.bin": {"k": 3}}, {}, 'param files["{key}.bin"]["k"] is a number, not a file'),
            ({"a": None, "{key}": {"a": None}}, {"/files/a": one, "/files/{key}/a": one},
             'param files: files["{key}"]["a"] lays a second file at a'),
        ]
        for files, param_files, message in cases:
            with self.subTest(files=files):
                reply = self.run_builtin("zu/package@1", {"files": files, "manifest": {}}, param_files=param_files)
                self.assertTrue(self.failure(reply).startswith(message), reply)
        reply = self.run_builtin("zu/package@1", {"files": {}, "manifest": {"files": 1}})
        self.assertEqual(self.failure(reply), "param manifest: files is the package's own member, listing what it holds")


if __name__ == "__main__":
    unittest.main()
