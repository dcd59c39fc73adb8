"""The wiring picture ("connection-diagram.png"): the receiver on the left, the computer on the right,
the USB cable between them with a plug, an arrow and a caption at each end, and a heading on top, all on
a transparent canvas. Coordinates are those of the finished 1200 x 700 picture; it is drawn three times
larger and reduced."""
import math

from PIL import Image, ImageChops, ImageDraw, ImageFilter

from common import bleed_transparent, font, fractal_noise, hgradient, vgradient

W, H = 1200, 700
S = 3

SLATE = (0x2C, 0x3E, 0x50)
SLATE_LIGHT = (0x4F, 0x66, 0x7E)
ARROW = (0xE6, 0x7E, 0x22)
METAL = (196, 202, 208)
METAL_DARK = (128, 134, 142)

HEADING = "Connect the Receiver to Your Computer"
RECEIVER_CAPTION = "Quennick Receiver"
COMPUTER_CAPTION = "Computer"
PLUG_CAPTIONS = (("Into the receiver", "small micro-USB plug"), ("Into the computer", "large USB-A plug"))


def s(v):
    return v * S


def pts(points):
    return [(s(x), s(y)) for x, y in points]


class Canvas:
    def __init__(self):
        self.img = Image.new("RGBA", (s(W), s(H)), (0, 0, 0, 0))
        self.d = ImageDraw.Draw(self.img)

    def poly(self, points, colour, outline=None, width=1):
        self.d.polygon(pts(points), fill=rgba(colour), outline=rgba(outline) if outline else None,
                       width=s(width) if outline else 0)

    def gradient_poly(self, points, stops, vertical=True):
        """A polygon filled with a gradient across its bounding box."""
        mask = Image.new("L", self.img.size, 0)
        ImageDraw.Draw(mask).polygon(pts(points), fill=255)
        self.fill_mask(mask, stops, vertical)

    def fill_mask(self, mask, stops, vertical=True):
        box = mask.getbbox()
        size = (box[2] - box[0], box[3] - box[1])
        fill = (vgradient if vertical else hgradient)(size, stops).convert("RGBA")
        self.img.paste(fill, box[:2], mask.crop(box))

    def rrect(self, box, radius, colour, outline=None, width=1):
        self.d.rounded_rectangle(pts([box[:2], box[2:]]), radius=s(radius), fill=rgba(colour),
                                 outline=rgba(outline) if outline else None, width=s(width))

    def line(self, points, colour, width):
        self.d.line(pts(points), fill=rgba(colour), width=s(width), joint="curve")

    def ellipse(self, box, colour, outline=None, width=1):
        self.d.ellipse(pts([box[:2], box[2:]]), fill=rgba(colour), outline=rgba(outline) if outline else None,
                       width=s(width))

    def text(self, xy, text, size, colour, bold=True, anchor="mm"):
        self.d.text((s(xy[0]), s(xy[1])), text, font=font(s(size), bold), fill=rgba(colour), anchor=anchor)

    def text_width(self, text, size, bold=True):
        return font(s(size), bold).getlength(text) / S

    def shadow(self, box, opacity, blur):
        """A soft shadow under an object, put beneath what is already drawn."""
        layer = Image.new("L", self.img.size, 0)
        ImageDraw.Draw(layer).ellipse(pts([box[:2], box[2:]]), fill=int(255 * opacity))
        layer = layer.filter(ImageFilter.GaussianBlur(s(blur)))
        under = Image.new("RGBA", self.img.size, (20, 28, 36, 0))
        under.putalpha(layer)
        self.img = Image.alpha_composite(under, self.img)
        self.d = ImageDraw.Draw(self.img)

    def texture(self, points, strength, seed):
        """Fine grain on a surface, so the plastic does not look flat."""
        mask = Image.new("L", self.img.size, 0)
        ImageDraw.Draw(mask).polygon(pts(points), fill=255)
        box = mask.getbbox()
        size = (box[2] - box[0], box[3] - box[1])
        noise = fractal_noise(size, [(s(6), 1.0), (s(2), 0.6)], seed)
        shade = noise.point(lambda p: int(255 - strength * (255 - p)))
        region = self.img.crop(box)
        rgb = ImageChops.multiply(region.convert("RGB"), Image.merge("RGB", (shade,) * 3)).convert("RGBA")
        rgb.putalpha(region.getchannel("A"))
        region.paste(rgb, (0, 0), mask.crop(box))
        self.img.paste(region, box[:2])


