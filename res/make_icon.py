#!/usr/bin/env python3
"""Draws the program and tray icon of Shelvar, a network drive (a drive body
with a status light, hanging from a network bar), at 16x16 and 32x32, and
writes them as one 32-bit .ico with alpha.

    python3 make_icon.py shelvar.ico

Pure Python, so the output is the same on every machine; the result is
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


def layers(size):
    """Shapes in unit coordinates (0..1, y down), painted in order."""
    # Thicker strokes at 16 px so the stem and bar survive the small size.
    stem = 0.09 if size <= 16 else 0.07
    return [
        (rect(0.5 - stem / 2, 0.62, 0.5 + stem / 2, 0.86), (70, 78, 90, 255)),      # network stem
        (rect(0.10, 0.84, 0.90, 0.84 + stem * 1.3), (70, 78, 90, 255)),          # network bar
        (rounded_rect(0.06, 0.14, 0.94, 0.68, 0.12), (22, 92, 160, 255)),        # drive body
        (rounded_rect(0.12, 0.20, 0.88, 0.38, 0.06), (92, 164, 226, 255)),       # top face
        (rect(0.14, 0.50, 0.62, 0.50 + stem), (200, 222, 242, 255)),             # slot
        # status light; at 16 px centred on a pixel corner so it reads as a dot
        (circle(13 / 16, 9 / 16, 0.075) if size <= 16 else circle(0.78, 0.53, 0.06), (80, 220, 90, 255)),
    ]


def render(size):
    """Rows of (r, g, b, a), top row first."""
    shapes = layers(size)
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


def dib(size):
    """A 32-bit BITMAPINFOHEADER image as an .ico stores it: height doubled,
    rows bottom-up, then an all-clear AND mask (alpha does the work)."""
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (mask_row * size)


def ico(sizes):
    images = [dib(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(ico([16, 32]))
