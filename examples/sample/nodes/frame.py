"""A project node of the sample: a picture framed in a border of its own colour."""

from velto import node


@node(
    name="frame",
    inputs={"image": "image"},
    outputs={"image": "image/png"},
    params={
        "border": {"type": "integer", "minimum": 0, "maximum": 256, "default": 24},
        "colour": {"type": "string", "default": "#f4efe6"},
    },
)
def frame(ctx, image, border, colour):
    """Puts a plain border around a picture."""
    from PIL import Image, ImageOps  # only a run needs it; describing the node does not

    with Image.open(image.path) as picture:
        framed = ImageOps.expand(picture.convert("RGB"), border=border, fill=colour)
    out = ctx.path("framed.png")
    framed.save(out)
    return {"image": out}