def rgba(c):
    c = tuple(int(round(v)) for v in c)
    return c if len(c) == 4 else c + (255,)


def stroke(c, path, colour, width):
    """A smooth round-capped line: discs stamped along the path at sub-pixel spacing."""
    r = s(width) / 2
    fill = rgba(colour)
    for (x0, y0), (x1, y1) in zip(path, path[1:]):
        steps = max(1, int(math.hypot(x1 - x0, y1 - y0) * 2))
        for i in range(steps):
            t = i / steps
            x, y = s(x0 + (x1 - x0) * t), s(y0 + (y1 - y0) * t)
            c.d.ellipse((x - r, y - r, x + r, y + r), fill=fill)


def bezier(p0, p1, p2, p3, n=60):
    out = []
    for i in range(n + 1):
        t = i / n
        a, b, c, d = (1 - t) ** 3, 3 * t * (1 - t) ** 2, 3 * t * t * (1 - t), t ** 3
        out.append((a * p0[0] + b * p1[0] + c * p2[0] + d * p3[0], a * p0[1] + b * p1[1] + c * p2[1] + d * p3[1]))
    return out


# --- parts -------------------------------------------------------------------------------------------

def heading(c):
    size = 32
    w = c.text_width(HEADING, size) + 72
    x0 = 643 - w / 2
    c.rrect((x0, 19, x0 + w, 99), 14, (255, 255, 255), outline=(208, 215, 222), width=2)
    c.text((643, 59), HEADING, size, SLATE)


# The receiver: a box drawn in oblique projection, depth going up and to the right.
RX0, RX1, RY0, RY1 = 91, 345, 350, 545  # front face
DX, DY = 44, -50  # the depth offset


