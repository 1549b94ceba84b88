"""stand_in.load and stand_in.answer: a user's function answers paid calls for a run."""

import base64
import time
import unittest

from harness import HostCase, Store

STAND_IN = '''
import pathlib
import sys
import time
from velto import Answer, CallFailed, Refused

HERE = pathlib.Path(__file__).parent


def answer(call):
    prompt = call.request.get("prompt")
    if prompt == "decline":
        return None
    if prompt == "refuse":
        raise Refused("quota for this route is used up")
    if prompt == "fail":
        raise CallFailed("the service broke")
    if prompt == "crash":
        raise ValueError("bad prompt")
    if prompt == "wait":
        print("stand-in waiting", file=sys.stderr, flush=True)
        while not call.cancelled:
            time.sleep(0.01)
        return None
    if prompt == "dict":
        return {"files": {"json": (b"{}", "json")}, "data": {"ok": True}}
    source = call.files[call.request["image"]["file"]]
    return Answer({"image": source.read_bytes() + b"!", "logo": HERE / "logo.png", "same": source},
                  data={"take": call.take, "route": call.route["id"], "key": call.key[:4],
                        "instance": call.instance["id"]})


not_callable = 3
'''


class StandInTest(HostCase):
    def setUp(self):
        super().setUp()
        self.stand_in = self.write("stand_in/answers.py", STAND_IN)
        (self.stand_in.parent / "logo.png").write_bytes(b"logo")
        self.store = Store(self.project / ".zu/cache")

    def params(self, prompt, image=None):
        request = {"prompt": prompt}
        files = {}
        if image is not None:
            request["image"] = {"file": image["digest"]}
            files[image["digest"]] = image
        return {"capability": "image.edit", "route": {"id": "gpt-image@openai", "fingerprint": "f" * 64},
                "request": request, "take": [1, 2], "key": "abcd" + "0" * 60,
                "instance": {"id": "draw#1", "path": "draw", "step": "draw"}, "files": files}

    def loaded(self):
        host = self.start()
        self.assertEqual(host.call("stand_in.load", {"path": str(self.stand_in), "function": "answer"})["result"], {})
        return host

    def test_answers_carry_files_as_base64_and_the_data(self):
        host = self.loaded()
        image = self.store.put(b"pixels", "image/png", "in.png")
        result = host.call("stand_in.answer", self.params("draw", image))["result"]
        self.assertEqual(result["data"], {"take": [1, 2], "route": "gpt-image@openai", "key": "abcd",
                                          "instance": "draw#1"})
        files = result["files"]
        self.assertEqual(base64.b64decode(files["image"]["base64"]), b"pixels!")
        self.assertNotIn("kind", files["image"])
        self.assertEqual(files["logo"], {"base64": base64.b64encode(b"logo").decode(), "kind": "image/png"})
        self.assertEqual(files["same"]["kind"], "image/png")
        self.assertEqual(host.call("stand_in.answer", self.params("dict"))["result"],
                         {"files": {"json": {"base64": "e30=", "kind": "json"}}, "data": {"ok": True}})

    def test_declines_refusals_and_failures_have_their_codes(self):
        host = self.loaded()
        self.assertEqual(host.call("stand_in.answer", self.params("decline"))["result"], {"decline": True})
        self.assert_error(host.call("stand_in.answer", self.params("refuse")), -32015, "quota for this route is used up")
        self.assert_error(host.call("stand_in.answer", self.params("fail")), -32016, "the service broke")
        error = self.assert_error(host.call("stand_in.answer", self.params("crash")), -32001, "ValueError: bad prompt")
        self.assertEqual(error["data"]["exception"], "ValueError")

    def test_a_cancel_reaches_the_call(self):
        host = self.loaded()
        rid = host.request("stand_in.answer", self.params("wait"))
        deadline = time.monotonic() + 30
        while "stand-in waiting" not in host.stderr and time.monotonic() < deadline:
            time.sleep(0.01)
        host.notify("$/cancel", {"id": rid})
        self.assertEqual(host.answer(rid)["result"], {"decline": True})

    def test_load_failures(self):
        host = self.start()
        self.assert_error(host.call("stand_in.answer", self.params("draw")), -32600)
        cases = [
            ({"path": str(self.stand_in), "function": "missing"}, f"{self.stand_in} has no function missing"),
            ({"path": str(self.stand_in), "function": "not_callable"}, f"{self.stand_in}: not_callable is not a function"),
            ({"path": str(self.project / "nowhere.py"), "function": "answer"}, f"{self.project / 'nowhere.py'}: no such file"),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                self.assert_error(host.call("stand_in.load", params), -32004, message)


if __name__ == "__main__":
    unittest.main()
