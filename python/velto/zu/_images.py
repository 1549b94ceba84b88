"""The picture bodies of the built-in catalog, on Pillow."""

import json
import math

from velto._api import File, NodeFailure, Output, Result
from velto.zu._files import write_whole

# Largest side a body makes; beyond it a picture costs gigabytes of memory.
MAX_SIDE = 16384
# An alpha below this counts as transparent: generated cut-outs keep a little noise at their edges.
TRANSPARENT_BELOW = 16


def _json_text(value):
    try:
        return json.dumps(value.to_ref() if isinstance(value, File) else value, ensure_ascii=False)
    except (TypeError, ValueError):
        return repr(value)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def whole(name, value, *, required=False, minimum=1, maximum=MAX_SIDE):
    """A whole-number param, or None when it is optional and not given."""
    if value is None:
        if required:
            raise NodeFailure(f"param {name} is required: a whole number from {minimum} to {maximum}")
        return None
    if not _is_number(value) or value != int(value) or not minimum <= value <= maximum:
        raise NodeFailure(f"param {name} is a whole number from {minimum} to {maximum}, not {_json_text(value)}")
    return int(value)


def open_picture(image, label="image"):
    """The input picture, read whole, in a mode every body can work on."""
    from PIL import Image
    if image is None:
        raise NodeFailure(f"input {label} is missing")
    if not isinstance(image, File):
        raise NodeFailure(f"input {label} is one picture, not {type(image).__name__}")
    try:
        with Image.open(image.path) as opened:
            opened.load()
            picture = opened.copy() if opened.mode in ("RGB", "RGBA", "L", "LA") else _working(opened)
    except (OSError, ValueError, SyntaxError, Image.DecompressionBombError) as e:
        # Pillow names the store's copy; the user knows the file by its name.
        reason = str(e).replace(repr(str(image.path)), repr(image.name)).replace(str(image.path), image.name)
        raise NodeFailure(f"input {label}: the picture cannot be read ({reason})") from None
    return picture


def _working(picture):
    alpha = picture.mode in ("PA", "RGBa", "La") or picture.mode.endswith("A") or "transparency" in picture.info
    if picture.mode == "1":
        return picture.convert("L")
    if picture.mode.startswith("I") and not alpha:
        # 16-bit grey: scaled down to 8 bits rather than clipped to white
        return picture.convert("I").point(lambda v: v * (1 / 257)).convert("L")
    if picture.mode == "F":
        return picture.convert("L")
    return picture.convert("RGBA" if alpha else "RGB")


def has_alpha(picture):
    return picture.mode in ("RGBA", "LA")


def save_png(ctx, picture, name="image.png"):
    """Writes the picture into the work folder whole, then names it as the output."""
    target = ctx.path(name)
    write_whole(target, lambda partial: picture.save(partial, format="PNG"))
    return Output(target, "image/png")


def _size_text(width, height):
    return f"{width}×{height}"


# --- judges -------------------------------------------------------------------------------

_CORNERS = ("top left", "top right", "bottom left", "bottom right")


def check_alpha(ctx, image, expect):
    if expect not in ("transparent", "opaque"):
        raise NodeFailure(f'param expect is "transparent" or "opaque", not {_json_text(expect)}')
    picture = open_picture(image)
    width, height = picture.size
    if not has_alpha(picture):
        if expect == "opaque":
            return _verdict(True, "the picture has no alpha channel, so it is opaque everywhere")
        return _verdict(False, "the picture has no alpha channel, so it is opaque everywhere")
    alpha = picture.getchannel("A")
    histogram = alpha.histogram()
    if expect == "opaque":
        see_through = sum(histogram[:255])
        if see_through == 0:
            return _verdict(True, "the picture is opaque everywhere")
        return _verdict(False, f"the picture is transparent in {see_through} of its {width * height} pixels")
    if sum(histogram[TRANSPARENT_BELOW:]) == 0:
        return _verdict(False, "the picture is transparent everywhere")
    corners = [(0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1)]
    opaque = [name for name, at in zip(_CORNERS, corners) if alpha.getpixel(at) >= TRANSPARENT_BELOW]
    if not opaque:
        return _verdict(True, "the picture is transparent at its corners")
    if len(opaque) == 4:
        return _verdict(False, "the picture is opaque at its corners")
    named = opaque[0] if len(opaque) == 1 else ", ".join(opaque[:-1]) + " and " + opaque[-1]
    return _verdict(False, f"the picture is opaque at its {named} corner" + ("s" if len(opaque) > 1 else ""))