def receiver(c):
    c.shadow((RX0 + 26, RY1 - 18, RX1 + DX, RY1 + 14), 0.45, 6)
    front = [(RX0, RY0), (RX1, RY0), (RX1, RY1), (RX0, RY1)]
    top = [(RX0, RY0), (RX1, RY0), (RX1 + DX, RY0 + DY), (RX0 + DX, RY0 + DY)]
    side = [(RX1, RY0), (RX1 + DX, RY0 + DY), (RX1 + DX, RY1 + DY), (RX1, RY1)]
    c.gradient_poly(front, [(0.0, (46, 47, 52)), (0.15, (30, 31, 35)), (1.0, (14, 14, 16))])
    c.gradient_poly(top, [(0.0, (84, 86, 92)), (1.0, (122, 124, 130))])
    c.gradient_poly(side, [(0.0, (26, 27, 30)), (1.0, (40, 41, 45))], vertical=False)
    for part, seed in ((front, 61), (top, 62), (side, 63)):
        c.texture(part, 0.12, seed)
    # Light catching the edges.
    c.line([(RX0 + 2, RY0), (RX1, RY0)], (130, 132, 138), 2)
    c.line([(RX1, RY0), (RX1 + DX, RY0 + DY)], (110, 112, 118), 2)
    c.line([(RX1, RY0), (RX1, RY1)], (70, 72, 78), 2)
    # Screw-terminal block on top, near the front edge: a green box with four clamps.
    bx0, bx1 = RX0 + 24, RX1 - 40
    fy1 = RY0 - 6
    fy0 = fy1 - 34
    ddx, ddy = 18, -20
    t_front = [(bx0, fy0), (bx1, fy0), (bx1, fy1), (bx0, fy1)]
    t_top = [(bx0, fy0), (bx1, fy0), (bx1 + ddx, fy0 + ddy), (bx0 + ddx, fy0 + ddy)]
    t_side = [(bx1, fy0), (bx1 + ddx, fy0 + ddy), (bx1 + ddx, fy1 + ddy), (bx1, fy1)]
    c.shadow((bx0 - 4, fy1 - 8, bx1 + ddx + 6, fy1 + 6), 0.5, 3)
    c.gradient_poly(t_front, [(0.0, (46, 150, 92)), (1.0, (24, 104, 60))])
    c.gradient_poly(t_top, [(0.0, (84, 186, 124)), (1.0, (58, 162, 100))])
    c.poly(t_side, (22, 92, 54))
    n = 4
    pitch = (bx1 - bx0) / n
    for i in range(n):
        cx = bx0 + pitch * (i + 0.5)
        # The wire entry on the front face and the screw head on top.
        c.rrect((cx - 11, fy0 + 9, cx + 11, fy1 - 6), 2, (10, 30, 18))
        c.rrect((cx - 7, fy0 + 13, cx + 7, fy1 - 10), 1, (150, 156, 160))
        sx, sy = cx + ddx * 0.5, fy0 + ddy * 0.5
        c.ellipse((sx - 11, sy - 7, sx + 11, sy + 7), (120, 126, 132), outline=(70, 74, 80), width=1)
        c.ellipse((sx - 8, sy - 5, sx + 6, sy + 4), (200, 205, 210))
        c.line([(sx - 8, sy + 3), (sx + 8, sy - 3)], (60, 64, 70), 2)
        if i < n - 1:
            c.line([(cx + pitch / 2, fy0), (cx + pitch / 2, fy1)], (20, 86, 50), 1)
    # Name plate and a power LED on the front.
    c.text((RX0 + 22, RY1 - 42), "QUENNICK", 22, (205, 208, 214), anchor="ls")
    c.text((RX0 + 24, RY1 - 20), "RECEIVER", 13, (150, 154, 160), anchor="ls")
    c.ellipse((RX1 - 44, RY1 - 50, RX1 - 32, RY1 - 38), (40, 200, 90), outline=(20, 60, 30), width=1)
    c.ellipse((RX1 - 42, RY1 - 48, RX1 - 38, RY1 - 44), (200, 255, 210))
    c.text((RX1 - 38, RY1 - 22), "PWR", 12, (150, 154, 160))
    # Micro-USB socket in the middle of the right side, drawn in that side's plane: u runs along the
    # depth, v straight up.
    sx, sy = RX1 + DX / 2, (RY0 + RY1) / 2 + DY / 2
    k = DY / DX

    def on_side(u, v):
        return (sx + u, sy + k * u - v)

    def quad(hu, hv):
        return [on_side(-hu, -hv), on_side(hu, -hv), on_side(hu, hv), on_side(-hu, hv)]

    c.poly(quad(14, 11), (58, 60, 66))
    c.poly(quad(11, 7), METAL, outline=(80, 86, 94), width=1)
    c.poly(quad(9, 4.5), (16, 16, 18))
    c.poly([on_side(-6, 0.5), on_side(6, 0.5), on_side(6, -1.5), on_side(-6, -1.5)], (150, 156, 162))
    c.text(((RX0 + RX1) / 2 + 10, RY1 + 36), RECEIVER_CAPTION, 24, SLATE)
    return (sx, sy)


