"""A stand-in for the sample's paid calls: every picture asked for is a soft gradient of the asked size,
written as PNG with the standard library alone, so `run --stand-in` spends nothing and needs no key."""

import struct
import zlib


def _png(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    row = bytes(v for x in range(width) for v in (x * 255 // max(width - 1, 1), 180, 255 - x * 255 // max(width - 1, 1)))
    raw = b"".join(b"\x00" + row for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")


def answer(call):
    if call.capability != "image.generate":
        return None  # declined: only pictures are stood in for
    size = str((call.request or {}).get("size") or "1024x1024")
    width, _, height = size.partition("x")
    return {"files": {"image": (_png(int(width), int(height)), "image/png")}, "data": None}
