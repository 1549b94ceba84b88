"""Content-Length frames and strict JSON, the node protocol's two layers below JSON-RPC."""

import json
import math
import re

MAX_HEADER_LINE = 8192
_BODY_CHUNK = 1 << 20


class RpcError(Exception):
    """An error answer to one request: its code, message and optional data."""

    def __init__(self, code, message, data=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.data = data


class FrameError(Exception):
    """A frame header that cannot be read: the stream cannot be followed any further."""


def read_frame(stream):
    """One frame's body from a buffered binary stream; None at the end of the stream."""
    begun = False
    length = None
    while True:
        line = stream.readline(MAX_HEADER_LINE)
        if not line:
            if not begun:
                return None
            raise FrameError("the stream ended inside a frame header")
        begun = True
        if not line.endswith(b"\n"):
            if len(line) < MAX_HEADER_LINE:
                raise FrameError("the stream ended inside a frame header")
            raise FrameError("a frame header line is longer than 8 KiB")
        if len(line) < 2 or line[-2:-1] != b"\r":
            raise FrameError("a frame header line does not end with \\r\\n")
        if line == b"\r\n":
            if length is None:
                raise FrameError("a frame has no Content-Length")
            break
        text = line[:-2]
        if not text.isascii():
            raise FrameError("a frame header line is not ASCII text")
        name, colon, value = text.partition(b":")
        if not colon:
            raise FrameError("a frame header line has no colon: " + json.dumps(text.decode("ascii")))
        if name.strip().lower() != b"content-length":
            continue
        if length is not None:
            raise FrameError("a frame has more than one Content-Length")
        value = value.strip(b" \t")
        if not value or not value.isdigit():
            raise FrameError("a frame's Content-Length is not a number: " + json.dumps(value.decode("ascii")))
        length = int(value)
    # Read in chunks so that an absurd length costs only the bytes that really arrive.
    body = bytearray()
    while len(body) < length:
        chunk = stream.read(min(length - len(body), _BODY_CHUNK))
        if not chunk:
            raise FrameError(f"the stream ended after {len(body)} of a frame's {length} bytes")
        body += chunk
    return bytes(body)


def encode_frame(message):
    """The frame of one message: compact UTF-8 JSON after its Content-Length header."""
    body = json.dumps(message, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


class JsonError(ValueError):
    pass


def _pairs(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise JsonError(f"the object names {key!r} twice")
        obj[key] = value
    return obj


def _constant(name):
    raise JsonError(f"{name} is not a JSON number")


def _float(text):
    value = float(text)
    if not math.isfinite(value):
        raise JsonError(f"{text} is out of range")
    return value


_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89abcdefABCDEF]")


def _check_surrogates(value):
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, str):
            try:
                v.encode("utf-8")
            except UnicodeEncodeError:
                raise JsonError("a text holds a lone surrogate") from None
        elif isinstance(v, dict):
            stack.extend(v.keys())
            stack.extend(v.values())
        elif isinstance(v, list):
            stack.extend(v)


def parse_strict(data):
    """Parses I-JSON: UTF-8, no repeated member names, finite numbers, no lone surrogates."""
    if isinstance(data, (bytes, bytearray)):
        try:
            text = bytes(data).decode("utf-8")
        except UnicodeDecodeError:
            raise JsonError("it is not UTF-8") from None
    else:
        text = data
    try:
        value = json.loads(text, object_pairs_hook=_pairs, parse_constant=_constant, parse_float=_float)
    except JsonError:
        raise
    except ValueError as e:
        raise JsonError(str(e)) from None
    if _SURROGATE_ESCAPE.search(text):
        _check_surrogates(value)
    return value


def salvage_id(data):
    """The id of a message that the strict reader refused, when one can still be told."""
    try:
        value = json.loads(bytes(data).decode("utf-8", errors="replace"))
    except ValueError:
        return None
    if not isinstance(value, dict) or "method" not in value:
        return None
    rid = value.get("id")
    if isinstance(rid, bool) or not isinstance(rid, (int, str)):
        return None
    return rid