def check_size(ctx, image, width, height):
    want_w = whole("width", width)
    want_h = whole("height", height)
    if want_w is None and want_h is None:
        raise NodeFailure("check_size needs the param width, height or both")
    picture = open_picture(image)
    got_w, got_h = picture.size
    if want_w is not None and want_h is not None:
        asked = _size_text(want_w, want_h)
    elif want_w is not None:
        asked = f"width {want_w}"
    else:
        asked = f"height {want_h}"
    ok = (want_w is None or got_w == want_w) and (want_h is None or got_h == want_h)
    reason = f"{_size_text(got_w, got_h)}, as asked" if ok else f"{_size_text(got_w, got_h)}, asked {asked}"
    return _verdict(ok, reason, width=got_w, height=got_h)


def _verdict(accept, reason, **facts):
    return Result({}, facts={"verdict": "accept" if accept else "reject", "reason": reason, **facts})


# --- transforms ---------------------------------------------------------------------------

def resize(ctx, image, longest_side, width, height):
    from PIL import Image
    side = whole("longest_side", longest_side)
    want_w = whole("width", width)
    want_h = whole("height", height)
    if side is not None and (want_w is not None or want_h is not None):
        raise NodeFailure("resize takes the param longest_side, or width and height, not both")
    if side is None and want_w is None and want_h is None:
        raise NodeFailure("resize needs the param longest_side, width or height")
    picture = open_picture(image)
    w, h = picture.size
    if side is not None:
        scale = side / max(w, h)
        size = (max(1, round(w * scale)), max(1, round(h * scale)))
    elif want_w is not None and want_h is not None:
        size = (want_w, want_h)
    elif want_w is not None:
        size = (want_w, max(1, round(h * want_w / w)))
    else:
        size = (max(1, round(w * want_h / h)), want_h)
    if max(size) > MAX_SIDE:
        raise NodeFailure(f"resize would make a picture of {_size_text(*size)}, larger than {MAX_SIDE} a side")
    if size != picture.size:
        picture = picture.resize(size, Image.Resampling.LANCZOS)
    return {"image": save_png(ctx, picture)}


def _fraction_box(name, value):
    if (not isinstance(value, (list, tuple)) or len(value) != 4
            or not all(_is_number(v) and 0 <= v <= 1 for v in value)):
        raise NodeFailure(f"param {name} is [x0, y0, x1, y1] with each from 0 to 1, not {_json_text(value)}")
    x0, y0, x1, y1 = (float(v) for v in value)
    if not (x0 < x1 and y0 < y1):
        raise NodeFailure(f"param {name} is inverted or empty: {_json_text(value)} needs x0 < x1 and y0 < y1")
    return x0, y0, x1, y1


