#!/usr/bin/env python3
"""Draws the program and tray icon of Shelvar, a network drive (a drive body
with a status light, hanging from a network bar), at the sizes the shell asks
for at 100 to 300 % scaling, and writes each variant as one 32-bit .ico with
alpha: shelvar.ico (the program icon, and the tray icon on a light taskbar)
and shelvar_dark.ico (lighter shapes that stay visible on a dark taskbar).

    python3 make_icon.py DIR

Pure Python, so the output is the same on every machine; the results are
committed beside this script."""
import struct
import sys

SAMPLES = 4  # per axis: anti-aliasing by supersampling


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


SIZES = [16, 20, 24, 32, 40, 48]

# network, body, top face, slot, light
LIGHT_TASKBAR = [(70, 78, 90), (22, 92, 160), (92, 164, 226), (200, 222, 242), (80, 220, 90)]
DARK_TASKBAR = [(214, 220, 228), (74, 156, 232), (168, 214, 250), (16, 52, 96), (96, 236, 110)]


def layers(size, palette):
    """Shapes in unit coordinates (0..1, y down), painted in order."""
    net, body, face, slot, light = [c + (255,) for c in palette]
    # Thicker strokes at the smallest sizes so the stem and bar survive them.
    stem = 0.09 if size <= 20 else 0.07
    return [
        (rect(0.5 - stem / 2, 0.62, 0.5 + stem / 2, 0.86), net),                 # network stem
        (rect(0.10, 0.84, 0.90, 0.84 + stem * 1.3), net),                      # network bar
        (rounded_rect(0.06, 0.14, 0.94, 0.68, 0.12), body),                    # drive body
        (rounded_rect(0.12, 0.20, 0.88, 0.38, 0.06), face),                    # top face
        (rect(0.14, 0.50, 0.62, 0.50 + stem), slot),                           # slot
        # status light; at 16 px centred on a pixel corner so it reads as a dot
        (circle(13 / 16, 9 / 16, 0.075) if size <= 16 else circle(0.78, 0.53, 0.06), light),
    ]


def render(size, palette):
    """Rows of (r, g, b, a), top row first."""
    shapes = layers(size, palette)
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    colour = None
                    for inside, c in shapes:
                        if inside(x, y):
                            colour = c
                    if colour:
                        a = colour[3] / 255.0
                        for i in range(3):
                            acc[i] += colour[i] * a
                        acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row.append((rgb[0], rgb[1], rgb[2], round(alpha * 255)))
        rows.append(row)
    return rows


def dib(size, palette):
    """A 32-bit BITMAPINFOHEADER image as an .ico stores it: height doubled,
    rows bottom-up, then an all-clear AND mask (alpha does the work)."""
    rows = render(size, palette)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (mask_row * size)


def ico(sizes, palette):
    images = [dib(s, palette) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


if __name__ == "__main__":
    for name, palette in (("shelvar.ico", LIGHT_TASKBAR), ("shelvar_dark.ico", DARK_TASKBAR)):
        with open(f"{sys.argv[1]}/{name}", "wb") as f:
            f.write(ico(SIZES, palette))
