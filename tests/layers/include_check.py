#!/usr/bin/env python3
"""The include check of the layers: the source tree passes it, and a small tree with an include up a
layer and one across to a module its DEPS do not name fails it, each fault named.

usage: include_check.py SOURCE_ROOT
"""

import os
import subprocess
import sys
import tempfile

MODULES = {
    "src/core/json/CMakeLists.txt": "zu_module(core json SOURCES json.cpp DEPS OpenSSL::Crypto)\n",
    "src/core/text/CMakeLists.txt": "zu_module(core text SOURCES text.cpp DEPS zu_core_json)\n",
    "src/core/media/CMakeLists.txt": "zu_module(core media SOURCES media.cpp)\n",
    "src/runtime/store/CMakeLists.txt": "zu_module(runtime store SOURCES store.cpp DEPS zu_core_text)\n",
}
FILES = {
    "src/core/json/json.cpp": '#include "core/json/json.hpp"\n',
    "src/core/json/json.hpp": "#pragma once\n",
    "src/core/text/text.cpp": '#include "core/json/json.hpp"\n',
    "src/core/media/media.cpp": '#include "runtime/store/store.hpp"\n',  # up a layer
    "src/runtime/store/store.hpp": "#pragma once\n",
    # json through text's DEPS is allowed; media is named by no DEPS of store
    "src/runtime/store/store.cpp": '#include "core/json/json.hpp"\n#include "core/media/media.hpp"\n#include <vector>\n',
    "src/core/media/media.hpp": "#pragma once\n",
}


def run(checker, root):
    return subprocess.run([sys.executable, checker, root], capture_output=True, text=True)


def main():
    source = sys.argv[1]
    checker = os.path.join(source, "scripts", "check-includes")
    tree = run(checker, source)
    ok = tree.returncode == 0
    if not ok:
        print("the source tree fails the check:\n" + tree.stdout + tree.stderr)
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**MODULES, **FILES}.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        small = run(checker, root)
        faults = [line for line in small.stdout.splitlines() if not line.startswith("check-includes:")]
        expected = [
            "src/core/media/media.cpp: runtime/store/store.hpp: runtime is a layer above core",
            "src/runtime/store/store.cpp: core/media/media.hpp: zu_core_media is not among the DEPS of zu_runtime_store",
        ]
        if small.returncode != 1 or sorted(faults) != expected:
            ok = False
            print("the small tree's faults are not named as they should be:", small.returncode, faults, small.stderr)
    print("include_check: ok" if ok else "include_check: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
