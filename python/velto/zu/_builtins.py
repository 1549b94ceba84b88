"""The catalog's built-in node types whose body runs on the node host, by their uses text.

Their declarations (ports, params, defaults, description) are the catalog's own rows, read from the
catalog file the engine carries too, so the two cannot drift; only the bodies are written here.
"""

import json
from pathlib import Path

from velto._api import NodeDefinition

# The catalog file itself: in the source tree a link to the engine's, in an installed package a copy of it.
_CATALOG = Path(__file__).with_name("catalog.json")

# uses -> the body: (module of velto.zu, function)
_BODIES = {
    "zu/image.check_alpha@1": ("_images", "check_alpha"),
    "zu/image.check_size@1": ("_images", "check_size"),
    "zu/image.resize@1": ("_images", "resize"),
    "zu/image.crop@1": ("_images", "crop"),
    "zu/image.pad@1": ("_images", "pad"),
    "zu/image.mirror_repeat@1": ("_images", "mirror_repeat"),
    "zu/json.merge@1": ("_files", "json_merge"),
    "zu/package@1": ("_files", "package"),
    "zu/files.copy@1": ("_files", "files_copy"),
}

_TABLE = None


def _body(module, function):
    def run(ctx, **values):
        import importlib
        return getattr(importlib.import_module(f"velto.zu.{module}"), function)(ctx, **values)
    run.__name__ = function
    return run


def table():
    """The built-in types whose body is Python, by uses text, in catalog order."""
    global _TABLE
    if _TABLE is None:
        rows = [row for row in json.loads(_CATALOG.read_text(encoding="utf-8"))["types"] if row["body"] == "python"]
        _TABLE = {
            row["uses"]: NodeDefinition(
                _body(*_BODIES[row["uses"]]), name=row["name"], description=row.get("description"),
                inputs=row["inputs"], params=row["params"], outputs=row["outputs"], judge=row["judge"],
                calls=row["calls"], resources=row["resources"], tools=row["tools"], view=row["view"],
                version=row["version"], retry=row["retry"])
            for row in rows
        }
    return _TABLE
