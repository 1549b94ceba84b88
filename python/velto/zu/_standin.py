"""Serving stand_in.answer: the user's function answers one paid call or declines it."""

import base64
import os
import sys
import traceback

from velto._api import Answer, CallFailed, File, Refused, StandInCall
from velto.zu._wire import RpcError


def _file_wire(name, value):
    kind = None
    if isinstance(value, tuple) and len(value) == 2:
        value, kind = value
    if isinstance(value, File):
        kind = kind or value.kind
        value = value.read_bytes()
    elif isinstance(value, (str, os.PathLike)):
        path = os.fspath(value)
        if kind is None:
            from velto.zu._media import media_type_for_path
            guessed = media_type_for_path(path)
            kind = guessed if guessed != "file" else None
        with open(path, "rb") as f:
            value = f.read()
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"the stand-in's file {name} is bytes, (bytes, kind), a path or a File, "
                        f"not {type(value).__name__}")
    wire = {"base64": base64.b64encode(bytes(value)).decode("ascii")}
    if kind is not None:
        wire["kind"] = kind
    return wire


def answer(fn, job, params):
    if job.cancel.is_set():
        raise RpcError(-32002, "the call was cancelled")
    try:
        given = fn(StandInCall(params, job.cancel))
        if given is None:
            return {"decline": True}
        if isinstance(given, dict):
            given = Answer(given.get("files"), given.get("data"))
        if not isinstance(given, Answer):
            raise TypeError(f"a stand-in returns an Answer, a dict or None, not {type(given).__name__}")
        return {"files": {str(n): _file_wire(n, v) for n, v in given.files.items()}, "data": given.data}
    except Refused as e:
        raise RpcError(-32015, str(e) or "the stand-in refused the call") from None
    except CallFailed as e:
        raise RpcError(-32016, str(e) or "the stand-in's call failed") from None
    except Exception as e:
        traceback.print_exc(file=sys.stderr)
        text = f"{type(e).__name__}: {e}" if str(e) else type(e).__name__
        raise RpcError(-32001, text, {"exception": type(e).__name__, "traceback": traceback.format_exc()}) from None
