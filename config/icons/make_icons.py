#!/usr/bin/env python3
"""Draws the agent's icons: the tray images (normal, error, offline; 512 x 512
RGBA) and the 32 x 32 window icon. Run it again after changing a colour or a
shape; the build embeds the PNG files it writes next to itself."""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BRAND = (0x2F, 0x6F, 0xEB)
PAPER = (0xFF, 0xFF, 0xFF)
FOLD = (0xC9, 0xD8, 0xF8)
INK = (0x2F, 0x6F, 0xEB)
RED = (0xFF, 0x3B, 0x30)
ORANGE = (0xFF, 0x95, 0x00)


def coverage(inside, x, y, ss=4):
    """Fraction of the pixel (x, y) that `inside` covers, by supersampling."""
    n = 0
    for i in range(ss):
        for j in range(ss):
            if inside(x + (i + 0.5) / ss, y + (j + 0.5) / ss):
                n += 1
    return n / (ss * ss)


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def polygon(points):
    def inside(x, y):
        c = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                c = not c
        return c
    return inside


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def draw(size, badge=None):
    s = size / 512.0
    layers = [
        (rounded_rect(16 * s, 16 * s, 496 * s, 496 * s, 96 * s), BRAND),
        # a sheet of paper with a folded corner
        (polygon([(150 * s, 96 * s), (300 * s, 96 * s), (362 * s, 158 * s), (362 * s, 416 * s),
                  (150 * s, 416 * s)]), PAPER),
        (polygon([(300 * s, 96 * s), (362 * s, 158 * s), (300 * s, 158 * s)]), FOLD),
    ]
    # three text lines on the sheet
    for i, y in enumerate((210, 262, 314)):
        w = 170 if i < 2 else 120
        layers.append((rounded_rect(180 * s, y * s, (180 + w) * s, (y + 22) * s, 11 * s), INK))
    if badge is not None:
        layers.append((disc(400 * s, 400 * s, 104 * s), PAPER))
        layers.append((disc(400 * s, 400 * s, 88 * s), badge))
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            r = g = b = 0.0
            a = 0.0
            for inside, colour in layers:
                c = coverage(inside, x, y, 4 if size <= 64 else 2)
                if c == 0:
                    continue
                # "over" compositing in premultiplied form
                r = colour[0] * c + r * (1 - c)
                g = colour[1] * c + g * (1 - c)
                b = colour[2] * c + b * (1 - c)
                a = c + a * (1 - c)
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows, size):
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    for name, size, badge in (("icon.png", 512, None), ("icon-error.png", 512, RED),
                              ("icon-offline.png", 512, ORANGE), ("32x32.png", 32, None)):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(draw(size, badge), size))


if __name__ == "__main__":
    main()
