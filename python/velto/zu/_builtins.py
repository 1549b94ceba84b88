"""The catalog's built-in node types whose body runs on the node host, by their uses text.

Each declaration is the catalog's row exactly: its ports, params, defaults and description.
"""

from velto._api import NodeDefinition

_PACKAGE_DESCRIPTION = "\n".join([
    "Lay results out as a folder by destination path, beside a manifest written in YAML.",
    "",
    "A destination with ``{key}`` takes a keyed collection, one file per key; any other takes",
    "one value. A missing value (a step that did not run) leaves its file out.",
])

_OPTIONAL_INTEGER = {"type": "integer", "x-zu-optional": True}

# uses, name, judge, inputs, params, outputs, description, body (module, function)
_ROWS = [
    ("zu/image.check_alpha@1", "image.check_alpha", True, {"image": "image"},
     {"expect": {"enum": ["transparent", "opaque"], "default": "transparent"}}, {},
     "Judge whether a picture is transparent where it should be, or fully opaque.", ("_images", "check_alpha")),
    ("zu/image.check_size@1", "image.check_size", True, {"image": "image"},
     {"width": _OPTIONAL_INTEGER, "height": _OPTIONAL_INTEGER}, {},
     "Judge a picture's size against the width and height asked for.", ("_images", "check_size")),
    ("zu/image.resize@1", "image.resize", False, {"image": "image"},
     {"longest_side": _OPTIONAL_INTEGER, "width": _OPTIONAL_INTEGER, "height": _OPTIONAL_INTEGER},
     {"image": "image/png"},
     "Scale a picture to fit: by its longest side, or to a width and height.", ("_images", "resize")),
    ("zu/image.crop@1", "image.crop", False, {"image": "image", "region": "annotations?"},
     {"box": {"type": "array", "x-zu-optional": True}, "padding": {"type": "number", "default": 0}},
     {"image": "image/png"},
     "Cut a box out of a picture: ``box`` as [x0, y0, x1, y1] from 0 to 1, padded.", ("_images", "crop")),
    ("zu/image.pad@1", "image.pad", False, {"image": "image"},
     {"width": {"type": "integer"}, "height": {"type": "integer"}}, {"image": "image/png"},
     "Centre a picture on a transparent canvas of the asked size.", ("_images", "pad")),
    ("zu/image.mirror_repeat@1", "image.mirror_repeat", False, {"image": "image"},
     {"axis": {"enum": ["x", "y", "xy"], "default": "x"}}, {"image": "image/png"},
     "Reflect a picture onto itself along x, y or both, so its edges repeat exactly.",
     ("_images", "mirror_repeat")),
    ("zu/json.merge@1", "json.merge", False, {"documents": "json[]"}, {}, {"json": "json"},
     "Merge JSON objects in order; a later key wins.", ("_files", "json_merge")),
    ("zu/package@1", "package", False, {},
     {"files": {"type": "object"}, "manifest": {"type": "object", "default": {}}},
     {"files": "file{}", "manifest": "json"}, _PACKAGE_DESCRIPTION, ("_files", "package")),
    ("zu/files.copy@1", "files.copy", False, {"file": "file"}, {}, {"file": "file"},
     "Pass one file through unchanged: a stable name for something other steps made.", ("_files", "files_copy")),
]

_TABLE = None


def _body(module, function):
    def run(ctx, **values):
        import importlib
        return getattr(importlib.import_module(f"velto.zu.{module}"), function)(ctx, **values)
    run.__name__ = function
    return run


def table():
    """The nine built-in types by uses text, in catalog order."""
    global _TABLE
    if _TABLE is None:
        import copy
        _TABLE = {
            uses: NodeDefinition(_body(*body), name=name, description=description, inputs=inputs,
                                 params=copy.deepcopy(params), outputs=outputs, judge=judge, version=1)
            for uses, name, judge, inputs, params, outputs, description, body in _ROWS
        }
    return _TABLE