def laptop(c):
    lx0, lx1, ly0, ly1 = 890, 1168, 140, 385  # the lid
    bx0, bx1, by1 = 845, 1195, 470  # the base's front edge
    c.shadow((bx0 + 20, by1 - 6, bx1 - 24, by1 + 26), 0.4, 7)
    # Lid: bezel, screen with a soft reflection and the uploader's window on it.
    c.rrect((lx0, ly0, lx1, ly1 + 6), 12, (78, 84, 94))
    c.rrect((lx0 + 2, ly0 + 2, lx1 - 2, ly1 + 4), 11, (98, 104, 114))
    sx0, sy0, sx1, sy1 = lx0 + 14, ly0 + 14, lx1 - 14, ly1 - 8
    c.gradient_poly([(sx0, sy0), (sx1, sy0), (sx1, sy1), (sx0, sy1)],
                    [(0.0, (24, 52, 104)), (1.0, (14, 30, 66))])
    glare = Image.new("L", c.img.size, 0)
    ImageDraw.Draw(glare).polygon(pts([(sx0 + 120, sy0), (sx0 + 190, sy0), (sx0 + 60, sy1), (sx0 - 10, sy1)]),
                                  fill=26)
    glare = ImageChops.multiply(glare, mask_rect(c.img.size, (sx0, sy0, sx1, sy1)))
    white = Image.new("RGBA", c.img.size, (255, 255, 255, 0))
    white.putalpha(glare)
    c.img = Image.alpha_composite(c.img, white)
    c.d = ImageDraw.Draw(c.img)
    wx0, wy0, wx1, wy1 = sx0 + 50, sy0 + 48, sx1 - 50, sy1 - 46
    c.rrect((wx0, wy0, wx1, wy1), 4, (226, 232, 240))
    c.rrect((wx0, wy0, wx1, wy0 + 14), 4, (63, 81, 181))
    c.rrect((wx0 + 18, wy1 - 40, wx1 - 18, wy1 - 30), 3, (190, 198, 210))
    c.rrect((wx0 + 18, wy1 - 40, wx0 + 18 + (wx1 - wx0 - 36) * 0.62, wy1 - 30), 3, (63, 81, 181))
    for i, width in enumerate((0.7, 0.5, 0.6)):
        c.line([(wx0 + 18, wy0 + 30 + i * 12), (wx0 + 18 + (wx1 - wx0 - 36) * width, wy0 + 30 + i * 12)],
               (150, 160, 176), 3)
    c.ellipse(((lx0 + lx1) / 2 - 3, ly0 + 5, (lx0 + lx1) / 2 + 3, ly0 + 11), (40, 44, 50))
    # Base: the top in perspective with keyboard and touchpad, then its front edge.
    top = [(lx0, ly1), (lx1, ly1), (bx1, by1), (bx0, by1)]
    c.gradient_poly(top, [(0.0, (168, 174, 182)), (1.0, (204, 209, 215))])
    c.texture(top, 0.06, 71)

    def at(u, v):
        """A point on the base's top: u across 0..1, v from the hinge (0) to the front edge (1)."""
        xl = lx0 + (bx0 - lx0) * v
        xr = lx1 + (bx1 - lx1) * v
        return (xl + (xr - xl) * u, ly1 + (by1 - ly1) * v)

    rows, cols = 5, 14
    for r in range(rows):
        v0 = 0.08 + r * 0.11
        v1 = v0 + 0.085
        for col in range(cols):
            u0 = 0.08 + col * (0.84 / cols)
            u1 = u0 + 0.84 / cols - 0.012
            if r == rows - 1 and 4 <= col <= 9:
                if col == 4:
                    c.poly([at(u0, v0), at(0.08 + 10 * 0.84 / cols - 0.012, v0),
                            at(0.08 + 10 * 0.84 / cols - 0.012, v1), at(u0, v1)], (56, 60, 68))
                continue
            c.poly([at(u0, v0), at(u1, v0), at(u1, v1), at(u0, v1)], (56, 60, 68))
    c.poly([at(0.36, 0.66), at(0.64, 0.66), at(0.645, 0.93), at(0.355, 0.93)], (186, 191, 198),
           outline=(150, 156, 164), width=1)
    c.poly([(bx0, by1), (bx1, by1), (bx1 - 4, by1 + 14), (bx0 + 4, by1 + 14)], (132, 138, 146))
    c.line([(bx0 + 2, by1), (bx1 - 2, by1)], (226, 230, 234), 2)
    # USB-A port in the left edge, near the front: a metal rim, the dark slot and its tongue.
    px, py = at(0.0, 0.8)
    c.poly([(px - 3, py - 10), (px + 16, py - 10), (px + 16, py + 4), (px - 3, py + 4)], (112, 118, 126))
    c.poly([(px - 1, py - 8), (px + 14, py - 8), (px + 14, py + 2), (px - 1, py + 2)], (24, 26, 30))
    c.poly([(px + 1, py - 7), (px + 12, py - 7), (px + 12, py - 4), (px + 1, py - 4)], (40, 70, 150))
    c.text(((bx0 + bx1) / 2, by1 + 50), COMPUTER_CAPTION, 24, SLATE)
    return (px - 2, py - 3)


def mask_rect(size, box):
    m = Image.new("L", size, 0)
    ImageDraw.Draw(m).rectangle(pts([box[:2], box[2:]]), fill=255)
    return m


