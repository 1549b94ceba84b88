#pragma once
// Node hosts that misbehave on purpose: a Python script behind an executable wrapper, used where the
// engine expects an interpreter (as VELTO_ZU_PYTHON would be). The wrapper hands a "-c" probe through
// to the real Python of the tests' virtual environment and runs the script for anything else, so a
// scripted host passes the interpreter probe like a real one. The script starts with a few helpers:
// read_message() (None at the end of input), send(obj), write_raw(bytes), answer(msg, result),
// fail(msg, code, message, data=None) and init_result(protocol, sdk).

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "../../core/temp_tree.hpp"

namespace zu::runtime::testing {

inline constexpr std::string_view kVenvPython = ZU_PYTHON_VENV "/bin/python";

inline constexpr std::string_view kScriptPrelude = R"(import json, os, sys, time
_in = sys.stdin.buffer
_out = sys.stdout.buffer

def read_message():
    length = None
    while True:
        line = _in.readline()
        if not line:
            return None
        if line == b"\r\n":
            break
        name, _, value = line.decode("ascii").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return json.loads(_in.read(length))

def write_raw(data):
    _out.write(data)
    _out.flush()

def send(obj):
    body = json.dumps(obj).encode()
    write_raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)

def answer(msg, result):
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})

def fail(msg, code, message, data=None):
    error = {"code": code, "message": message}
    if data is not None:
        error["data"] = data
    send({"jsonrpc": "2.0", "id": msg["id"], "error": error})

def init_result(protocol="zu-node-protocol-v1", sdk="0.5.0"):
    return {"protocol": protocol, "host": {"language": "python", "version": "3.11", "sdk_version": sdk}}

)";

// Writes the script and its wrapper into `tree` under `name` and returns the wrapper's path.
inline std::filesystem::path scripted_python(const core::testing::TempTree& tree, std::string_view name,
                                             std::string_view script) {
  std::filesystem::path body = tree.write(std::string(name) + "/host.py", std::string(kScriptPrelude) + std::string(script));
  std::filesystem::path wrapper = tree.write(
      std::string(name) + "/python",
      "#!/bin/sh\nif [ \"$1\" = -c ]; then exec '" + std::string(kVenvPython) + "' \"$@\"; fi\nexec '" +
          std::string(kVenvPython) + "' '" + body.string() + "'\n");
  ::chmod(wrapper.c_str(), 0755);
  return wrapper;
}

}  // namespace zu::runtime::testing
