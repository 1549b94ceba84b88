"""A stand-in for the sample's paid calls, so `run --stand-in` spends nothing and needs no key: every
picture asked for is a soft gradient of the asked size, written as PNG with the standard library alone
(on a transparent background, a round tile with clear corners), and every review accepts the picture."""

import struct
import zlib


def _png(width, height, transparent=False):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    channels = 4 if transparent else 3
    shade = [x * 255 // max(width - 1, 1) for x in range(width)]
    full = bytes(v for s in shade for v in (s, 180, 255 - s, 255)[:channels])
    if transparent:
        # A disc filling most of the picture: each row is its clear margins around a span of the gradient.
        clear = bytes(4 * width)
        cx, cy, r = (width - 1) / 2, (height - 1) / 2, 0.45 * min(width, height)
        rows = []
        for y in range(height):
            half = (r * r - (y - cy) ** 2) ** 0.5 if abs(y - cy) < r else -1
            x0, x1 = (max(0, round(cx - half)), min(width, round(cx + half) + 1)) if half >= 0 else (0, 0)
            rows.append(clear[:4 * x0] + full[4 * x0:4 * x1] + clear[4 * x1:])
    else:
        rows = [full] * height
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if transparent else 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")


def answer(call):
    if call.capability == "vision.review":
        return {"files": {}, "data": {"verdict": "accept"}}
    if call.capability != "image.generate":
        return None  # declined: nothing else is stood in for
    request = call.request or {}
    size = str(request.get("size") or "1024x1024")
    width, _, height = size.partition("x")
    picture = _png(int(width), int(height), transparent=request.get("background") == "transparent")
    return {"files": {"image": (picture, "image/png")}, "data": None}
