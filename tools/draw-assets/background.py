"""The background photograph ("background.png"): a railway scene washed out towards white.

The scene is built in three dimensions (metres, a camera 1.7 m above the ground looking along the
line) and projected, so the track, the sleepers, the locomotive and the people share one perspective.
It is drawn at twice the size and reduced, given film grain and a soft vignette, and at the end it is
washed out: the brightness (Rec. 601 luma, 0.299 R + 0.587 G + 0.114 B) of every pixel goes through a
curve into 200..255 that sends the median to just under 208, and the colour around it is kept, scaled
down, so the hi-vis orange and the sky still read as colours.
"""
import math
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter

from common import (fractal_noise, hgradient, mix, paint, polygon_mask, random_layer, solid, textured,
                    vgradient)

W, H = 1200, 846
S = 2  # drawn at twice the size and reduced: smooth edges without blur
CW, CH = W * S, H * S
CX, CY = 560 * S, 392 * S  # the principal point; CY is the horizon
F = 950 * S  # focal length in pixels
EYE = 1.7  # the camera's height above the ground, metres
HAZE = (214, 222, 228)  # the colour the distance fades into

TRACK1 = -3.6  # centre line of the track the locomotive stands on
TRACK2 = -8.6
GAUGE = 1.435

# The washed-out picture: every channel, and so the luma, in LOW..HIGH; the median luma at MEDIAN.
LOW, HIGH = 200, 255
MEDIAN = 206.6
TOP = 252.0  # the brightest input maps here, a little under white
CHROMA = 0.42  # how much of a pixel's colour (its distance from grey) is kept
LIFT = 24.0  # how far a vivid dark pixel may be lightened to keep its colour
VIVID = 110  # the spread between a pixel's channels from which it counts as vivid (hi-vis, lamps)


def P(x, y, z):
    """Projects a point (x right, y up, z ahead of the camera) onto the canvas."""
    return (CX + F * x / z, CY - F * (y - EYE) / z)


def proj(points):
    return [P(*p) for p in points]


def haze(colour, z, strength=1.0):
    """Aerial perspective: the farther, the nearer the haze colour."""
    k = (1 - math.exp(-z / 260.0)) * strength
    return mix(colour, HAZE, min(1.0, k))


def shape(canvas, polys, fill, blur=0, opacity=1.0):
    paint(canvas, polygon_mask(canvas.size, polys, blur), fill, opacity)


# --- textures on the ground plane ---------------------------------------------------------------------

def ground_noise(seed, size_m, upright_m=0.0, contrast=1.0):
    """Grey noise (around 128) for the ground below the horizon, canvas-sized: blobs about size_m metres
    across that shrink with the distance as the ground's own texture would. upright_m makes them taller,
    for things that stand up from the ground (grass blades). Drawn in bands, each band's blobs sized for
    its distance, the bands cross-faded into each other."""
    rng = random.Random(seed)
    out = Image.new("L", (CW, CH), 128)
    v = CY + 1
    while v < CH:
        dv = v - CY
        band = max(2, int(dv * 0.07))
        overlap = band // 2 if v > CY + 1 else 0
        cw = size_m * dv / EYE
        ch = size_m * dv * dv / (F * EYE) + upright_m * dv / EYE
        cwi, chi = max(1, round(cw)), max(1, round(ch))
        rows = band + overlap
        nx, ny = CW // cwi + 3, rows // chi + 3
        small = Image.frombytes("L", (nx, ny), rng.randbytes(nx * ny))
        layer = small.resize((nx * cwi, ny * chi), Image.BICUBIC).crop((cwi, chi, cwi + CW, chi + rows))
        # Blobs smaller than a pixel average out into a flat tone.
        k = contrast * min(1.0, cw) * min(1.0, ch) ** 0.5
        layer = layer.point(lambda p, k=k: max(0, min(255, int(128 + (p - 128) * k))))
        mask = Image.new("L", (CW, rows), 255)
        if overlap:
            ramp = vgradient((1, overlap), [(0.0, (0,) * 3), (1.0, (255,) * 3)]).convert("L")
            mask.paste(ramp.resize((CW, overlap)), (0, 0))
        out.paste(layer, (0, v - overlap), mask)
        v += band
    return out


def texture_region(img, mask, noise, strength):
    """Darkens the canvas through the mask where the noise is dark: strength 0.2 lets the darkest noise
    take a fifth of the brightness away."""
    shade = noise.point(lambda p: int(255 - strength * (255 - p)))
    darker = ImageChops.multiply(img, Image.merge("RGB", (shade,) * 3))
    img.paste(darker, (0, 0), mask)


# --- sky, distance, ground ---------------------------------------------------------------------------

