"""The sample project's Python node, described and run by the host as the engine would."""

import io
import shutil
import unittest
from pathlib import Path

from PIL import Image

from harness import HostCase, Store, run_params

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample"


class SampleNodeTest(HostCase):
    def setUp(self):
        super().setUp()
        shutil.copytree(SAMPLE / "nodes", self.project / "nodes")

    def test_frame_is_described_and_puts_its_border_around_the_picture(self):
        host = self.start()
        reply = host.call("describe", {"targets": [{"path": "nodes/frame.py"}], "builtins": False})
        self.assertIn("result", reply, reply)
        (module,) = reply["result"]["modules"]
        self.assertEqual([t["attribute"] for t in module["types"]], ["frame"])
        self.assertEqual(module["types"][0]["spec"]["outputs"], {"image": "image/png"})

        store = Store(self.project / ".zu/cache")
        picture = io.BytesIO()
        Image.new("RGBA", (6, 4), (10, 20, 30, 255)).save(picture, format="PNG")
        source = store.put(picture.getvalue(), "image/png", "in.png")
        work = self.project / ".zu/cache/work/run-1"
        work.mkdir(parents=True)
        for params, size, corner in (({}, (54, 52), (244, 239, 230)),
                                     ({"border": 2, "colour": "#ff0000"}, (10, 8), (255, 0, 0))):
            with self.subTest(params=params):
                reply = host.call("run", run_params("run-1", work, {"path": "nodes/frame.py", "attribute": "frame"},
                                                    params=params, inputs={"image": source}, type_="frame"))
                self.assertIn("result", reply, reply)
                output = reply["result"]["outputs"]["image"]
                with Image.open(work / output["work_path"]) as framed:
                    self.assertEqual(framed.size, size)
                    self.assertEqual(framed.getpixel((0, 0)), corner)
                    self.assertEqual(framed.getpixel((size[0] // 2, size[1] // 2)), (10, 20, 30))


if __name__ == "__main__":
    unittest.main()
