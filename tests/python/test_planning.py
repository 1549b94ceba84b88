"""describe and build: node types declared with @node, the files they rest on, builder functions."""

import json
import unittest
from pathlib import Path

from harness import HostCase

CATALOG = Path(__file__).resolve().parents[2] / "src/core/builtins/catalog.json"

TINT = '''
from velto import node
from .helpers import strength_schema
import shared


@node(name="tint.apply", inputs={"image": "image"}, outputs={"image": "image/png"},
      params={"strength": strength_schema()}, calls={"image.edit": 1}, resources=["prompts/tint.md"],
      tools=["blender>=4.2"], version=3, retry="engine")
def tint(ctx, image, strength):
    """Tints a picture."""
    return {"image": image}


@node
def plain(ctx):
    return None


not_a_node = 42
'''


class DescribeTest(HostCase):
    def describe(self, host, *targets, builtins=False):
        reply = host.call("describe", {"targets": [{"path": t} if isinstance(t, str) else t for t in targets],
                                       "builtins": builtins})
        self.assertIn("result", reply, reply)
        return reply["result"]

    def test_a_module_declares_its_types_and_names_the_project_files_it_rests_on(self):
        self.write("nodes/tint.py", TINT)
        self.write("nodes/helpers.py", "import json\ndef strength_schema():\n    return {'type': 'number', 'default': 0.5}\n")
        self.write("nodes/__init__.py", "")
        self.write("shared.py", "VALUE = 1\n")
        self.write("unrelated.py", "X = 1\n")
        host = self.start()
        module = self.describe(host, "nodes/tint.py")["modules"][0]
        self.assertEqual(module["path"], "nodes/tint.py")
        self.assertEqual([t["attribute"] for t in module["types"]], ["tint", "plain"])
        self.assertEqual(module["types"][0]["spec"], {
            "name": "tint.apply", "description": "Tints a picture.", "inputs": {"image": "image"},
            "params": {"strength": {"type": "number", "default": 0.5}}, "outputs": {"image": "image/png"},
            "judge": False, "calls": {"image.edit": 1}, "resources": ["prompts/tint.md"],
            "tools": ["blender>=4.2"], "view": None, "version": 3, "retry": "engine"})
        self.assertEqual(module["types"][1]["spec"]["name"], "plain")
        labels = [entry["label"] for entry in module["closure"]]
        self.assertEqual(labels, ["nodes/tint.py", "nodes/__init__.py", "nodes/helpers.py", "shared.py"])
        for entry in module["closure"]:
            self.assertEqual(Path(entry["path"]).read_text(), (self.project / entry["label"]).read_text())

    def test_a_module_described_after_its_dependency_still_names_it(self):
        self.write("a.py", "import b\nfrom velto import node\n@node\ndef a(ctx):\n    pass\n")
        self.write("b.py", "import c\n")
        self.write("c.py", "")
        host = self.start()
        first = self.describe(host, "b.py")["modules"][0]
        self.assertEqual([e["label"] for e in first["closure"]], ["b.py", "c.py"])
        second = self.describe(host, "a.py", "b.py")["modules"]
        self.assertEqual([e["label"] for e in second[0]["closure"]], ["a.py", "b.py", "c.py"])
        self.assertEqual(second[1], first)

    def test_files_of_a_source_package_are_labelled_from_its_parent_folder(self):
        self.write("lib/acme_nodes/__init__.py", "from velto import node\n@node\ndef glow(ctx):\n    pass\n")
        self.write("flow.py", "from acme_nodes import glow\n")
        host = self.start(sources=["acme_nodes"], env={"PYTHONPATH": str(self.project / "lib")})
        module = self.describe(host, "flow.py")["modules"][0]
        self.assertEqual([t["attribute"] for t in module["types"]], ["glow"])
        self.assertEqual([e["label"] for e in module["closure"]], ["flow.py", "acme_nodes/__init__.py"])

    def test_modules_that_cannot_be_loaded_are_described_as_failed(self):
        self.write("broken.py", "def oops(:\n")
        self.write("raises.py", "raise RuntimeError('no GPU here')\n")
        self.write("bad_decl.py", "from velto import node\n@node(inputs=['image'])\ndef f(ctx):\n    pass\n")
        self.write("ok.py", "from velto import node\n@node\ndef f(ctx):\n    pass\n")
        host = self.start()
        modules = self.describe(host, "broken.py", "raises.py", "missing.py", "../outside.py", "bad_decl.py",
                                "notes.txt", {"path": "ok.py", "attribute": "g"})["modules"]
        errors = [m.get("error") for m in modules]
        self.assertEqual(errors[0], "cannot import broken.py: SyntaxError: invalid syntax (line 1)")
        self.assertEqual(errors[1], "cannot import raises.py: RuntimeError: no GPU here")
        self.assertEqual(errors[2], "missing.py: no such file")
        self.assertEqual(errors[3], "../outside.py is not a path relative to the project root")
        self.assertEqual(errors[4], "cannot import bad_decl.py: TypeError: @node inputs is a dict of names to "
                                    "port type texts")
        self.assertEqual(errors[5], "notes.txt is not a Python file")
        self.assertEqual(modules[6], {"path": "ok.py", "attribute": "g", "error": "ok.py: g is not declared with @node"})
        self.assertTrue(all(set(m) >= {"path", "error"} for m in modules))
        # a module that failed can be described again once it is mended
        self.write("raises.py", "")
        self.assertEqual(self.describe(host, "raises.py")["modules"][0]["types"], [])

    def test_a_module_named_like_an_installed_one_is_still_the_project_file(self):
        self.write("json.py", "from velto import node\n@node\ndef mine(ctx):\n    pass\n")
        host = self.start()
        module = self.describe(host, "json.py")["modules"][0]
        self.assertEqual([t["attribute"] for t in module["types"]], ["mine"])
        self.assertEqual([e["label"] for e in module["closure"]], ["json.py"])

    def test_builtins_are_the_catalog_rows(self):
        catalog = json.loads(CATALOG.read_text())
        rows = [row for row in catalog["types"] if row["body"] == "python"]
        self.assertEqual(len(rows), 9)
        host = self.start()
        builtins = self.describe(host, builtins=True)["builtins"]
        self.assertEqual([b["uses"] for b in builtins], [row["uses"] for row in rows])
        for described, row in zip(builtins, rows):
            spec = described["spec"]
            self.assertEqual(list(spec), ["name", "description", "inputs", "params", "outputs", "judge", "calls",
                                          "resources", "tools", "view", "version", "retry"])
            self.assertEqual(spec, {k: row.get(k) for k in spec}, row["uses"])
            # The order of ports and params is part of the answer too.
            for ports in ("inputs", "params", "outputs"):
                self.assertEqual(list(spec[ports]), list(row[ports]), row["uses"])