def _region_box(region):
    """The box around every place the region's marks name, in fractions of the picture."""
    if not isinstance(region, File):
        raise NodeFailure(f"input region is one annotations file, not {type(region).__name__}")
    try:
        document = region.read_json()
    except (OSError, ValueError) as e:
        raise NodeFailure(f"input region is not an annotations document: {e}") from None
    marks = document.get("annotations") if isinstance(document, dict) else document
    if not isinstance(marks, list):
        raise NodeFailure("input region is not an annotations document: it has no list of annotations")
    xs, ys = [], []

    def take(pair):
        if not (isinstance(pair, (list, tuple)) and len(pair) == 2 and all(_is_number(v) for v in pair)):
            raise NodeFailure(f"input region: {_json_text(pair)} is not an [x, y] place")
        xs.append(float(pair[0]))
        ys.append(float(pair[1]))

    for mark in marks:
        if not isinstance(mark, dict):
            raise NodeFailure(f"input region: {_json_text(mark)} is not a mark")
        if mark.get("at") is not None:
            take(mark["at"])
        for pair in mark.get("points") or ():
            take(pair)
        if mark.get("box") is not None:
            box = mark["box"]
            if not (isinstance(box, list) and len(box) == 4):
                raise NodeFailure(f"input region: {_json_text(box)} is not a box [x0, y0, x1, y1]")
            take(box[:2])
            take(box[2:])
    if not xs:
        raise NodeFailure("input region holds no mark with a place")
    if not all(0 <= v <= 1 for v in xs + ys):
        raise NodeFailure("input region: a mark lies outside the picture (places are fractions from 0 to 1)")
    x0, y0, x1, y1 = min(xs), min(ys), max(xs), max(ys)
    if not (x0 < x1 and y0 < y1):
        raise NodeFailure("input region's marks span no area to cut out")
    return x0, y0, x1, y1


def crop(ctx, image, region, box, padding):
    if region is not None:
        x0, y0, x1, y1 = _region_box(region)
    elif box is not None:
        x0, y0, x1, y1 = _fraction_box("box", box)
    else:
        raise NodeFailure("crop needs the param box or the input region")
    if not _is_number(padding) or padding < 0:
        raise NodeFailure(f"param padding is a number of at least 0, not {_json_text(padding)}")
    picture = open_picture(image)
    w, h = picture.size
    pad_x, pad_y = (x1 - x0) * padding, (y1 - y0) * padding
    # The box's edges in pixels, outward; a hair of slack so that 0.85 × 20 stays 17, not 18.
    left = max(0, math.floor((x0 - pad_x) * w + 1e-9))
    top = max(0, math.floor((y0 - pad_y) * h + 1e-9))
    right = min(w, math.ceil((x1 + pad_x) * w - 1e-9))
    bottom = min(h, math.ceil((y1 + pad_y) * h - 1e-9))
    right, bottom = max(right, left + 1), max(bottom, top + 1)
    return Result({"image": save_png(ctx, picture.crop((left, top, right, bottom)))},
                  facts={"box": [left, top, right, bottom]})


def pad(ctx, image, width, height):
    from PIL import Image
    canvas_w = whole("width", width, required=True)
    canvas_h = whole("height", height, required=True)
    picture = open_picture(image)
    w, h = picture.size
    if w > canvas_w or h > canvas_h:
        raise NodeFailure(f"the picture is {_size_text(w, h)}, larger than the {_size_text(canvas_w, canvas_h)} "
                          "canvas; resize it first")
    canvas = Image.new("RGBA", (canvas_w, canvas_h), (0, 0, 0, 0))
    canvas.paste(picture.convert("RGBA"), ((canvas_w - w) // 2, (canvas_h - h) // 2))
    return {"image": save_png(ctx, canvas)}


def mirror_repeat(ctx, image, axis):
    from PIL import Image, ImageOps
    if axis not in ("x", "y", "xy"):
        raise NodeFailure(f'param axis is "x", "y" or "xy", not {_json_text(axis)}')
    picture = open_picture(image)
    w, h = picture.size
    across = 2 if "x" in axis else 1
    down = 2 if "y" in axis else 1
    if max(w * across, h * down) > MAX_SIDE:
        raise NodeFailure(f"mirror_repeat would make a picture larger than {MAX_SIDE} a side")
    out = Image.new(picture.mode, (w * across, h * down))
    out.paste(picture, (0, 0))
    if across == 2:
        out.paste(ImageOps.mirror(picture), (w, 0))
    if down == 2:
        flipped = ImageOps.flip(picture)
        out.paste(flipped, (0, h))
        if across == 2:
            out.paste(ImageOps.mirror(flipped), (w, h))
    return {"image": save_png(ctx, out)}
