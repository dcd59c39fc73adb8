"""Helpers shared by the picture drawers: fonts, deterministic noise, gradients, masks, PNG output."""
import os
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont, ImageMath

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
# fonts-dejavu-core ships the upright regular and bold faces; slanting is done by shearing.
FONT_REGULAR = os.path.join(FONT_DIR, "DejaVuSans.ttf")
FONT_BOLD = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")


def font(size, bold=True):
    return ImageFont.truetype(FONT_BOLD if bold else FONT_REGULAR, int(round(size)))


def random_layer(size, seed):
    """Uniform random grey levels, reproducible from the seed (Pillow's own noise is not seeded)."""
    w, h = size
    return Image.frombytes("L", (w, h), random.Random(seed).randbytes(w * h))


def value_noise(size, cell, seed):
    """Smooth noise whose blobs are about `cell` pixels across; grey levels around 128."""
    w, h = size
    small = random_layer((max(2, w // cell + 3), max(2, h // cell + 3)), seed)
    big = small.resize((small.width * cell, small.height * cell), Image.BICUBIC)
    return big.crop((cell, cell, cell + w, cell + h))


def fractal_noise(size, octaves, seed, contrast=1.0):
    """A sum of value noises: octaves is a list of (cell, weight). The result is stretched around 128 by
    `contrast` (1.0 leaves the full range the octaves make)."""
    out = None
    total = 0.0
    for i, (cell, weight) in enumerate(octaves):
        layer = value_noise(size, cell, seed * 131 + i)
        if out is None:
            out, total = layer, weight
        else:
            total += weight
            out = Image.blend(out, layer, weight / total)
    # Stretch: averaging flattens the spread, so widen it again around the middle grey.
    lo, hi = percentile(out, 0.01), percentile(out, 0.99)
    span = max(1, hi - lo)
    return out.point(lambda v: max(0, min(255, int(128 + (v - (lo + hi) / 2) * 255 / span * contrast))))


def percentile(grey, q):
    hist = grey.histogram()
    target = q * sum(hist)
    acc = 0
    for level, count in enumerate(hist):
        acc += count
        if acc >= target:
            return level
    return 255


def solid(size, colour):
    return Image.new("RGB", size, tuple(int(c) for c in colour))


def textured(size, dark, light, noise):
    """A fill that varies between two colours with a grey noise layer."""
    return Image.composite(solid(size, light), solid(size, dark), noise)


def vgradient(size, stops):
    """A vertical gradient through colour stops [(t, (r, g, b)), ...] with t from 0 (top) to 1 (bottom)."""
    w, h = size
    column = Image.new("RGB", (1, h))
    px = column.load()
    for y in range(h):
        t = y / max(1, h - 1)
        px[0, y] = tuple(int(round(c)) for c in lerp_stops(stops, t))
    return column.resize((w, h), Image.NEAREST)


def hgradient(size, stops):
    return vgradient((size[1], size[0]), stops).transpose(Image.Transpose.ROTATE_90).transpose(
        Image.Transpose.FLIP_TOP_BOTTOM)


def lerp_stops(stops, t):
    if t <= stops[0][0]:
        return stops[0][1]
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            k = (t - t0) / max(1e-9, t1 - t0)
            return tuple(a + (b - a) * k for a, b in zip(c0, c1))
    return stops[-1][1]


def mix(c0, c1, k):
    return tuple(a + (b - a) * k for a, b in zip(c0, c1))


def polygon_mask(size, polygons, blur=0):
    mask = Image.new("L", size, 0)
    d = ImageDraw.Draw(mask)
    for poly in polygons:
        d.polygon([(float(x), float(y)) for x, y in poly], fill=255)
    if blur:
        mask = mask.filter(ImageFilter.GaussianBlur(blur))
    return mask


def paint(canvas, mask, fill, opacity=1.0):
    """Puts `fill` (a colour or an image the canvas's size) on the canvas through the mask."""
    box = mask.getbbox()
    if not box:
        return
    m = mask.crop(box)
    if opacity < 1.0:
        m = m.point(lambda v: int(v * opacity))
    if isinstance(fill, Image.Image):
        part = fill.crop(box)
        if part.mode != canvas.mode:
            part = part.convert(canvas.mode)
    else:
        colour = tuple(int(round(c)) for c in fill)
        if canvas.mode == "RGBA" and len(colour) == 3:
            colour += (255,)
        part = Image.new(canvas.mode, (box[2] - box[0], box[3] - box[1]), colour)
    if canvas.mode == "RGBA":
        layer = Image.new("RGBA", part.size, (0, 0, 0, 0))
        layer.paste(part, (0, 0), m)
        region = canvas.crop(box)
        canvas.paste(Image.alpha_composite(region, layer), box[:2])
    else:
        canvas.paste(part, box[:2], m)


def multiply(canvas_rgb, shade_l, mask=None):
    """Darkens the canvas by a grey layer (255 leaves it, 0 makes it black), optionally through a mask."""
    dark = ImageChops.multiply(canvas_rgb, Image.merge("RGB", (shade_l,) * 3))
    if mask is None:
        return dark
    return Image.composite(dark, canvas_rgb, mask)


def bleed_transparent(img):
    """Gives every fully transparent pixel the colour of the opaque pixels nearest to it, so that a
    picture scaled with bilinear filtering gets no dark fringe from the black of empty pixels."""
    rgba = img.convert("RGBA")
    alpha = rgba.getchannel("A")
    rgb = rgba.convert("RGB")
    premul = Image.composite(rgb, solid(rgb.size, (0, 0, 0)), alpha)
    filled = rgb.copy()
    known = alpha.point(lambda a: 255 if a > 0 else 0)
    for radius in (2, 6, 18, 54, 160):
        p = premul.filter(ImageFilter.GaussianBlur(radius))
        a = alpha.filter(ImageFilter.GaussianBlur(radius))
        channels = []
        for band in p.split():
            channels.append(ImageMath.eval("convert(min((p * 255) / max(a, 1), 255), 'L')", p=band, a=a))
        colour = Image.merge("RGB", channels)
        reach = a.point(lambda v: 255 if v > 0 else 0)
        new = ImageChops.subtract(reach, known)
        filled.paste(colour, (0, 0), new)
        known = ImageChops.lighter(known, reach)
    filled.putalpha(alpha)
    return filled


def save_png(img, path):
    """Writes an 8-bit RGBA, non-interlaced PNG without metadata chunks."""
    img = img.convert("RGBA")
    img.save(path, format="PNG", optimize=True)