class BuildTest(HostCase):
    def test_a_builder_returns_its_document_beside_its_takes_anchor(self):
        self.write("flows/make.py", (
            "def flow(count='1', style='flat'):\n"
            "    return {'zu': 'workflow/v1', 'id': 'made', 'count': int(count), 'style': style}\n"))
        host = self.start()
        reply = host.call("build", {"path": "flows/make.py", "function": "flow",
                                    "arguments": {"style": "bold", "count": "3"}, "cwd": str(self.project)})
        self.assertEqual(reply["result"], {"document": {"zu": "workflow/v1", "id": "made", "count": 3,
                                                        "style": "bold"}, "takes_anchor": "flows/make.py"})

    def test_builders_that_fail_are_refused_with_their_codes(self):
        self.write("b.py", (
            "def raises():\n    raise ValueError('no such style')\n"
            "def gives_list():\n    return [1]\n"
            "def gives_nan():\n    return {'x': float('nan')}\n"
            "def no_args():\n    return {}\n"
            "value = 3\n"))
        self.write("broken.py", "import nowhere_to_be_found\n")
        host = self.start()
        cases = [
            ("b.py", "raises", {}, -32005, "b.py:raises raised ValueError: no such style"),
            ("b.py", "gives_list", {}, -32005, "b.py:gives_list returned list, not a workflow document"),
            ("b.py", "gives_nan", {}, -32005, None),
            ("b.py", "no_args", {"x": "1"}, -32005, None),
            ("b.py", "missing", {}, -32004, "b.py has no function missing"),
            ("b.py", "value", {}, -32004, "b.py has no function value"),
            ("broken.py", "f", {}, -32004,
             "cannot import broken.py: ModuleNotFoundError: No module named 'nowhere_to_be_found'"),
        ]
        for path, function, arguments, code, message in cases:
            with self.subTest(function=function):
                reply = host.call("build", {"path": path, "function": function, "arguments": arguments,
                                            "cwd": str(self.project)})
                error = self.assert_error(reply, code, message)
                if function == "raises":
                    self.assertEqual(error["data"]["exception"], "ValueError")
                    self.assertIn("no such style", error["data"]["traceback"])


if __name__ == "__main__":
    unittest.main()