def micro_plug(c, tip_x, y):
    """A micro-USB plug pointing left, its metal tip at tip_x; returns where the cable leaves it."""
    c.poly([(tip_x, y - 5), (tip_x + 16, y - 6), (tip_x + 16, y + 6), (tip_x, y + 5)], METAL,
           outline=METAL_DARK, width=1)
    c.rrect((tip_x + 14, y - 15, tip_x + 74, y + 15), 6, SLATE)
    c.rrect((tip_x + 16, y - 13, tip_x + 72, y - 6), 4, SLATE_LIGHT)
    c.poly([(tip_x + 74, y - 11), (tip_x + 92, y - 7), (tip_x + 92, y + 7), (tip_x + 74, y + 11)], SLATE)
    return (tip_x + 92, y)


def usb_a_plug(c, tip_x, y):
    """A USB-A plug pointing right, its metal shell ending at tip_x; returns where the cable leaves it."""
    c.poly([(tip_x - 34, y - 13), (tip_x, y - 13), (tip_x, y + 13), (tip_x - 34, y + 13)], METAL,
           outline=METAL_DARK, width=1)
    for dx in (-24, -12):
        c.poly([(tip_x + dx, y - 7), (tip_x + dx + 6, y - 7), (tip_x + dx + 6, y - 2), (tip_x + dx, y - 2)],
               (60, 64, 70))
    c.rrect((tip_x - 96, y - 19, tip_x - 32, y + 19), 7, SLATE)
    c.rrect((tip_x - 94, y - 17, tip_x - 34, y - 9), 4, SLATE_LIGHT)
    c.poly([(tip_x - 96, y - 12), (tip_x - 114, y - 7), (tip_x - 114, y + 7), (tip_x - 96, y + 12)], SLATE)
    return (tip_x - 114, y)


def arrow(c, x0, x1, y):
    """A thick arrow from x0 to x1 along y, its head at x1."""
    head = 22 if x1 > x0 else -22
    c.line([(x0, y), (x1 - head, y)], ARROW, 9)
    c.poly([(x1, y), (x1 - head, y - 15), (x1 - head, y + 15)], ARROW)


def caption_box(c, cx, y0, lines):
    title, detail = lines
    w = max(c.text_width(title, 22), c.text_width(detail, 18, bold=False)) + 36
    c.rrect((cx - w / 2 + 3, y0 + 4, cx + w / 2 + 3, y0 + 72), 10, (0, 0, 0, 40))
    c.rrect((cx - w / 2, y0, cx + w / 2, y0 + 68), 10, (255, 255, 255), outline=SLATE, width=2)
    c.text((cx, y0 + 24), title, 22, SLATE)
    c.text((cx, y0 + 49), detail, 18, SLATE, bold=False)


def draw_diagram(path):
    c = Canvas()
    heading(c)
    socket = receiver(c)
    port = laptop(c)
    # The cable, sagging between the two plugs.
    a = micro_plug(c, socket[0] + 34, socket[1])
    b = usb_a_plug(c, port[0] - 22, port[1])
    low = 610
    mid_x = (a[0] + b[0]) / 2
    path_pts = bezier(a, (a[0] + 70, a[1]), (mid_x - 60, low), (mid_x, low)) + \
        bezier((mid_x, low), (mid_x + 60, low), (b[0] - 70, b[1]), b)[1:]
    stroke(c, path_pts, SLATE, 12)
    # A highlight along one side of the cable (the upper side where it runs across), so it reads as round.
    lit = []
    for (x0, y0), (x1, y1) in zip(path_pts, path_pts[1:]):
        nx, ny = y1 - y0, -(x1 - x0)
        n = math.hypot(nx, ny)
        if n == 0:
            continue
        lit.append((x0 + 3 * nx / n, y0 + 3 * ny / n))
    stroke(c, lit[6:-6], SLATE_LIGHT, 3)
    # Arrows showing which way each plug goes in, and what each end is for.
    arrow(c, socket[0] + 128, socket[0] + 40, socket[1] - 44)
    arrow(c, port[0] - 130, port[0] - 26, port[1] - 48)
    caption_box(c, 478, 226, PLUG_CAPTIONS[0])
    caption_box(c, 752, 300, PLUG_CAPTIONS[1])
    img = c.img.reduce(S)
    return bleed_transparent(img)