def draw_sky(img):
    sky = vgradient((CW, CY + 40 * S), [(0.0, (132, 174, 218)), (0.45, (170, 202, 230)),
                                        (0.85, (208, 220, 230)), (1.0, HAZE)])
    img.paste(sky, (0, 0))
    # Clouds: soft fractal blobs, thinner towards the horizon, with greyer undersides.
    n = fractal_noise((CW, CY), [(420, 1.0), (160, 0.55), (60, 0.3), (22, 0.15)], seed=11)
    fade = vgradient((1, CY), [(0.0, (255,) * 3), (0.7, (170,) * 3), (1.0, (60,) * 3)]).convert("L")
    fade = fade.resize((CW, CY))
    dens = n.point(lambda v: max(0, min(255, (v - 120) * 3)))
    dens = ImageChops.multiply(dens, fade)
    under = ImageChops.offset(dens, 0, -14 * S).filter(ImageFilter.GaussianBlur(10 * S))
    shade = ImageChops.subtract(dens, under).point(lambda v: min(255, v * 2))
    clouds = Image.new("RGB", (CW, CY), (248, 249, 251))
    img.paste(clouds, (0, 0), dens.filter(ImageFilter.GaussianBlur(3 * S)))
    img.paste(solid((CW, CY), (180, 192, 206)), (0, 0), shade.point(lambda v: v // 3))


def tree(d, x, y0, h, colour, rng):
    """A rounded tree crown of a few overlapping blobs, lit from the right."""
    w = h * rng.uniform(0.55, 0.95)
    dark = tuple(int(c) for c in mix(colour, (40, 55, 40), 0.25))
    light = tuple(int(c) for c in mix(colour, (190, 200, 160), 0.18))
    for _ in range(5):
        bx = x + rng.uniform(-0.3, 0.3) * w
        by = y0 - h * rng.uniform(0.45, 0.75)
        r = w * rng.uniform(0.3, 0.45)
        d.ellipse((bx - r, by - r, bx + r, by + r), fill=dark)
    for _ in range(3):
        bx = x + rng.uniform(0.0, 0.3) * w
        by = y0 - h * rng.uniform(0.6, 0.8)
        r = w * rng.uniform(0.18, 0.28)
        d.ellipse((bx - r, by - r, bx + r, by + r), fill=light)
    d.rectangle((x - w * 0.04, y0 - h * 0.3, x + w * 0.04, y0), fill=dark)


def draw_distance(img, rng):
    # Two ridges of low hills, then a line of trees along the horizon.
    for base, amp, colour, seed in ((34, 26, (166, 182, 196), 1), (18, 16, (148, 164, 168), 2)):
        r = random.Random(seed)
        phases = [r.uniform(0, 6.28) for _ in range(4)]
        pts = [(0, CY + 4 * S)]
        for x in range(0, CW + 20, 10):
            t = x / CW
            y = (base + amp * (0.5 * math.sin(6 * t + phases[0]) + 0.3 * math.sin(13 * t + phases[1])
                               + 0.2 * math.sin(29 * t + phases[2]))) * S
            pts.append((x, CY - y))
        pts.append((CW, CY + 4 * S))
        shape(img, [pts], colour)
    d = ImageDraw.Draw(img)
    gap = P(TRACK1, 0, 400)[0]
    for _ in range(700):
        x = rng.uniform(-20, CW + 20)
        if abs(x - gap) < 26 * S and rng.random() < 0.8:
            continue  # the line runs out through a gap in the trees
        h = rng.uniform(7, 22) * S * (1.35 if rng.random() < 0.2 else 1.0)
        colour = haze(mix((70, 95, 62), (112, 124, 82), rng.random()), 150, 0.85)
        tree(d, x, CY + 3 * S, h, colour, rng)
    # A farm far off on the right: a barn and a house.
    for x, z, w, h, colour in ((30.0, 260.0, 14.0, 6.0, (150, 120, 110)), (44.0, 280.0, 8.0, 7.0, (200, 196, 186))):
        front = proj([(x, 0, z), (x + w, 0, z), (x + w, h, z), (x, h, z)])
        shape(img, [front], haze(colour, z, 0.6))
        roof = proj([(x - 0.5, h, z), (x + w + 0.5, h, z), (x + w / 2, h + 3.0, z)])
        shape(img, [roof], haze((90, 80, 78), z, 0.6))


def draw_ground(img):
    grad = vgradient((CW, CH), [(0.0, (160, 168, 140)), (CY / CH, (160, 168, 140)),
                                (CY / CH + 0.03, (138, 150, 108)), (CY / CH + 0.2, (116, 134, 76)),
                                (1.0, (92, 114, 54))])
    blades = ground_noise(21, 0.018, upright_m=0.09, contrast=1.6)
    patches = ground_noise(23, 1.6, contrast=1.2)
    tex = ImageChops.add(ImageChops.multiply(blades, solid((CW, CH), (170,) * 3).convert("L")),
                         patches.point(lambda p: p // 3))
    dark = ImageChops.multiply(grad, solid((CW, CH), (176, 176, 170)))
    light = ImageChops.screen(grad, solid((CW, CH), (70, 70, 50)))
    ground = Image.composite(light, dark, tex)
    img.paste(ground.crop((0, CY, CW, CH)), (0, CY))


# --- track -------------------------------------------------------------------------------------------

def gravel(seed, dark, light):
    # Crisp stones: the noise pushed hard towards dark and light, over a slow change of tone.
    stones = ground_noise(seed, 0.028, contrast=2.0).point(
        lambda p: max(0, min(255, int(128 + 90 * math.tanh((p - 128) / 40)))))
    tone = ground_noise(seed + 1, 0.9, contrast=0.8)
    noise = Image.blend(stones, tone, 0.22)
    return textured((CW, CH), dark, light, noise)


def draw_ballast(img, xc, width, seed):
    near, far = 1.6, 3000
    top = 0.05
    bed = [(xc - width, top, near), (xc + width, top, near), (xc + width, top, far), (xc - width, top, far)]
    shape(img, [proj(bed)], gravel(seed, (96, 90, 82), (182, 172, 156)))
    # The shoulders fall away into the grass; a soft darker edge shows the slope.
    for side in (-1, 1):
        x0 = xc + side * width
        slope = [(x0, top, near), (x0 + side * 0.7, -0.15, near), (x0 + side * 0.7, -0.15, far),
                 (x0, top, far)]
        shape(img, [proj(slope)], (84, 82, 70), blur=2 * S, opacity=0.5)


def draw_sleepers(img, xc, rng):
    d = ImageDraw.Draw(img)
    mask = Image.new("L", img.size, 0)
    md = ImageDraw.Draw(mask)
    z = 1.7
    while z < 140:
        v = rng.uniform(-14, 10)
        top = haze((170 + v, 164 + v, 154 + v), z)
        front = haze((104 + v, 98 + v, 92 + v), z)
        half = 1.3
        t = proj([(xc - half, 0.11, z), (xc + half, 0.11, z), (xc + half, 0.11, z + 0.26),
                  (xc - half, 0.11, z + 0.26)])
        fr = proj([(xc - half, 0.03, z), (xc + half, 0.03, z), (xc + half, 0.11, z), (xc - half, 0.11, z)])
        d.polygon(t, fill=tuple(int(c) for c in top))
        d.polygon(fr, fill=tuple(int(c) for c in front))
        md.polygon(t, fill=255)
        z += 0.62
    # Weathered concrete.
    texture_region(img, mask, ground_noise(41, 0.03, contrast=1.5), 0.22)


def draw_rails(img, xc):
    near, far = 1.6, 4000
    for r in (xc - GAUGE / 2, xc + GAUGE / 2):
        # The rail's shadow on the ballast, its rusty web and its polished head.
        shade = [(r + 0.03, 0.115, near), (r + 0.12, 0.115, near), (r + 0.12, 0.115, far),
                 (r + 0.03, 0.115, far)]
        shape(img, [proj(shade)], (40, 36, 32), blur=S, opacity=0.5)
        web = [(r + 0.036, 0.17, near), (r + 0.036, 0.17, far), (r + 0.036, 0.1, far),
               (r + 0.036, 0.1, near)]
        shape(img, [proj(web)], (100, 74, 54))
        head = [(r - 0.036, 0.17, near), (r + 0.036, 0.17, near), (r + 0.036, 0.17, far),
                (r - 0.036, 0.17, far)]
        shape(img, [proj(head)], (224, 224, 218))


def draw_masts(img):
    d = ImageDraw.Draw(img)
    x = -6.3
    for z in (11.0, 58.0, 105.0, 152.0, 199.0, 246.0):
        c_front = tuple(int(c) for c in haze((128, 130, 132), z))
        c_side = tuple(int(c) for c in haze((96, 98, 100), z))
        d.polygon(proj([(x - 0.14, 0, z), (x + 0.14, 0, z), (x + 0.14, 7.4, z), (x - 0.14, 7.4, z)]),
                  fill=c_front)
        d.polygon(proj([(x + 0.14, 0, z), (x + 0.14, 0, z + 0.25), (x + 0.14, 7.4, z + 0.25),
                        (x + 0.14, 7.4, z)]), fill=c_side)
        width = max(1, int(F * 0.07 / z))
        # Cantilevers over both tracks, with their stays.
        for xt in (TRACK1, TRACK2):
            d.line([P(x, 6.6, z), P(xt, 6.5, z)], fill=c_side, width=width)
            d.line([P(x, 5.9, z), P(xt, 5.75, z)], fill=c_side, width=width)
            d.line([P(xt, 6.5, z), P(xt, 5.6, z)], fill=c_side, width=max(1, width // 2))
    # Contact wires and the catenary above them.
    for xt in (TRACK1, TRACK2):
        for y in (5.6, 6.5):
            d.line([P(xt, y, 6.0), P(xt, y, 3000)], fill=(70, 72, 76), width=max(1, S))


def draw_lineside(img, rng):
    """A signal down the line, a fence on the right, bushes, and an equipment cabinet by the walkway."""
    d = ImageDraw.Draw(img)
    # Signal: a post with a black head showing red.
    x, z = TRACK1 + 2.1, 72.0
    shape(img, [proj([(x - 0.08, 0, z), (x + 0.08, 0, z), (x + 0.08, 4.2, z), (x - 0.08, 4.2, z)])],
          haze((70, 70, 72), z))
    shape(img, [proj([(x - 0.3, 3.4, z), (x + 0.3, 3.4, z), (x + 0.3, 4.9, z), (x - 0.3, 4.9, z)])],
          haze((22, 22, 24), z, 0.6))
    for y, colour in ((4.6, (240, 60, 40)), (4.2, (60, 70, 60)), (3.8, (60, 70, 60))):
        cx, cy = P(x, y, z)
        rr = F * 0.12 / z
        d.ellipse((cx - rr, cy - rr, cx + rr, cy + rr), fill=colour)
    # Fence: posts and three wires, receding on the right.
    xf = 9.5
    z = 3.0
    while z < 260:
        c = tuple(int(v) for v in haze((112, 96, 78), z))
        shape(img, [proj([(xf - 0.06, 0, z), (xf + 0.06, 0, z), (xf + 0.06, 1.2, z), (xf - 0.06, 1.2, z)])], c)
        shape(img, [proj([(xf - 0.06, 0, z), (xf - 0.06, 0, z + 0.12), (xf - 0.06, 1.2, z + 0.12),
                          (xf - 0.06, 1.2, z)])], mix(c, (0, 0, 0), 0.3))
        z += 3.0 if z < 40 else 6.0
    for y in (0.45, 0.8, 1.12):
        d.line([P(xf, y, 3.0), P(xf, y, 400)], fill=(96, 96, 92), width=max(1, S // 2 + 1))
    # Bushes and trees in the middle distance.
    for _ in range(26):
        side = 1 if rng.random() < 0.6 else -1
        x = side * rng.uniform(14, 45) if side > 0 else -rng.uniform(15, 40)
        z = rng.uniform(55, 170)
        u, v = P(x, 0, z)
        h = F * rng.uniform(2.5, 7.5) / z
        colour = haze(mix((62, 88, 52), (104, 120, 70), rng.random()), z, 1.6)
        tree(d, u, v, h, colour, rng)
    # Equipment cabinet beside the walkway: front, left side, lid; a door and a warning label.
    x0, x1, z0, z1, h = 4.6, 5.6, 9.0, 9.9, 1.55
    shape(img, [proj([(x0 - 0.3, 0.01, z0 + 0.4), (x1 + 0.2, 0.01, z0 + 0.2), (x1 + 0.2, 0.01, z1 + 1.2),
                      (x0 - 0.6, 0.01, z1 + 1.4)])], (30, 34, 24), blur=3 * S, opacity=0.45)
    shape(img, [proj([(x0, 0, z0), (x0, 0, z1), (x0, h, z1), (x0, h, z0)])], (116, 126, 118))
    shape(img, [proj([(x0, 0, z0), (x1, 0, z0), (x1, h, z0), (x0, h, z0)])], (152, 164, 154))
    shape(img, [proj([(x0, h, z0), (x1, h, z0), (x1, h, z1), (x0, h, z1)])], (178, 186, 178))
    door = proj([(x0 + 0.08, 0.12, z0), (x1 - 0.08, 0.12, z0), (x1 - 0.08, h - 0.1, z0), (x0 + 0.08, h - 0.1, z0)])
    d.line(door + [door[0]], fill=(110, 120, 112), width=S)
    shape(img, [proj([(x0 + 0.35, 1.05, z0), (x0 + 0.65, 1.05, z0), (x0 + 0.5, 1.3, z0)])], (240, 200, 0))
    shape(img, [proj([(x1 - 0.2, 0.7, z0), (x1 - 0.14, 0.7, z0), (x1 - 0.14, 0.82, z0), (x1 - 0.2, 0.82, z0)])],
          (60, 60, 60))


# --- locomotive --------------------------------------------------------------------------------------

def draw_locomotive(img):
    """A diesel locomotive standing on the near track, its front and right side towards the camera: blue
    body with a silver band, yellow front end, a cab with a raked windscreen, bogies and a fuel tank."""
    L = TRACK1 - 1.4  # left side of the body
    R = TRACK1 + 1.4  # right side, the one the camera sees
    fz, Z1 = 12.5, 32.5  # front and rear
    RAKE = 0.38  # how far the windscreen leans back
    d = ImageDraw.Draw(img)

    def hz(c):
        return tuple(int(v) for v in haze(c, 20.0, 2.0))

    def side_quad(y0, y1, z0, z1, colour, dx=0.0):
        shape(img, [proj([(R + dx, y0, z0), (R + dx, y0, z1), (R + dx, y1, z1), (R + dx, y1, z0)])], hz(colour))

    # Shadow on the ballast, thrown back and to the left by a sun high on the right.
    shadow = [(L - 0.6, 0.12, fz + 0.8), (R + 0.15, 0.12, fz - 0.3), (R + 0.15, 0.12, Z1 + 0.5),
              (L - 0.6, 0.12, Z1 + 1.8)]
    shape(img, [proj(shadow)], (28, 26, 24), blur=4 * S, opacity=0.6)

    # Wheels, bogie frames with axle boxes and springs.
    for zc in (14.6, 16.5, 28.6, 30.5):
        for radius, colour in ((0.5, (44, 42, 40)), (0.42, (70, 66, 62)), (0.15, (110, 106, 100))):
            ring = [(R - 0.05, 0.62 + radius * math.sin(a), zc + radius * math.cos(a))
                    for a in [i * math.pi / 18 for i in range(36)]]
            d.polygon(proj(ring), fill=hz(colour))
    for za, zb in ((13.6, 17.5), (27.6, 31.5)):
        side_quad(0.78, 1.04, za, zb, (40, 40, 42))
        for zc in (za + 1.0, zb - 1.0):
            side_quad(0.48, 0.82, zc - 0.2, zc + 0.2, (156, 132, 44), 0.02)
        zm = (za + zb) / 2
        for k in range(6):
            zz = zm - 0.4 + k * 0.15
            side_quad(0.8, 1.04, zz, zz + 0.07, (126, 126, 122), 0.03)
    # Fuel tank and underframe.
    side_quad(0.55, 1.05, 18.8, 26.6, (36, 36, 38), -0.2)
    side_quad(0.96, 1.01, 18.8, 26.6, (96, 96, 98), -0.19)
    side_quad(1.0, 1.22, fz, Z1, (30, 30, 32))

    # The side of the body, darker towards the bottom and dirtier along the underframe.
    outline = proj([(R, 1.22, fz), (R, 2.55, fz), (R, 3.6, fz + RAKE), (R, 3.9, fz + RAKE + 0.35),
                    (R, 3.9, Z1), (R, 1.22, Z1)])
    ys = [p[1] for p in outline]
    top, bottom = int(min(ys)), int(max(ys)) + 1
    grad = Image.new("RGB", img.size)
    grad.paste(vgradient((CW, bottom - top), [(0.0, hz((74, 114, 178))), (0.55, hz((36, 76, 144))),
                                              (1.0, hz((22, 44, 88)))]), (0, top))
    shape(img, [outline], grad)
    side_mask = polygon_mask(img.size, [outline])
    texture_region(img, side_mask, fractal_noise(img.size, [(40 * S, 1.0), (8 * S, 0.4)], 51), 0.12)
    # Yellow cab end wrapping round the corner.
    side_quad(1.22, 2.55, fz, fz + 1.0, (226, 186, 28))
    shape(img, [proj([(R, 2.55, fz), (R, 2.55, fz + 1.0), (R, 3.6, fz + 1.0), (R, 3.6, fz + RAKE)])],
          hz((226, 186, 28)))
    # Bands: silver waist band, grey roof line, dark sole bar.
    for y0, y1, colour in ((2.3, 2.44, (228, 230, 234)), (2.48, 2.53, (228, 230, 234)),
                           (3.72, 3.9, (124, 128, 134)), (1.22, 1.4, (50, 52, 58))):
        side_quad(y0, y1, fz + 1.0, Z1, colour)
    # Louvred engine-room grilles.
    for za, zb in ((17.2, 21.3), (21.9, 26.0), (26.6, 30.7)):
        side_quad(2.7, 3.5, za, zb, (44, 62, 98))
        z = za + 0.1
        while z < zb - 0.05:
            d.line([P(R, 2.74, z), P(R, 3.46, z)], fill=hz((126, 146, 176)), width=max(1, int(F * 0.025 / z)))
            z += 0.2
    for z in (16.7, 21.6, 26.3, 31.3):
        d.line([P(R, 1.4, z), P(R, 3.72, z)], fill=hz((22, 50, 98)), width=S)
    # Cab door with its handrails and steps, and the cab side window.
    door = proj([(R, 1.45, 14.7), (R, 1.45, 15.55), (R, 3.45, 15.55), (R, 3.45, 14.7)])
    d.line(door + [door[0]], fill=hz((20, 40, 80)), width=S)
    for z in (14.55, 15.7):
        d.line([P(R + 0.06, 1.5, z), P(R + 0.06, 3.2, z)], fill=hz((214, 214, 208)), width=2 * S)
    side_quad(0.84, 0.92, 14.75, 15.5, (170, 170, 165), 0.05)
    side_quad(0.5, 0.58, 14.75, 15.5, (170, 170, 165), 0.05)
    window = proj([(R, 2.7, fz + 0.35), (R, 2.7, 14.4), (R, 3.45, 14.4), (R, 3.45, fz + 0.5)])
    shape(img, [window], hz((34, 42, 52)))
    shape(img, [proj([(R, 3.05, fz + 0.45), (R, 3.42, fz + 0.55), (R, 3.42, 13.5), (R, 3.15, 13.7)])],
          (160, 176, 190), opacity=0.5)

    # The front end: lower panel, raked windscreen panel, roof dome.
    lower = proj([(L, 1.22, fz), (R, 1.22, fz), (R, 2.55, fz), (L, 2.55, fz)])
    upper = proj([(L, 2.55, fz), (R, 2.55, fz), (R, 3.6, fz + RAKE), (L, 3.6, fz + RAKE)])
    dome = proj([(L, 3.6, fz + RAKE), (R, 3.6, fz + RAKE), (R - 0.2, 3.9, fz + RAKE + 0.35),
                 (L + 0.2, 3.9, fz + RAKE + 0.35)])
    fb_top = int(min(p[1] for p in upper))
    fgrad = Image.new("RGB", img.size)
    fgrad.paste(vgradient((CW, int(lower[0][1]) - fb_top + 2),
                          [(0.0, hz((240, 210, 60))), (1.0, hz((214, 168, 18)))]), (0, fb_top))
    shape(img, [lower, upper], fgrad)
    shape(img, [dome], hz((118, 122, 128)))
    front_mask = polygon_mask(img.size, [lower, upper])
    texture_region(img, front_mask, fractal_noise(img.size, [(30 * S, 1.0), (6 * S, 0.5)], 52), 0.1)
    # Corner pillars catch the light.
    shape(img, [proj([(R - 0.1, 1.22, fz), (R, 1.22, fz + 0.08), (R, 2.55, fz + 0.08), (R - 0.1, 2.55, fz)])],
          hz((252, 232, 130)))
    # Windscreens with reflections and wipers.
    for xa, xb in ((L + 0.22, TRACK1 - 0.07), (TRACK1 + 0.07, R - 0.22)):
        def ws(x, t):
            return (x, 2.68 + t * (3.5 - 2.68), fz + RAKE * (t * (3.5 - 2.68) + 0.13) / 1.05)
        glass = proj([ws(xa, 0), ws(xb, 0), ws(xb, 1), ws(xa, 1)])
        shape(img, [glass], hz((28, 34, 44)))
        shape(img, [proj([ws(xa + 0.3, 1), ws(xa + 0.55, 1), ws(xa + 0.2, 0), ws(xa - 0.02, 0)])],
              (140, 160, 180), opacity=0.4)
        d.line([P(*ws((xa + xb) / 2, 0.04)), P(*ws(xa + 0.2, 0.7))], fill=(18, 18, 18), width=S)
    # Lamps: headlights with red tail lamps beside them, and the high marker lamp.
    for x in (L + 0.45, R - 0.45):
        cx, cy = P(x, 1.95, fz)
        rr = F * 0.14 / fz
        d.ellipse((cx - rr * 1.3, cy - rr * 1.3, cx + rr * 1.3, cy + rr * 1.3), fill=(44, 44, 44))
        d.ellipse((cx - rr, cy - rr, cx + rr, cy + rr), fill=(255, 252, 236))
        d.ellipse((cx - rr * 0.4, cy - rr * 0.5, cx + rr * 0.1, cy), fill=(255, 255, 255))
        cx2, cy2 = P(x + (0.36 if x < TRACK1 else -0.36), 1.95, fz)
        d.ellipse((cx2 - rr * 0.6, cy2 - rr * 0.6, cx2 + rr * 0.6, cy2 + rr * 0.6), fill=(150, 30, 30))
    cx, cy = P(TRACK1, 3.74, fz + RAKE * 0.9)
    rr = F * 0.1 / fz
    d.ellipse((cx - rr, cy - rr, cx + rr, cy + rr), fill=(255, 252, 236))
    # Horn grille and a running number.
    shape(img, [proj([(TRACK1 - 0.3, 2.2, fz), (TRACK1 + 0.3, 2.2, fz), (TRACK1 + 0.3, 2.36, fz),
                      (TRACK1 - 0.3, 2.36, fz)])], hz((60, 60, 62)))
    # Buffer beam, buffers, coupling, hoses and the plough.
    shape(img, [proj([(L, 1.0, fz), (R, 1.0, fz), (R, 1.3, fz), (L, 1.3, fz)])], hz((30, 30, 32)))
    for x in (L + 0.55, R - 0.55):
        shape(img, [proj([(x - 0.09, 1.06, fz), (x + 0.09, 1.06, fz), (x + 0.09, 1.22, fz - 0.4),
                          (x - 0.09, 1.22, fz - 0.4)])], (62, 62, 62))
        cx, cy = P(x, 1.14, fz - 0.45)
        rr = F * 0.21 / (fz - 0.45)
        d.ellipse((cx - rr, cy - rr, cx + rr, cy + rr), fill=(72, 72, 74))
        d.ellipse((cx - rr * 0.78, cy - rr * 0.85, cx + rr * 0.7, cy + rr * 0.55), fill=(130, 130, 132))
    shape(img, [proj([(TRACK1 - 0.13, 0.95, fz - 0.3), (TRACK1 + 0.13, 0.95, fz - 0.3),
                      (TRACK1 + 0.13, 1.2, fz - 0.3), (TRACK1 - 0.13, 1.2, fz - 0.3)])], (34, 34, 34))
    for x, colour in ((TRACK1 - 0.45, (200, 40, 30)), (TRACK1 + 0.45, (230, 230, 230))):
        d.line([P(x, 1.15, fz - 0.1), P(x + 0.05, 0.75, fz - 0.25)], fill=colour, width=3 * S)
    shape(img, [proj([(L + 0.35, 0.8, fz - 0.25), (R - 0.35, 0.8, fz - 0.25), (R - 0.6, 0.22, fz - 0.5),
                      (L + 0.6, 0.22, fz - 0.5)])], hz((46, 46, 48)))


# --- people ------------------------------------------------------------------------------------------

SKIN = [(226, 184, 150), (196, 150, 112), (150, 104, 74)]
NAVY = (38, 44, 68)
REFLECT = (214, 218, 222)


class Figure:
    """A person standing at (x, z) on the ground, drawn in the picture plane at that depth. Local
    coordinates are metres: lx to the right, ly up from the soles."""

    def __init__(self, img, x, z, facing=1):
        self.img = img
        self.layer = Image.new("RGBA", img.size, (0, 0, 0, 0))
        self.d = ImageDraw.Draw(self.layer)
        self.u, self.v = P(x, 0, z)
        self.s = F / z
        self.z = z
        self.facing = facing

    def pt(self, lx, ly):
        return (self.u + lx * self.facing * self.s, self.v - ly * self.s)

    def poly(self, pts, colour):
        self.d.polygon([self.pt(*p) for p in pts], fill=tuple(int(c) for c in haze(colour, self.z)))

    def ellipse(self, cx, cy, rx, ry, colour):
        x0, y0 = self.pt(cx - rx * self.facing, cy + ry)
        x1, y1 = self.pt(cx + rx * self.facing, cy - ry)
        self.d.ellipse((min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)),
                       fill=tuple(int(c) for c in haze(colour, self.z)))

    def limb(self, a, b, w0, w1, colour):
        """A tapered limb from a to b."""
        ax, ay = a
        bx, by = b
        dx, dy = bx - ax, by - ay
        n = math.hypot(dx, dy) or 1
        nx, ny = -dy / n, dx / n
        self.poly([(ax + nx * w0, ay + ny * w0), (bx + nx * w1, by + ny * w1),
                   (bx - nx * w1, by - ny * w1), (ax - nx * w0, ay - ny * w0)], colour)

    def shadow(self):
        # Thrown to the left and back, away from the sun.
        mask = Image.new("L", self.img.size, 0)
        md = ImageDraw.Draw(mask)
        cx, cy = self.u - 0.45 * self.s, self.v - 0.05 * self.s
        md.ellipse((cx - 0.55 * self.s, cy - 0.1 * self.s, cx + 0.45 * self.s, cy + 0.1 * self.s), fill=255)
        paint(self.img, mask.filter(ImageFilter.GaussianBlur(max(1, self.s * 0.05))), (30, 34, 20), 0.45)

    def finish(self):
        """Shades the figure (the sun is on the right), softens its edges a touch and puts it on the
        picture."""
        box = self.layer.getbbox()
        part = self.layer.crop(box)
        w, h = part.size
        light = hgradient((w, h), [(0.0, (196,) * 3), (0.45, (240,) * 3), (1.0, (255,) * 3)]).convert("L")
        ground = vgradient((w, h), [(0.0, (255,) * 3), (0.8, (250,) * 3), (1.0, (215,) * 3)]).convert("L")
        shade = ImageChops.multiply(light, ground)
        rgb = ImageChops.multiply(part.convert("RGB"), Image.merge("RGB", (shade,) * 3))
        rgb.putalpha(part.getchannel("A"))
        rgb = rgb.filter(ImageFilter.GaussianBlur(0.35 * S))
        region = self.img.crop(box).convert("RGBA")
        self.img.paste(Image.alpha_composite(region, rgb).convert("RGB"), box[:2])


def worker(img, x, z, vest, helmet, pose, skin, facing=1):
    f = Figure(img, x, z, facing)
    f.shadow()
    legs_apart = 0.12 if pose == "walk" else 0.0
    # Boots, legs with reflective bands.
    for side in (-1, 1):
        foot_x = side * (0.1 + legs_apart)
        f.limb((side * 0.09, 0.95), (foot_x, 0.12), 0.09, 0.065, NAVY)
        f.poly([(foot_x - 0.08, 0.0), (foot_x + 0.1, 0.0), (foot_x + 0.08, 0.13), (foot_x - 0.07, 0.13)],
               (26, 24, 22))
        for yb in (0.3, 0.42):
            k = yb / 0.95
            cx = foot_x + (side * 0.09 - foot_x) * (yb - 0.12) / 0.83
            w = 0.065 + 0.025 * k
            f.poly([(cx - w, yb), (cx + w, yb), (cx + w, yb + 0.045), (cx - w, yb + 0.045)], REFLECT)
    # Jacket: torso, then the two bands round it and the braces over the shoulders.
    f.poly([(-0.24, 1.44), (0.24, 1.44), (0.25, 0.86), (-0.25, 0.86)], vest)
    f.poly([(-0.08, 1.46), (0.08, 1.46), (0.05, 1.38), (-0.05, 1.38)], mix(vest, (0, 0, 0), 0.25))
    for yb in (0.98, 1.12):
        f.poly([(-0.25, yb), (0.25, yb), (0.25, yb + 0.05), (-0.25, yb + 0.05)], REFLECT)
    for side in (-1, 1):
        f.poly([(side * 0.09, 1.44), (side * 0.15, 1.44), (side * 0.15, 1.17), (side * 0.09, 1.17)], REFLECT)
    # A zip line and the darker, shaded half of the jacket (the sun is on the right).
    f.poly([(-0.01, 1.4), (0.01, 1.4), (0.01, 0.87), (-0.01, 0.87)], mix(vest, (0, 0, 0), 0.3))
    shade = mix(vest, (60, 40, 30), 0.22)
    f.poly([(-0.25, 1.44), (-0.17, 1.44), (-0.18, 0.86), (-0.25, 0.86)], shade)
    # Arms.
    arms = {
        "stand": (((-0.24, 1.4), (-0.31, 1.02), (-0.33, 0.82)), ((0.24, 1.4), (0.31, 1.02), (0.33, 0.82))),
        "point": (((-0.24, 1.4), (-0.62, 1.42), (-0.98, 1.45)), ((0.24, 1.4), (0.31, 1.02), (0.33, 0.82))),
        "clipboard": (((-0.24, 1.4), (-0.3, 1.08), (-0.05, 1.05)), ((0.24, 1.4), (0.3, 1.08), (0.08, 1.1))),
        "walk": (((-0.24, 1.4), (-0.36, 1.05), (-0.42, 0.86)), ((0.24, 1.4), (0.27, 1.04), (0.2, 0.86))),
        "radio": (((-0.24, 1.4), (-0.31, 1.02), (-0.33, 0.82)), ((0.24, 1.4), (0.3, 1.12), (0.16, 1.52))),
    }[pose]
    for shoulder, elbow, hand in arms:
        f.limb(shoulder, elbow, 0.075, 0.065, vest)
        f.limb(elbow, hand, 0.065, 0.05, vest)
        mid = ((shoulder[0] + elbow[0]) / 2, (shoulder[1] + elbow[1]) / 2)
        f.limb((mid[0], mid[1] + 0.03), (mid[0], mid[1] - 0.03), 0.078, 0.078, REFLECT)
        f.ellipse(hand[0], hand[1], 0.05, 0.055, skin)
    if pose == "clipboard":
        f.poly([(-0.14, 0.98), (0.16, 1.0), (0.15, 1.34), (-0.15, 1.32)], (120, 90, 60))
        f.poly([(-0.12, 1.0), (0.14, 1.02), (0.13, 1.3), (-0.13, 1.28)], (240, 240, 236))
        f.ellipse(-0.03, 1.08, 0.05, 0.05, skin)
    if pose == "radio":
        f.poly([(0.12, 1.48), (0.19, 1.48), (0.19, 1.66), (0.12, 1.66)], (24, 24, 24))
    # Neck, head, hard hat.
    f.poly([(-0.05, 1.44), (0.05, 1.44), (0.05, 1.52), (-0.05, 1.52)], mix(skin, (0, 0, 0), 0.15))
    f.ellipse(0.0, 1.6, 0.095, 0.115, skin)
    f.ellipse(-0.06, 1.6, 0.04, 0.1, mix(skin, (0, 0, 0), 0.18))
    f.ellipse(0.0, 1.69, 0.115, 0.085, helmet)
    f.poly([(-0.14, 1.665), (0.14, 1.665), (0.14, 1.69), (-0.14, 1.69)], mix(helmet, (0, 0, 0), 0.15))
    f.ellipse(0.03, 1.73, 0.04, 0.025, mix(helmet, (255, 255, 255), 0.6))
    f.finish()


def draw_people(img):
    orange = (255, 112, 10)
    yellow = (222, 236, 24)
    worker(img, 0.1, 36.0, yellow, (255, 200, 0), "stand", SKIN[1])
    worker(img, -0.9, 24.0, orange, (250, 250, 250), "walk", SKIN[0])
    worker(img, 0.1, 11.2, orange, (255, 200, 0), "point", SKIN[1])
    worker(img, 2.7, 9.4, yellow, (250, 250, 250), "clipboard", SKIN[0])
    worker(img, 1.3, 7.4, orange, (250, 250, 250), "radio", SKIN[2], facing=-1)


def draw_foreground_grass(img, rng):
    d = ImageDraw.Draw(img)
    for _ in range(5000):
        x = rng.uniform(0, 1) ** 0.7
        u = CW * (0.55 + 0.45 * x) if rng.random() < 0.75 else CW * 0.22 * rng.random()
        v = CH - rng.uniform(0, 1) ** 2.2 * 150 * S
        length = rng.uniform(6, 22) * S * (v - CY) / (CH - CY)
        lean = rng.uniform(-0.5, 0.5)
        g = rng.random()
        colour = tuple(int(c) for c in mix((70, 96, 40), (160, 170, 96), g))
        d.line([(u, v), (u + lean * length, v - length)], fill=colour, width=max(1, S))


# --- photographic finish -----------------------------------------------------------------------------

def vignette(size):
    w, h = 120, 85
    small = Image.new("L", (w, h))
    px = small.load()
    for y in range(h):
        for x in range(w):
            dx, dy = (x - w / 2) / (w / 2), (y - h / 2) / (h / 2)
            px[x, y] = int(255 * (1 - 0.16 * min(1.0, (dx * dx + dy * dy) / 2) ** 1.2))
    return small.resize(size, Image.BICUBIC)


def finish(img):
    img = img.reduce(S)
    img = img.filter(ImageFilter.GaussianBlur(0.55))
    # Film grain, a little stronger in the blues like a real sensor's.
    grain = random_layer(img.size, 91).filter(ImageFilter.GaussianBlur(0.6))
    grain = grain.point(lambda v: max(0, min(255, (v - 128) * 4 + 128)))
    noisy = Image.merge("RGB", [ImageChops.add(ImageChops.subtract(b, grain.point(lambda v: 128 // 24)),
                                               grain.point(lambda v, k=k: v // k))
                                for b, k in zip(img.split(), (26, 24, 20))])
    img = ImageChops.multiply(noisy, Image.merge("RGB", (vignette(img.size),) * 3))
    return img


def luma(r, g, b):
    return 0.299 * r + 0.587 * g + 0.114 * b


def wash_out(img, median=MEDIAN):
    """Maps the picture into LOW..HIGH. The brightness goes through a curve with its knee at the median:
    the darker half spreads over LOW..median, the lighter half over median..TOP. Each channel keeps
    CHROMA of its distance from the pixel's brightness; a vivid pixel near LOW is lifted a little (at
    most LIFT) to make room for its colour, as fluorescent paint stays bright in a faded
    photograph, and where even that is not enough its colour is scaled down further. The luma weights
    sum to one, so the colour term leaves the brightness where the curve (and the lift) put it."""
    r, g, b = (band.tobytes() for band in img.split())
    ys = sorted(luma(*px) for px in zip(r[::97], g[::97], b[::97]))
    ym = ys[len(ys) // 2]

    def curve(y):
        if y <= ym:
            return LOW + (median - LOW) * (y / ym) ** 0.85
        return median + (TOP - median) * ((y - ym) / (255 - ym)) ** 0.9

    table = [curve(i / 4) for i in range(255 * 4 + 1)]
    out = bytearray(len(r) * 3)
    i = 0
    for R, G, B in zip(r, g, b):
        y = 0.299 * R + 0.587 * G + 0.114 * B
        t = table[int(y * 4 + 0.5)]
        dr, dg, db = R - y, G - y, B - y
        lo = min(dr, dg, db)
        hi = max(dr, dg, db)
        vivid = hi - lo - VIVID
        if vivid > 0 and lo < 0 and t - LOW < -lo * CHROMA:
            lift = LIFT * min(1.0, vivid / 80)
            t = max(t, min(LOW - lo * CHROMA, t + lift, HIGH - max(0.0, hi) * CHROMA))
        k = CHROMA
        if lo < 0 and t - LOW < -lo * k:
            k = (t - LOW) / -lo
        if hi > 0 and HIGH - t < hi * k:
            k = (HIGH - t) / hi
        out[i] = min(HIGH, max(LOW, int(t + k * dr + 0.5)))
        out[i + 1] = min(HIGH, max(LOW, int(t + k * dg + 0.5)))
        out[i + 2] = min(HIGH, max(LOW, int(t + k * db + 0.5)))
        i += 3
    return Image.frombytes("RGB", img.size, bytes(out))


def wash_out_to_rule(img):
    """Washes out with the knee lowered step by step until half the pixels are darker than 208."""
    median = MEDIAN
    while True:
        out = wash_out(img, median)
        below, _ = brightness_shares(out)
        if below >= 0.5:
            return out
        median -= 0.25
        assert median > 204, "the scene is too light to wash out to the rule"


def brightness_shares(img):
    """The shares of pixels whose luma is under 208 and under 204."""
    r, g, b = (band.tobytes() for band in img.split())
    n = below = low = 0
    for px in zip(r, g, b):
        y = luma(*px)
        n += 1
        below += y < 208
        low += y < 204
    return below / n, low / n


def check_brightness(img):
    """The rule the program's tests check: every luma in LOW..HIGH (every channel is), half of them
    under 208, and the median no lower than 204."""
    lo, hi = min(img.getextrema(), key=lambda e: e[0])[0], max(e[1] for e in img.getextrema())
    assert LOW <= lo and hi <= HIGH, (lo, hi)
    below, low = brightness_shares(img)
    assert below >= 0.5 and low < 0.5, (below, low)
    print(f"background: {below:.1%} of pixels darker than 208, {low:.1%} darker than 204")


def draw_background(path):
    rng = random.Random(7)
    img = Image.new("RGB", (CW, CH))
    draw_sky(img)
    draw_distance(img, rng)
    draw_ground(img)
    draw_ballast(img, TRACK2, 2.3, 31)
    draw_ballast(img, TRACK1, 2.3, 33)
    # The walkway beside the line, paler fine gravel.
    walk = [(TRACK1 + 2.4, 0.02, 1.6), (TRACK1 + 6.0, 0.02, 1.6), (TRACK1 + 6.0, 0.02, 3000),
            (TRACK1 + 2.4, 0.02, 3000)]
    shape(img, [proj(walk)], gravel(35, (124, 118, 104), (190, 182, 164)))
    for xc in (TRACK2, TRACK1):
        draw_sleepers(img, xc, rng)
        draw_rails(img, xc)
    # Haze over the far ground and track.
    band = vgradient((CW, 70 * S), [(0.0, (255,) * 3), (1.0, (0,) * 3)]).convert("L")
    band = band.point(lambda v: int(v * 0.45))
    img.paste(solid((CW, 70 * S), HAZE), (0, CY - 2 * S), band)
    draw_lineside(img, rng)
    draw_masts(img)
    draw_locomotive(img)
    draw_people(img)
    draw_foreground_grass(img, rng)
    img = finish(img)
    img = wash_out_to_rule(img)
    check_brightness(img)
    out = img.convert("RGBA")
    assert out.size == (W, H)
    return out
