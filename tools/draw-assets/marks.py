"""The word mark ("logo.png") and the application icon ("icon.png")."""
from PIL import Image, ImageChops, ImageDraw, ImageFilter

from common import bleed_transparent, font

SLANT = 0.24  # horizontal shift per unit of height: about 13.5 degrees


def text_mask(text, size, tracking=0.0, stretch=1.0):
    """The ink of one line of bold text, cropped to its letters. `tracking` is extra space between
    letters as a share of the size; `stretch` widens the letters."""
    size = int(round(size))
    f = font(size)
    advances = [f.getlength(ch) for ch in text]
    width = int(sum(advances) + tracking * size * (len(text) - 1) + size)
    ascent, descent = f.getmetrics()
    mask = Image.new("L", (width, ascent + descent + size // 2), 0)
    d = ImageDraw.Draw(mask)
    x = size * 0.25
    for ch, adv in zip(text, advances):
        d.text((x, ascent + size // 4), ch, font=f, fill=255, anchor="ls")
        x += adv + tracking * size
    mask = mask.crop(mask.getbbox())
    if stretch != 1.0:
        mask = mask.resize((int(mask.width * stretch), mask.height), Image.LANCZOS)
    return mask


def shear(mask, slant):
    """Slants a mask to the right: the top moves right by `slant` times the height."""
    extra = int(mask.height * slant) + 2
    out_size = (mask.width + extra, mask.height)
    # The affine map takes an output pixel to the input pixel it shows.
    return mask.transform(out_size, Image.AFFINE, (1, slant, -slant * mask.height, 0, 1, 0),
                          resample=Image.BICUBIC)


def fit_into(mask, size, margin):
    """Scales a mask uniformly to fit inside `size` less the margins and centres it there."""
    w, h = size
    k = min((w - 2 * margin[0]) / mask.width, (h - 2 * margin[1]) / mask.height)
    scaled = mask.resize((max(1, round(mask.width * k)), max(1, round(mask.height * k))), Image.LANCZOS)
    out = Image.new("L", size, 0)
    out.paste(scaled, ((w - scaled.width) // 2, (h - scaled.height) // 2))
    return out


def word_mark(first, second, size, second_share, gap_share, stretch, tracking2):
    """Two lines: the first large, the second smaller and right-aligned under it, then slanted."""
    line1 = text_mask(first, size, tracking=0.02, stretch=stretch)
    line2 = text_mask(second, size * second_share, tracking=tracking2, stretch=stretch)
    gap = int(size * gap_share)
    w = max(line1.width, line2.width)
    h = line1.height + gap + line2.height
    block = Image.new("L", (w, h), 0)
    block.paste(line1, (w - line1.width, 0))
    block.paste(line2, (w - line2.width, line1.height + gap))
    slanted = shear(block, SLANT)
    return slanted.crop(slanted.getbbox())


def draw_logo(path):
    W, H, S = 817, 170, 4
    mark = word_mark("QUENNICK", "RECEIVER", 400, 0.44, 0.12, 1.12, 0.24)
    alpha = fit_into(mark, (W * S, H * S), (3 * S, 3 * S))
    img = Image.new("RGBA", (W * S, H * S), (0, 0, 0, 0))
    img.putalpha(alpha)  # black letters: colour 0 everywhere, so empty pixels are black too
    img = img.reduce(S)
    assert img.size == (W, H)
    return img


def rounded_square_mask(size, box, radius):
    m = Image.new("L", size, 0)
    ImageDraw.Draw(m).rounded_rectangle(box, radius=radius, fill=255)
    return m


def icon_master():
    """The icon drawn at four times its 256 px size, before it is scaled down."""
    W = 256
    S = 4
    N = W * S
    img = Image.new("RGBA", (N, N), (0, 0, 0, 0))
    outer = (6 * S, 6 * S, (W - 6) * S - 1, (W - 6) * S - 1)
    border = 15 * S
    inner = (outer[0] + border, outer[1] + border, outer[2] - border, outer[3] - border)
    grey = (128, 128, 128, 255)
    # A faint darker rim outside the border and a lighter bevel inside keep it from looking flat.
    ImageDraw.Draw(img).rounded_rectangle(outer, radius=50 * S, fill=(112, 112, 112, 255))
    ImageDraw.Draw(img).rounded_rectangle((outer[0] + 2 * S, outer[1] + 2 * S, outer[2] - 2 * S,
                                           outer[3] - 2 * S), radius=48 * S, fill=grey)
    ImageDraw.Draw(img).rounded_rectangle(inner, radius=(50 - 15) * S, fill=(255, 255, 255, 255))

    # The initials: a large Q over a smaller R, slanted, black, with a grey drop shadow.
    q = shear(text_mask("Q", 300), SLANT)
    q = q.crop(q.getbbox())
    r = shear(text_mask("R", 300), SLANT)
    r = r.crop(r.getbbox())
    q_h = int(114 * S)
    q = q.resize((int(q.width * q_h / q.height), q_h), Image.LANCZOS)
    r_h = int(62 * S)
    r = r.resize((int(r.width * r_h / r.height), r_h), Image.LANCZOS)
    letters = Image.new("L", (N, N), 0)
    gap = 11 * S
    top = (N - (q_h + gap + r_h)) // 2 - 3 * S
    letters.paste(q, ((N - q.width) // 2, top))
    letters.paste(r, ((N - r.width) // 2 + 2 * S, top + q_h + gap))

    window = rounded_square_mask((N, N), inner, (50 - 15) * S)
    shadow = ImageChops.offset(letters, 6 * S, 6 * S).filter(ImageFilter.GaussianBlur(3 * S))
    shadow = ImageChops.multiply(shadow, window)
    img.paste((150, 150, 150, 255), (0, 0), shadow.point(lambda v: int(v * 0.85)))
    img.paste((0, 0, 0, 255), (0, 0), letters)
    return img


def draw_icon(path, size=256, master=None):
    """The icon at `size` px, averaged down from the large drawing (`icon_master()`, drawn here unless
    given); at 256 px it is icon.png."""
    master = master or icon_master()
    if master.width % size == 0:
        img = master.reduce(master.width // size)
    else:
        img = master.resize((size, size), Image.BOX)
    return bleed_transparent(img)
