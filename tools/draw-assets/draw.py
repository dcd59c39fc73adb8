#!/usr/bin/python3
"""Draws the program's four pictures into assets/ at the top of the repository:
background.png, connection-diagram.png, icon.png and logo.png.

Run from anywhere:  tools/draw-assets/draw.py   (or /usr/bin/python3 tools/draw-assets/draw.py)
With --icons DIR it instead draws the installed application icons, the same drawing as icon.png, into
DIR/hicolor/<N>x<N>/apps/quennick-uploader.png for each size N in ICON_SIZES (the build does this).
The output depends only on this code, Pillow and the DejaVu fonts: running it again gives the same files.
"""
import os
import sys

try:
    import PIL  # noqa: F401
except ImportError:
    # Debian's Pillow (python3-pil) belongs to the system interpreter; another python3 may come first
    # on the PATH.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists(
            "/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit("draw-assets: Pillow is missing; install python3-pil (scripts/setup does)")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree

from background import draw_background  # noqa: E402
from common import save_png  # noqa: E402
from diagram import draw_diagram  # noqa: E402
from marks import draw_icon, draw_logo, icon_master  # noqa: E402

PICTURES = [
    ("background.png", (1200, 846), draw_background),
    ("connection-diagram.png", (1200, 700), draw_diagram),
    ("icon.png", (256, 256), draw_icon),
    ("logo.png", (817, 170), draw_logo),
]

ICON_SIZES = (48, 64, 128, 256)


def draw_icons(out_dir):
    master = icon_master()
    for n in ICON_SIZES:
        folder = os.path.join(out_dir, "hicolor", f"{n}x{n}", "apps")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "quennick-uploader.png")
        img = draw_icon(path, n, master)
        if img.size != (n, n):
            sys.exit(f"draw-assets: the {n} px icon came out {img.size}")
        save_png(img, path)


def main(argv):
    if len(argv) == 3 and argv[1] == "--icons":
        draw_icons(argv[2])
        return
    out_dir = os.path.join(HERE, "..", "..", "assets")
    only = set(argv[1:])
    os.makedirs(out_dir, exist_ok=True)
    for name, size, draw in PICTURES:
        if only and name not in only:
            continue
        path = os.path.normpath(os.path.join(out_dir, name))
        img = draw(path)
        if img.size != size:
            sys.exit(f"draw-assets: {name} came out {img.size}, not {size}")
        save_png(img, path)
        print(f"{path}: {size[0]}x{size[1]}, {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    main(sys.argv)
